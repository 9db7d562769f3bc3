// Threads and autorelease pools.
#ifndef BREVANE_SHARED_H
#define BREVANE_SHARED_H

#include "brevane.h"

#ifdef __OBJC__
@class NSObject;
#else
typedef struct objc_object NSObject;
#endif

// Detaches a system thread that runs `function` (may be null) inside an
// autorelease pool; returns the autoreleased initializer object.
BREVANE_API NSObject *initialize_cocoa_threads(void (*function)(void));
// Gives every thread Mono starts an autorelease pool for its life.
BREVANE_API void install_nsautoreleasepool_hooks(void);

#endif
