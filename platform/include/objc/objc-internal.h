/* Apple's autorelease-pool push and pop, over NSAutoreleasePool. */
#ifndef BREVANE_PLATFORM_OBJC_INTERNAL_H
#define BREVANE_PLATFORM_OBJC_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a token for the new innermost pool of this thread. */
void *objc_autoreleasePoolPush(void);
/* Drains the pool of `context` and every pool pushed after it. */
void objc_autoreleasePoolPop(void *context);

#ifdef __cplusplus
}
#endif

#endif
