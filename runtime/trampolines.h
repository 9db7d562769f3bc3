// Reference-counting and GC-handle trampolines that managed code installs on
// the classes it registers, and the forwarding to the native implementation
// underneath them.
//
// Locks:
// - refcount_mutex (recursive, created before main): makes the retain-count
//   test and the handle switch of one retain or release atomic against the
//   others, and every other change of a word's handle (refcount_lock).
//   The trampolines never hold it across the forwarded send;
//   brevane_create_managed_ref holds it across the new peer's retain.
//   Taken after framework_peer_release_lock where both are held.
// - The GC-handle words of objects of run-time-registered classes have locks
//   of their own, for writers only (gchandle-words.h); leaves: nothing is
//   called under them.
//
// Ownership: the GC handle in an object's word belongs to the object; an
// associated object whose dealloc follows the owner's reports it through
// brevane_notify_dealloc, which frees it. Results of forwarded sends are the
// ancestor implementation's, unchanged. Strings from get_method_description
// belong to the runtime.
#ifndef BREVANE_TRAMPOLINES_H
#define BREVANE_TRAMPOLINES_H

#include <objc/message.h>
#include <objc/objc.h>

#include "brevane.h"

// refcount_mutex, for the host's other read-modify-writes of a GC-handle
// word: every change of a word's handle happens under it, so no two threads
// free the same handle or store one another has freed.
void refcount_lock(void);
void refcount_unlock(void);

BREVANE_API id brevane_retain_trampoline(id self, SEL sel);
BREVANE_API void brevane_release_trampoline(id self, SEL sel);
BREVANE_API uint32_t brevane_get_gchandle_trampoline(id self, SEL sel);
BREVANE_API void brevane_set_gchandle_trampoline(id self, SEL sel, uint32_t word);

// Sends `sel` (no further arguments) to the nearest ancestor class whose
// implementation is neither the receiver's own nor `implementation`.
BREVANE_API id brevane_invoke_objc_method_implementation(id self, SEL sel, IMP implementation);
void find_objc_method_implementation(struct objc_super *record, id self, SEL sel, IMP implementation);

// Bytes of stack a message's arguments can occupy, with room to spare.
BREVANE_API int brevane_get_frame_length(id self, SEL sel);
// The room to spare: added to every frame found from a signature.
constexpr int kFrameHeadroom = 128;
// The frame of a message to nil: receiver, selector and one argument.
constexpr int kNilFrameLength = 24;
// The frame assumed when the receiver's signature lookup raises.
constexpr int kFallbackFrameLength = 512;
// The type encoding of `sel` for instances of `cls` (or, for a metaclass,
// the class), from the protocols first; null when unknown.
const char *get_method_description(Class cls, SEL sel);

#endif
