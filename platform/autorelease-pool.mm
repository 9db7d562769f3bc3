// Apple's pool push and pop, mapped onto NSAutoreleasePool (the token is the
// pool object itself), and the implicit pool every thread has there: an
// object autoreleased on a thread with no pool of its own (an NSThread, a
// thread of performSelectorInBackground:, a native thread calling managed
// code) goes into a pool made for the thread at that moment instead of
// leaking with a warning. The pool is the thread's outermost, so it is
// drained when the thread ends, by Foundation's own end of the thread, which
// drains every pool the thread still has.
#import <Foundation/Foundation.h>
#import <GNUstepBase/NSThread+GNUstepBase.h>
#include <objc/objc-internal.h>
#include <objc/runtime.h>

#include "platform-export.h"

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
  [[NSAutoreleasePool alloc] init];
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
}

} // namespace
