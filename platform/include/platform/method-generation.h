// A count of the times any class gained methods or protocols
// (class_addMethod, class_replaceMethod, class_addProtocol, a module loaded
// with its classes and categories) or went away (objc_disposeClassPair). A
// method's encoding can change only through one of these, so an answer
// derived from encodings and kept per class and selector is still right
// while the count is what it was when it was made; read the count before
// making the answer.
#ifndef BREVANE_PLATFORM_METHOD_GENERATION_H
#define BREVANE_PLATFORM_METHOD_GENERATION_H

#include <atomic>
#include <stdint.h>

extern std::atomic<uint64_t> platform_method_generation_count;

inline uint64_t platform_method_generation()
{
  return platform_method_generation_count.load(std::memory_order_acquire);
}

#endif
