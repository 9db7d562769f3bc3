// Helpers of the thread tests: objects that record what happens to them, and
// the main run loop driven until a condition holds.
#ifndef BREVANE_THREADS_SUPPORT_H
#define BREVANE_THREADS_SUPPORT_H

#import <Foundation/Foundation.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace threadstest {

// What a tracked object saw: deallocations, and where the last one ran.
struct Life {
  std::atomic<int> deallocs{0};
  std::atomic<bool> dealloc_on_main{false};
  std::atomic<void *> dealloc_thread{nullptr}; // an NSThread
};

// Runs the main run loop (call on the main thread) until `done` holds or a
// generous time has passed; returns whether it holds.
inline bool run_main_loop_until(const std::function<bool()> &done, double seconds = 10)
{
  NSRunLoop *loop = [NSRunLoop currentRunLoop];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    @autoreleasepool {
      if (![loop runMode:NSDefaultRunLoopMode beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.05]])
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Waits, without running any run loop, until `done` holds or a generous time
// has passed.
inline bool wait_until(const std::function<bool()> &done, double seconds = 10)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

} // namespace threadstest

// Records its deallocation in a Life the test owns.
@interface ThreadsTestTracker : NSObject {
  threadstest::Life *life;
}
- (id)initWithLife:(threadstest::Life *)aLife;
@end

#endif
