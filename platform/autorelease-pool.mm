// Apple's pool push and pop, mapped onto NSAutoreleasePool (the token is the
// pool object itself), and the implicit pool every thread has there: an
// object autoreleased on a thread with no pool of its own (an NSThread, a
// thread of performSelectorInBackground:, a native thread calling managed
// code) goes into a pool made for the thread at that moment instead of
// leaking with a warning. The pool is the thread's outermost, so it is
// drained when the thread ends, by Foundation's own end of the thread, which
// drains every pool the thread still has. Foundation's autoreleased buffers
// are set up here too, before any other thread can race their set-up.
#import <Foundation/Foundation.h>
#import <GNUstepBase/GSObjCRuntime.h>
#import <GNUstepBase/NSThread+GNUstepBase.h>
#include <objc/objc-internal.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <string.h>

#include "platform-export.h"
#include "platform/autorelease-pools.h"

// The read the message-send fast path makes: the IMP the class's dispatch
// table holds for the selector, or null.
extern "C" IMP platform_dtable_lookup(Class cls, SEL sel);

PLATFORM_API void *objc_autoreleasePoolPush(void)
{
  return [[NSAutoreleasePool alloc] init];
}

PLATFORM_API void objc_autoreleasePoolPop(void *context)
{
  // Draining a pool also drains the pools pushed after it on this thread.
  [(NSAutoreleasePool *)context drain];
}

namespace {

thread_local NSAutoreleasePool *implicit_pool;

IMP original_autorelease;
IMP original_add_object;

// Gives the calling thread its implicit pool when it has no pool at all (one
// look at the thread's pool variables, which Foundation reads for every
// autorelease anyway). A thread Foundation is already ending (not active) is
// left to Foundation, which makes a pool of its own for what is autoreleased
// then.
void ensure_pool(void)
{
  NSThread *thread = GSCurrentThread();
  if (thread->_autorelease_vars.current_pool != nil || !thread->_active)
    return;
  implicit_pool = [[NSAutoreleasePool alloc] init];
}

id implicit_pool_autorelease(id self, SEL cmd)
{
  ensure_pool();
  return reinterpret_cast<id (*)(id, SEL)>(original_autorelease)(self, cmd);
}

void implicit_pool_add_object(id self, SEL cmd, id object)
{
  ensure_pool();
  reinterpret_cast<void (*)(id, SEL, id)>(original_add_object)(self, cmd, object);
}

SEL retain_sel, autorelease_sel, add_object_sel;
// Where a pool keeps the implementation of its -addObject: (protected).
ptrdiff_t add_imp_offset = -1;

using AddObject = void (*)(id, SEL, id);

// A message whose implementation the dispatch table holds is called
// through it, sparing the runtime's lookup; any other goes through the
// send.
id send_plain(id object, SEL sel)
{
  IMP imp = platform_dtable_lookup(object_getClass(object), sel);
  if (imp == nullptr)
    return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(object, sel);
  return reinterpret_cast<id (*)(id, SEL)>(imp)(object, sel);
}

// The pool an object that autoreleases as NSObject does goes into (NSObject's
// -autorelease calls the +addObject: it keeps, never a replaced one), or nil
// where the messages must decide (another -autorelease, no pool yet).
NSAutoreleasePool *direct_pool(id object)
{
  if (add_imp_offset < 0 || platform_dtable_lookup(object_getClass(object), autorelease_sel) !=
                                reinterpret_cast<IMP>(implicit_pool_autorelease))
    return nil;
  return GSCurrentThread()->_autorelease_vars.current_pool;
}

// Foundation's autoreleased buffers (the bytes of -UTF8String, -cString and
// every other conversion to a C string) are set up on their first use
// without a lock: the buffer's class is stored first, the +addObject: that
// puts a buffer into the pool last, and a thread that comes in between calls
// a null function. The first use is made here, on the main thread before any
// other thread runs, after +addObject: was replaced: the buffers keep the
// implementation they find then. Messages by name, as below.
id send_named(id receiver, const char *name)
{
  SEL sel = sel_registerName(name);
  return reinterpret_cast<id (*)(id, SEL)>(objc_msg_lookup(receiver, sel))(receiver, sel);
}

void prepare_autoreleased_buffers()
{
  id pool = send_named(send_named(reinterpret_cast<id>(objc_getClass("NSAutoreleasePool")), "alloc"), "init");
  GSAutoreleasedBuffer(0);
  send_named(pool, "drain");
}

// Installed before main, while no other thread sends messages. NSObject's
// -autorelease reaches the pool through an implementation of +addObject: it
// keeps for itself, so both are replaced. This unit's selectors may not be
// registered yet, so the selectors are looked up by name.
__attribute__((constructor)) void install_implicit_pools()
{
  Method autorelease = class_getInstanceMethod(objc_getClass("NSObject"), sel_registerName("autorelease"));
  original_autorelease = method_setImplementation(autorelease, reinterpret_cast<IMP>(implicit_pool_autorelease));
  Method add_object = class_getClassMethod(objc_getClass("NSAutoreleasePool"), sel_registerName("addObject:"));
  original_add_object = method_setImplementation(add_object, reinterpret_cast<IMP>(implicit_pool_add_object));
  retain_sel = sel_registerName("retain");
  autorelease_sel = sel_registerName("autorelease");
  add_object_sel = sel_registerName("addObject:");
  if (Ivar add_imp = class_getInstanceVariable(objc_getClass("NSAutoreleasePool"), "_addImp"))
    add_imp_offset = ivar_getOffset(add_imp);
  prepare_autoreleased_buffers();
}

} // namespace

// Apple's runtime entry points for what -retain and -autorelease do, at a
// cost near the device's: the class's own implementation called without
// the runtime's lookup. An object that autoreleases as NSObject does goes
// straight into the thread's current pool, as +[NSAutoreleasePool
// addObject:] puts it there once the thread has one (one look at the
// thread's pool where the messages take three; Foundation's optional
// double-release check, a debugging aid off by default, is not made).
PLATFORM_API id objc_retain(id object)
{
  if (object == nil)
    return nil;
  send_plain(object, retain_sel);
  return object;
}

PLATFORM_API id objc_autorelease(id object)
{
  if (object == nil)
    return nil;
  if (NSAutoreleasePool *pool = direct_pool(object)) {
    AddObject add;
    memcpy(&add, reinterpret_cast<const uint8_t *>(pool) + add_imp_offset, sizeof add);
    add(pool, add_object_sel, object);
    return object;
  }
  send_plain(object, autorelease_sel);
  return object;
}

PLATFORM_API id objc_retainAutorelease(id object)
{
  return objc_autorelease(objc_retain(object));
}

id platform_current_explicit_pool(void)
{
  NSThread *thread = GSCurrentThread();
  NSAutoreleasePool *pool = thread->_autorelease_vars.current_pool;
  return pool == implicit_pool ? nil : pool;
}
