// Whether a method signature is one the platform's signature caches hold:
// such a signature lives for the process, is fully parsed and never
// changes, so facts read from it may be kept by its address.
#ifndef BREVANE_PLATFORM_METHOD_SIGNATURES_H
#define BREVANE_PLATFORM_METHOD_SIGNATURES_H

extern "C" __attribute__((visibility("default"))) bool platform_method_signature_is_shared(const void *signature);

#endif
