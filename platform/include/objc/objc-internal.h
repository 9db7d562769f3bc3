/* Apple's autorelease-pool push and pop, over NSAutoreleasePool, and its
 * retain and autorelease entry points. */
#ifndef BREVANE_PLATFORM_OBJC_INTERNAL_H
#define BREVANE_PLATFORM_OBJC_INTERNAL_H

#include <objc/objc.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a token for the new innermost pool of this thread. */
void *objc_autoreleasePoolPush(void);
/* Drains the pool of `context` and every pool pushed after it. */
void objc_autoreleasePoolPop(void *context);

/* What -retain and -autorelease do, without the runtime's lookup; nil gives nil. */
id objc_retain(id object);
id objc_autorelease(id object);
id objc_retainAutorelease(id object);

#ifdef __cplusplus
}
#endif

#endif
