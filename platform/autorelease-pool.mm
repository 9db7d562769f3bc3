// Apple's pool push and pop, mapped onto NSAutoreleasePool: the token is
// the pool object itself.
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>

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
