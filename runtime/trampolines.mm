// Reference-counting and GC-handle trampolines, and superclass forwarding.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <mono/metadata/threads.h>

#include <utility>

#include "platform/class-selector-memo.h"
#include "platform/method-generation.h"
#include "platform/read-mostly-map.h"

#include "gc-safe-lock.h"
#include "gchandle-words.h"
#include "gchandle.h"
#include "trampolines.h"
#include "type-encoding.h"

// Makes the retain-count test and the handle switch of one retain or
// release atomic against the others; never held across the forwarded send.
static pthread_mutex_t refcount_mutex;

__attribute__((constructor)) static void create_refcount_mutex(void)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&refcount_mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void refcount_lock(void)
{
  brevane_gc_safe_lock(&refcount_mutex);
}

void refcount_unlock(void)
{
  pthread_mutex_unlock(&refcount_mutex);
}

// Owned by an object of a run-time-registered class through an association;
// its dealloc, which follows the owner's, reports the owner's dealloc.
@interface BrevaneAssociatedObject : NSObject {
@public
  id native_object;
  int32_t gc_handle;
}
@end

@implementation BrevaneAssociatedObject
- (void)dealloc
{
  brevane_notify_dealloc(native_object, static_cast<uint32_t>(gc_handle) & ~GCHANDLE_MASK);
  native_object = nil;
  gc_handle = 0;
  [super dealloc];
}
@end

static char associated_key;

// The word lives in a table by object pointer (gchandle-words.h), read
// without a lock: every message to a peer's object reads it.
BREVANE_API uint32_t brevane_get_gchandle_trampoline(id self, SEL sel)
{
  return gchandle_words_get(self);
}

BREVANE_API void brevane_set_gchandle_trampoline(id self, SEL sel, uint32_t word)
{
  BrevaneAssociatedObject *associated = objc_getAssociatedObject(self, &associated_key);
  if (associated == nil && word != 0) {
    associated = [[BrevaneAssociatedObject alloc] init];
    associated->gc_handle = static_cast<int32_t>(word);
    associated->native_object = self;
    objc_setAssociatedObject(self, &associated_key, associated, OBJC_ASSOCIATION_RETAIN_NONATOMIC);
    [associated release];
  }
  if (associated != nil)
    associated->gc_handle = static_cast<int32_t>(word);
  gchandle_words_set(self, word);
}

BREVANE_API id brevane_retain_trampoline(id self, SEL sel)
{
  brevane_gc_safe_lock(&refcount_mutex);
  brevane_switch_gchandle(self, false);
  pthread_mutex_unlock(&refcount_mutex);
  return brevane_invoke_objc_method_implementation(self, sel, reinterpret_cast<IMP>(brevane_retain_trampoline));
}

BREVANE_API void brevane_release_trampoline(id self, SEL sel)
{
  bool switched = false;
  brevane_gc_safe_lock(&refcount_mutex);
  // The release about to happen leaves the peer's own reference only.
  if (static_cast<int32_t>([self retainCount]) == 2 && (get_raw_gchandle(self) & GCHANDLE_HAS_MANAGED_REF) != 0) {
    brevane_switch_gchandle(self, true);
    switched = true;
  }
  pthread_mutex_unlock(&refcount_mutex);
  brevane_invoke_objc_method_implementation(self, sel, reinterpret_cast<IMP>(brevane_release_trampoline));
  if (switched)
    mono_thread_detach_if_exiting();
}

void find_objc_method_implementation(struct objc_super *record, id self, SEL sel, IMP implementation)
{
  Class cls = object_getClass(self);
  IMP own = class_getMethodImplementation(cls, sel);
  Class super_class = class_getSuperclass(cls);
  // Stops at the root: nothing beyond it can answer differently.
  while (super_class != Nil && class_getSuperclass(super_class) != Nil) {
    IMP candidate = class_getMethodImplementation(super_class, sel);
    if (candidate != own && candidate != implementation)
      break;
    super_class = class_getSuperclass(super_class);
  }
  record->self = self;
  record->super_class = super_class;
}

BREVANE_API id brevane_invoke_objc_method_implementation(id self, SEL sel, IMP implementation)
{
  struct objc_super record;
  find_objc_method_implementation(&record, self, sel, implementation);
  return reinterpret_cast<id (*)(struct objc_super *, SEL)>(objc_msgSendSuper)(&record, sel);
}

const char *get_method_description(Class cls, SEL sel)
{
  for (Class c = cls; c != Nil; c = class_getSuperclass(c)) {
    unsigned int count = 0;
    Protocol **protocols = class_copyProtocolList(c, &count);
    const char *types = nullptr;
    for (unsigned int i = 0; i < count && types == nullptr; i++) {
      struct objc_method_description desc =
          protocol_getMethodDescription(protocols[i], sel, true, !class_isMetaClass(c));
      types = desc.types;
    }
    free(protocols);
    if (types != nullptr)
      return types;
  }
  Method method = class_getInstanceMethod(cls, sel);
  return method == nullptr ? nullptr : method_getTypeEncoding(method);
}

// The frame size of a signature: the size it declares after the return type
// under the frame rule.
static int frame_from_types(const char *types)
{
  int length = get_type_description_length(types);
  int declared = 0;
  const char *digits = types + length;
  while (digits > types && digits[-1] >= '0' && digits[-1] <= '9')
    digits--;
  if (digits < types + length)
    declared = atoi(digits);
  size_t sum = 0;
  for (const char *t = types + length; *t != 0; t += get_type_description_length(t))
    sum += frame_slot_size(brevane_skip_encoding_flags(t));
  return static_cast<int>(call_frame_size(static_cast<size_t>(declared), sum));
}

// The frame from the method's description, or from the receiver's own
// signature when the runtime describes no such method; `cacheable` says
// whether the answer depends only on the class's methods.
static int compute_frame_length(id self, Class cls, SEL sel, bool *cacheable)
{
  const char *types = get_method_description(cls, sel);
  if (types != nullptr) {
    *cacheable = true;
    return frame_from_types(types);
  }
  *cacheable = false;
  @try {
    return static_cast<int>([[self methodSignatureForSelector:sel] frameLength]);
  } @catch (NSException *exception) {
    const int frame = kFallbackFrameLength;
    fprintf(stderr,
            "Brevane.iOS: Failed to calculate the frame size for the method [%s %s] (%s). Using a value of %i "
            "instead.\n",
            object_getClassName(self), sel_getName(sel), [[exception description] UTF8String], frame);
    return frame;
  }
}

namespace {
// Class and selector -> frame length. Finding a method's description walks
// the protocols of every class up the hierarchy (and finding the method
// itself searches method lists), far more than the send it sizes; a method's
// encoding never changes, so the answer holds until some class gains or
// loses methods or protocols (platform/method-generation.h). Every managed
// send asks: the thread's memo answers on a path that saves no register,
// everything else is out of line.
struct FrameLengths;
using FrameCache = platform::ClassSelectorCache<FrameLengths, int>;

[[gnu::noinline]] int frame_length_slow(id self, Class cls, SEL sel, uint64_t generation)
{
  int frame;
  if (FrameCache::find(cls, sel, generation, &frame))
    return frame + kFrameHeadroom;
  bool cacheable = false;
  frame = compute_frame_length(self, cls, sel, &cacheable);
  if (cacheable)
    FrameCache::keep(cls, sel, generation, frame);
  return frame + kFrameHeadroom;
}
} // namespace

BREVANE_API int brevane_get_frame_length(id self, SEL sel)
{
  if (self == nil)
    return kNilFrameLength;
  Class cls = object_getClass(self);
  uint64_t generation = platform_method_generation(); // before the answer is made
  int frame;
  if (FrameCache::find_in_memo(cls, sel, generation, &frame))
    return frame + kFrameHeadroom;
  return frame_length_slow(self, cls, sel, generation);
}
