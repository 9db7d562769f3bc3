// The GNU runtime frees a dispatch table's replaced buckets at once while it
// believes only one thread exists, and counts only the threads started
// through its own thread interface. Mono's threads and other native threads
// still send messages while classes are registered and methods replaced, so
// the platform layer counts one more thread for the whole process: replaced
// buckets are then kept, and concurrent lookups never read freed memory.
#import <Foundation/Foundation.h>
#include <objc/thr.h>

__attribute__((constructor)) static void count_unseen_threads(void)
{
  objc_thread_add();
}
