// Linked into a copy of the launcher for the object-lifetime tests: an object
// whose deallocations are counted, so a test can see a native object go away
// by associating a canary with it.
#import <Foundation/Foundation.h>
#include <objc/message.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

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

// Native threads, unknown to Mono and without pools of their own, that
// retain and release objects whose only other reference is their peer's:
// every crossing of the count 1 switches the peer's handle.
namespace {
struct SwitchWork {
  std::vector<id> objects;
  int first;
  long rounds;       // < 0: until the process ends
  int idle_after_ms; // then idles this long before it ends
  int send_every;    // > 0: a managed method ("value") runs on the thread this often
};

void *switch_handles(void *context)
{
  std::unique_ptr<SwitchWork> work(static_cast<SwitchWork *>(context));
  size_t n = work->objects.size();
  for (long i = 0; work->rounds < 0 || i < work->rounds; i++) {
    id object = work->objects[(work->first + i) % n];
    [object retain];
    [object release];
    if (work->send_every > 0 && i % work->send_every == 0)
      reinterpret_cast<int (*)(id, SEL)>(objc_msgSend)(object, sel_registerName("value"));
  }
  if (work->idle_after_ms > 0)
    usleep(static_cast<useconds_t>(work->idle_after_ms) * 1000);
  return nullptr;
}

pthread_t start_switch_thread(id *objects, int count, int first, long rounds, int idle_after_ms, int send_every)
{
  auto work = std::make_unique<SwitchWork>(
      SwitchWork{std::vector<id>(objects, objects + count), first, rounds, idle_after_ms, send_every});
  pthread_t thread;
  pthread_create(&thread, nullptr, switch_handles, work.release());
  return thread;
}
} // namespace

// `threads` such threads, `rounds` retains and releases each over the
// objects in turn, every other one also running a managed method now and
// then (each time attached for it and detached after); returns once they
// have ended.
BREVANE_API void bridge_test_switch_threads_run(id *objects, int count, int threads, int rounds)
{
  std::vector<pthread_t> started;
  for (int t = 0; t < threads; t++)
    started.push_back(start_switch_thread(objects, count, t, rounds, 0, t % 2 == 1 ? 64 : 0));
  for (pthread_t thread : started)
    pthread_join(thread, nullptr);
}

// Leaves `threads` such threads running while the program ends, of three
// kinds in turn: switching until the process is gone, ending after a few
// thousand switches (as the exit runs, or before), and idling for seconds
// after them.
BREVANE_API void bridge_test_switch_threads_leave(id *objects, int count, int threads)
{
  for (int t = 0; t < threads; t++) {
    long rounds = t % 3 == 0 ? -1 : 2000 + 1000 * t;
    pthread_detach(start_switch_thread(objects, count, t, rounds, t % 3 == 2 ? 10000 : 0, 0));
  }
}

namespace {
struct LastReleases {
  std::vector<id> objects;
};

void *release_slowly(void *context)
{
  std::unique_ptr<LastReleases> work(static_cast<LastReleases *>(context));
  for (id object : work->objects) {
    usleep(500);
    [object release];
  }
  return nullptr;
}
} // namespace

// A native thread that gives up, one every half millisecond, the last
// references of `objects` (objects of an app type whose peers are gone:
// each release ends its object and reports the dealloc), while the program
// ends under it.
BREVANE_API void bridge_test_release_slowly(id *objects, int count)
{
  auto work = std::make_unique<LastReleases>(LastReleases{std::vector<id>(objects, objects + count)});
  pthread_t thread;
  pthread_create(&thread, nullptr, release_slowly, work.release());
  pthread_detach(thread);
}
