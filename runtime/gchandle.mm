// GC-handle storage on native objects and the managed peer's fields.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <assert.h>

#include <mono/jit/jit.h>
#include <mono/metadata/threads.h>

#include "delegates.h"
#include "gc-safe-lock.h"
#include "exceptions.h"
#include "gchandle-ledger.h"
#include "gchandle.h"
#include "mono-private.h"
#include "object-lifetime.h"
#include "thread-attachment.h"
#include "thread-registration.h"

// Every NSObject answers 0: only user types carry a word.
@interface NSObject (NonBrevaneObject)
- (int32_t)brevaneGetGCHandle;
@end

@implementation NSObject (NonBrevaneObject)
- (int32_t)brevaneGetGCHandle
{
  return 0;
}
@end

@interface NSObject (BrevaneGCHandleSetter)
- (void)brevaneSetGCHandle:(int32_t)word;
@end

bool is_user_type(id self)
{
  return class_getInstanceMethod(object_getClass(self), @selector(brevaneSetGCHandle:)) != nullptr;
}

// Sent through objc_msgSend, whose cached path is a few instructions; the
// compiler's own sends look the method up in the runtime first.
uint32_t get_raw_gchandle(id self)
{
  using GetWord = int32_t (*)(id, SEL);
  return static_cast<uint32_t>(reinterpret_cast<GetWord>(objc_msgSend)(self, @selector(brevaneGetGCHandle)));
}

uint32_t get_raw_gchandle_safe(id self)
{
  return get_raw_gchandle(self);
}

uint32_t get_gchandle(id self)
{
  return get_raw_gchandle(self) & ~GCHANDLE_MASK;
}

void set_raw_gchandle(id self, uint32_t word)
{
  using SetWord = void (*)(id, SEL, int32_t);
  reinterpret_cast<SetWord>(objc_msgSend)(self, @selector(brevaneSetGCHandle:), static_cast<int32_t>(word));
}

BREVANE_API uint32_t brevane_get_gchandle(id self)
{
  return get_gchandle(self);
}

BREVANE_API MonoObject *brevane_get_gchandle_target(id self)
{
  uint32_t handle = get_gchandle(self);
  return handle == 0 ? nullptr : mono_gchandle_get_target(handle);
}

BREVANE_API uint32_t brevane_get_gchandle_with_flags(id self)
{
  return get_raw_gchandle(self);
}

BREVANE_API bool brevane_has_managed_ref(id self)
{
  return (get_raw_gchandle(self) & GCHANDLE_HAS_MANAGED_REF) != 0;
}

BREVANE_API bool brevane_has_managed_ref_safe(id self)
{
  return (get_raw_gchandle_safe(self) & GCHANDLE_HAS_MANAGED_REF) != 0;
}

BREVANE_API void brevane_set_gchandle(id self, uint32_t word)
{
  // A handle stored from outside the host is the host's to free from now on.
  if ((word & ~GCHANDLE_MASK) != 0)
    owned_gchandle_adopt(word & ~GCHANDLE_MASK);
  set_raw_gchandle(self, word);
}

BREVANE_API void brevane_clear_gchandle(id self)
{
  set_raw_gchandle(self, 0);
}

BREVANE_API void brevane_free_gchandle(id self, uint32_t handle)
{
  if (handle == 0)
    return;
  owned_gchandle_free(handle, "brevane_free_gchandle");
  set_raw_gchandle(self, 0);
}

void brevane_create_gchandle(id self, MonoObject *managed, uint32_t flags, bool force_weak)
{
  bool weak = force_weak || [self retainCount] == 1;
  uint32_t gchandle;
  if (weak) {
    gchandle = owned_gchandle_new_weakref(managed);
    flags |= GCHANDLE_WEAK;
  } else {
    gchandle = owned_gchandle_new(managed);
    flags &= ~GCHANDLE_WEAK;
  }
  if ((gchandle & GCHANDLE_MASK) != 0)
    brevane_assertion_message("%s:%d: %s: Assertion `%s' failed.", "runtime", 1762, "brevane_create_gchandle",
                              "(gchandle & GCHANDLE_MASK) == 0");
  set_raw_gchandle(self, gchandle | flags);
}

// Native callers (a retain or release inside a platform invocation) may be in
// a GC-safe state, in which the collector runs beside them and may move the
// objects they hold raw pointers to. Code that reads a handle's target and
// uses it runs in a GCUnsafeRegion, where the collector waits for it.

BREVANE_API void brevane_switch_gchandle(id self, bool to_weak)
{
  uint32_t word = get_raw_gchandle(self);
  uint32_t old_handle = word & ~GCHANDLE_MASK;
  if (old_handle == 0)
    return;
  if (((word & GCHANDLE_WEAK) != 0) == to_weak)
    return;

  // Runs no managed code: a native thread needs only the thread layer.
  ThreadRegistration thread;
  if (!thread)
    return; // the runtime is ending: the handle's strength no longer matters
  GCUnsafeRegion unsafe;
  MonoObject *target = mono_gchandle_get_target(old_handle);
  uint32_t new_word = GCHANDLE_HAS_MANAGED_REF;
  if (to_weak) {
    new_word |= owned_gchandle_new_weakref(target) | GCHANDLE_WEAK;
  } else {
    new_word |= owned_gchandle_new(target);
  }
  owned_gchandle_free(old_handle, "brevane_switch_gchandle");
  if (target != nullptr)
    *flags_of(target) |= NativeObjectFlagsHasManagedRef;
  set_raw_gchandle(self, new_word);
}

BREVANE_API id brevane_get_nsobject_handle(MonoObject *managed)
{
  return *reinterpret_cast<id *>(reinterpret_cast<char *>(managed) + NSObjectHandleOffset);
}

BREVANE_API void brevane_set_nsobject_handle(MonoObject *managed, id handle)
{
  *reinterpret_cast<id *>(reinterpret_cast<char *>(managed) + NSObjectHandleOffset) = handle;
}

BREVANE_API uint8_t brevane_get_nsobject_flags(MonoObject *managed)
{
  return *flags_of(managed);
}

BREVANE_API void brevane_set_nsobject_flags(MonoObject *managed, uint8_t flags)
{
  *flags_of(managed) = flags;
}

BREVANE_API void brevane_notify_dealloc(id self, uint32_t handle)
{
  // A native thread ending objects while the runtime shuts down: the
  // pairing no longer matters, and the attach would hang or crash.
  if (thread_too_late_for_runtime())
    return;
  ThreadAttachment attachment{ThreadAttachment::now};
  GCHandle exception = 0;
  {
    GCUnsafeRegion unsafe;
    MonoObject *target = handle == 0 ? nullptr : mono_gchandle_get_target(handle);
    if (framework_peer_lock_held()) {
      // The managed side's unregistration must not run under the lock; the
      // peer is kept until the lock is released and the managed part runs.
      defer_dealloc_notification(self, target);
      brevane_free_gchandle(self, handle);
      return;
    }
    brevane_free_gchandle(self, handle);
    brevane_unregister_nsobject(self, target, &exception);
  }
  brevane_process_managed_exception_gchandle(exception);
  mono_thread_detach_if_exiting();
}

BrevaneObject::~BrevaneObject()
{
  brevane_notify_dealloc(native_object, static_cast<uint32_t>(gc_handle) & ~GCHANDLE_MASK);
  native_object = nullptr;
  gc_handle = 0;
}
