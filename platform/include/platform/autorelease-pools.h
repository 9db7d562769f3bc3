// The calling thread's current autorelease pool when some code made it (a
// queue's pool around each operation, a pool pushed by the app), or nil when
// the thread has none or only the implicit pool the platform gives a thread
// at its first autorelease, which lasts until the thread ends.
#ifndef BREVANE_PLATFORM_AUTORELEASE_POOLS_H
#define BREVANE_PLATFORM_AUTORELEASE_POOLS_H

#include <objc/objc.h>

id platform_current_explicit_pool(void);

#endif
