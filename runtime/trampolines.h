// Reference-counting and GC-handle trampolines that managed code installs on
// the classes it registers, and the forwarding to the native implementation
// underneath them.
#ifndef BREVANE_TRAMPOLINES_H
#define BREVANE_TRAMPOLINES_H

#include <objc/message.h>
#include <objc/objc.h>

#include "brevane.h"

BREVANE_API id brevane_retain_trampoline(id self, SEL sel);
BREVANE_API void brevane_release_trampoline(id self, SEL sel);
BREVANE_API uint32_t brevane_get_gchandle_trampoline(id self, SEL sel);
BREVANE_API void brevane_set_gchandle_trampoline(id self, SEL sel, uint32_t word);

// Sends `sel` (no further arguments) to the nearest ancestor class whose
// implementation is neither the receiver's own nor `implementation`.
BREVANE_API id brevane_invoke_objc_method_implementation(id self, SEL sel, IMP implementation);
void find_objc_method_implementation(struct objc_super *record, id self, SEL sel, IMP implementation);

#endif
