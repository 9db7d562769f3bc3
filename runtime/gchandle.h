// The GC-handle word that native objects of managed subclasses (user types)
// carry, and the peer fields the host reads and writes in place.
//
// The word: bits 0-29 the Mono GCHandle of the managed peer (0: none),
// bit 30 the handle is weak (tracking resurrection), bit 31 the managed side
// holds a reference that keeps the pairing alive. It is read and written
// only through the selectors brevaneGetGCHandle / brevaneSetGCHandle:, so
// generated, run-time-registered and plain objects look alike.
#ifndef BREVANE_GCHANDLE_H
#define BREVANE_GCHANDLE_H

#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"

enum : uint32_t {
  GCHANDLE_WEAK = 0x40000000,
  GCHANDLE_HAS_MANAGED_REF = 0x80000000,
  GCHANDLE_MASK = 0xC0000000,
};

// NativeObjectFlags: the peer's flag byte. Bits not listed belong to the
// managed side.
enum : uint8_t {
  NativeObjectFlagsDisposed = 0x01,
  NativeObjectFlagsNativeCreated = 0x02,
  NativeObjectFlagsQueuedForFinalization = 0x10,
  NativeObjectFlagsHasManagedRef = 0x20,
};

// Where the binding's NSObject keeps its native pointer and flag byte.
enum : size_t { NSObjectHandleOffset = 16, NSObjectFlagsOffset = 32 };

// The peer's flag byte, read and written in place.
inline uint8_t *flags_of(MonoObject *managed)
{
  return reinterpret_cast<uint8_t *>(managed) + NSObjectFlagsOffset;
}

#ifdef __cplusplus
// Type of the `__monoObjectGCHandle` instance variable of generated classes:
// its destructor, run by the object's destruct step, reports the dealloc.
// No initializers: the object it lives in starts zero-filled, and a
// constructor would add a construct step to every generated class.
struct BrevaneObject {
  id native_object;
  int32_t gc_handle;
  ~BrevaneObject();
};
#endif

bool is_user_type(id self);
uint32_t get_raw_gchandle(id self);
uint32_t get_raw_gchandle_safe(id self);
uint32_t get_gchandle(id self);
void set_raw_gchandle(id self, uint32_t word);
void brevane_create_gchandle(id self, MonoObject *managed, uint32_t flags, bool force_weak);

BREVANE_API uint32_t brevane_get_gchandle(id self);
BREVANE_API uint32_t brevane_get_gchandle_with_flags(id self);
/* The target of the object's GC handle (null without one): the managed
 * lookup's one call into the host for a receiver's peer. */
BREVANE_API MonoObject *brevane_get_gchandle_target(id self);
BREVANE_API bool brevane_has_managed_ref(id self);
BREVANE_API bool brevane_has_managed_ref_safe(id self);
BREVANE_API void brevane_set_gchandle(id self, uint32_t word);
BREVANE_API void brevane_clear_gchandle(id self);
BREVANE_API void brevane_free_gchandle(id self, uint32_t handle);
// Turns an existing handle weak or strong; any thread, no managed code runs.
BREVANE_API void brevane_switch_gchandle(id self, bool to_weak);

BREVANE_API id brevane_get_nsobject_handle(MonoObject *managed);
BREVANE_API void brevane_set_nsobject_handle(MonoObject *managed, id handle);
BREVANE_API uint8_t brevane_get_nsobject_flags(MonoObject *managed);
BREVANE_API void brevane_set_nsobject_flags(MonoObject *managed, uint8_t flags);

// framework_peer_release_lock: recursive; held by the collector while the
// world is stopped and by host code around retains and releases it makes for
// managed code. Taken before refcount_mutex where both are held.
BREVANE_API void brevane_framework_peer_lock(void);
BREVANE_API void brevane_framework_peer_unlock(void);

// Called when an object that carries a word is deallocated: frees the handle
// and tells the managed side to forget the pairing.
BREVANE_API void brevane_notify_dealloc(id self, uint32_t handle);

#endif
