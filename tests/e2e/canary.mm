// Linked into a copy of the launcher for the object-lifetime tests: an object
// whose deallocations are counted, so a test can see a native object go away
// by associating a canary with it.
#import <Foundation/Foundation.h>

#include <atomic>

#include "brevane.h"

static std::atomic<int> canary_deallocs{0};

@interface BridgeTestCanary : NSObject
@end

@implementation BridgeTestCanary
- (void)dealloc
{
  canary_deallocs++;
  [super dealloc];
}
@end

BREVANE_API int bridge_test_canary_deallocs(void)
{
  return canary_deallocs.load();
}

// A native thread, unknown to Mono, that retains and releases an object
// while managed code runs collections: its retains race the collector's
// retain-count reads.
#include <pthread.h>

namespace {
struct RetainStorm {
  id object;
  int rounds;
};

void *retain_storm(void *context)
{
  auto *storm = static_cast<RetainStorm *>(context);
  for (int i = 0; i < storm->rounds; i++) {
    [storm->object retain];
    [storm->object release];
  }
  return nullptr;
}

pthread_t storm_thread;
RetainStorm storm;
} // namespace

BREVANE_API void bridge_test_retain_storm_start(id object, int rounds)
{
  storm = {object, rounds};
  pthread_create(&storm_thread, nullptr, retain_storm, &storm);
}

BREVANE_API void bridge_test_retain_storm_join(void)
{
  pthread_join(storm_thread, nullptr);
}
