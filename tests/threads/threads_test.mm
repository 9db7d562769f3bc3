// Autorelease pools of Mono's threads, the first detached thread, and
// NSThreads whose entry runs a selector on a target.
#import <Foundation/Foundation.h>
#include <gtest/gtest.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <pthread.h>

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/threads.h>

#include "shared.h"
#include "threads-support.h"

using threadstest::Life;
using threadstest::run_main_loop_until;
using threadstest::wait_until;

@implementation ThreadsTestTracker
- (id)initWithLife:(Life *)aLife
{
  self = [super init];
  life = aLife;
  return self;
}
- (void)dealloc
{
  life->dealloc_on_main = [NSThread isMainThread];
  life->dealloc_thread = static_cast<void *>([NSThread currentThread]);
  life->deallocs++;
  [super dealloc];
}
@end

namespace {

// What a receiver of `record:` saw.
struct Received {
  std::atomic<int> calls{0};
  std::atomic<void *> argument{nullptr};
  std::atomic<bool> on_main{false};
  std::atomic<void *> implementation{nullptr}; // the class whose method ran
};

} // namespace

@interface ThreadsTestBase : ThreadsTestTracker {
@public
  Received *received;
}
- (void)record:(id)argument;
@end

@interface ThreadsTestDerived : ThreadsTestBase
@end

@implementation ThreadsTestBase
- (void)record:(id)argument
{
  received->implementation = static_cast<void *>([ThreadsTestBase class]);
  received->argument = static_cast<void *>(argument);
  received->on_main = [NSThread isMainThread];
  received->calls++;
}
@end

@implementation ThreadsTestDerived
- (void)record:(id)argument
{
  received->implementation = static_cast<void *>([ThreadsTestDerived class]);
  received->argument = static_cast<void *>(argument);
  received->on_main = [NSThread isMainThread];
  received->calls++;
}
@end

namespace {

// A JIT in this process, with the pool hooks installed; threads Mono starts
// from now on get pools.
MonoDomain *start_mono()
{
  static MonoDomain *domain = [] {
    MonoDomain *d = mono_jit_init_version("threads-tests", "v4.0.30319");
    install_nsautoreleasepool_hooks();
    return d;
  }();
  return domain;
}

class ThreadPools : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(start_mono(), nullptr); }
};

// Runs `body` on a thread Mono starts, and waits for it to return.
template <typename F> void on_mono_thread(F body)
{
  struct Call {
    F body;
    std::atomic<bool> returned{false};
  } call{body};
  mono_thread_create(start_mono(), reinterpret_cast<void *>(+[](void *arg) {
                       auto *c = static_cast<Call *>(arg);
                       c->body();
                       c->returned = true;
                     }),
                     &call);
  ASSERT_TRUE(wait_until([&] { return call.returned.load(); }));
}

TEST_F(ThreadPools, AMonoThreadGetsAPoolDrainedOnItsOwnThreadAtItsEnd)
{
  Life life;
  std::atomic<void *> thread{nullptr};
  on_mono_thread([&] {
    thread = static_cast<void *>([NSThread currentThread]);
    // No pool of the test's own: the autorelease lands in the thread's pool.
    [[[ThreadsTestTracker alloc] initWithLife:&life] autorelease];
  });
  EXPECT_TRUE(wait_until([&] { return life.deallocs == 1; })) << "the pool was not drained at the thread's end";
  EXPECT_EQ(life.dealloc_thread.load(), thread.load());
}

// A thread that ends through pthread_exit hears its end from Mono only after
// Foundation has torn the thread down; its pool is drained before that, once,
// on its own thread.
TEST_F(ThreadPools, AMonoThreadEndingThroughPthreadExitHasItsPoolDrainedOnceOnItsOwnThread)
{
  Life life;
  std::atomic<void *> thread{nullptr};
  mono_thread_create(start_mono(), reinterpret_cast<void *>(+[](void *arg) {
                       auto *c = static_cast<std::pair<Life *, std::atomic<void *> *> *>(arg);
                       *c->second = static_cast<void *>([NSThread currentThread]);
                       [[[ThreadsTestTracker alloc] initWithLife:c->first] autorelease];
                       pthread_exit(nullptr);
                     }),
                     new std::pair<Life *, std::atomic<void *> *>(&life, &thread));
  EXPECT_TRUE(wait_until([&] { return life.deallocs == 1; })) << "the pool was not drained at the thread's end";
  EXPECT_EQ(life.dealloc_thread.load(), thread.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50)); // Mono's own report of the end comes later
  EXPECT_EQ(life.deallocs, 1);
}

// A thread with no pool of its own (here one Mono never saw) that
// autoreleases gets an implicit pool, drained when the thread ends, by
// whichever route.
TEST(ImplicitPools, WhatAThreadWithoutAPoolAutoreleasesIsReleasedWhenItEnds)
{
  for (bool exit_thread : {false, true}) {
    SCOPED_TRACE(exit_thread ? "pthread_exit" : "return");
    Life life;
    struct Run {
      Life *life;
      bool exit_thread;
      std::atomic<int> deallocs_before_end{-1};
    } run{&life, exit_thread};
    pthread_t native;
    pthread_create(
        &native, nullptr,
        [](void *arg) -> void * {
          auto *r = static_cast<Run *>(arg);
          [[[ThreadsTestTracker alloc] initWithLife:r->life] autorelease];
          r->deallocs_before_end = r->life->deallocs.load();
          if (r->exit_thread)
            pthread_exit(nullptr);
          return nullptr;
        },
        &run);
    pthread_join(native, nullptr);
    EXPECT_EQ(run.deallocs_before_end, 0) << "released before the thread ended";
    EXPECT_EQ(life.deallocs, 1) << "not released when the thread ended";
  }
}

// A pool of the thread's own is used as before; the implicit one only
// collects what is autoreleased outside every pool.
TEST(ImplicitPools, AThreadsOwnPoolIsUsedAndDrainedAsBefore)
{
  Life inside, outside;
  std::thread native([&] {
    NSAutoreleasePool *own = [[NSAutoreleasePool alloc] init];
    [[[ThreadsTestTracker alloc] initWithLife:&inside] autorelease];
    [own drain];
    EXPECT_EQ(inside.deallocs, 1);
    [[[ThreadsTestTracker alloc] initWithLife:&outside] autorelease];
    EXPECT_EQ(outside.deallocs, 0);
  });
  native.join();
  EXPECT_EQ(outside.deallocs, 1);
}

TEST_F(ThreadPools, AForeignThreadGetsNoPoolAndItsEndDrainsNothing)
{
  Life life;
  std::thread foreign([&] {
    NSAutoreleasePool *own = [[NSAutoreleasePool alloc] init];
    mono_jit_thread_attach(nullptr);
    MonoThread *attached = mono_thread_current();
    ASSERT_TRUE(mono_thread_is_foreign(attached));
    // With no pool from the start callback, this lands in the test's own.
    [[[ThreadsTestTracker alloc] initWithLife:&life] autorelease];
    brevane_thread_finish(nullptr, 0); // the end, as reported by the profiler
    EXPECT_EQ(life.deallocs, 0);
    mono_thread_detach(attached); // and the real end of its Mono life
    EXPECT_EQ(life.deallocs, 0);
    [own drain];
    EXPECT_EQ(life.deallocs, 1);
  });
  foreign.join();
}

TEST_F(ThreadPools, AnEndReportedTwiceDrainsThePoolOnce)
{
  Life life;
  std::atomic<int> after_first{-1}, after_second{-1};
  on_mono_thread([&] {
    [[[ThreadsTestTracker alloc] initWithLife:&life] autorelease];
    brevane_thread_finish(nullptr, 0);
    after_first = life.deallocs.load();
    brevane_thread_finish(nullptr, 0);
    after_second = life.deallocs.load();
    // The thread's real end, after the body returns, is a third report.
  });
  EXPECT_EQ(after_first, 1);
  EXPECT_EQ(after_second, 1);
}

TEST_F(ThreadPools, AStartReportedOnAForeignThreadMakesNoPool)
{
  Life life;
  std::thread foreign([&] {
    NSAutoreleasePool *own = [[NSAutoreleasePool alloc] init];
    mono_jit_thread_attach(nullptr);
    brevane_thread_start(nullptr, 0);
    [[[ThreadsTestTracker alloc] initWithLife:&life] autorelease];
    brevane_thread_finish(nullptr, 0);
    EXPECT_EQ(life.deallocs, 0);
    mono_thread_detach(mono_thread_current());
    [own drain];
    EXPECT_EQ(life.deallocs, 1);
  });
  foreign.join();
}

// initialize_cocoa_threads, with no function and with one.
std::atomic<int> function_calls{0};
std::atomic<void *> function_thread{nullptr};
Life function_life;

void cocoa_thread_function()
{
  function_thread = static_cast<void *>([NSThread currentThread]);
  function_calls++;
  [[[ThreadsTestTracker alloc] initWithLife:&function_life] autorelease];
}

struct InitializerCase {
  const char *name;
  void (*function)(void);
};

class CocoaThreads : public ::testing::TestWithParam<InitializerCase> {};

TEST_P(CocoaThreads, DetachesAThreadThatRunsTheFunctionInsideAPool)
{
  NSObject *initializer;
  @autoreleasepool {
    initializer = [initialize_cocoa_threads(GetParam().function) retain];
    ASSERT_NE(initializer, nil);
    EXPECT_EQ([initializer class], objc_getClass("CocoaThreadInitializer"));
  }
  // The detached thread holds the initializer while it runs; once only this
  // test's reference is left, the thread has ended.
  EXPECT_TRUE(wait_until([&] { return [initializer retainCount] == 1; }));
  [initializer release];
  if (GetParam().function == nullptr) {
    EXPECT_EQ(function_calls, 0);
    return;
  }
  EXPECT_EQ(function_calls, 1);
  ASSERT_NE(function_thread.load(), nullptr);
  EXPECT_NE(function_thread.load(), static_cast<void *>([NSThread mainThread]));
  // What the function autoreleased went with the thread's pool, on its thread.
  EXPECT_TRUE(wait_until([&] { return function_life.deallocs == 1; }));
  EXPECT_EQ(function_life.dealloc_thread.load(), function_thread.load());
}

const InitializerCase initializer_cases[] = {{"NoFunction", nullptr}, {"Function", cocoa_thread_function}};
INSTANTIATE_TEST_SUITE_P(Functions, CocoaThreads, ::testing::ValuesIn(initializer_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// BrevaneNSThreadObject and brevane_init_nsthread. A direct target receives
// the message itself; a super-call record sends it to the superclass's
// implementation and is no object of its own.
struct BindingCase {
  const char *name;
  bool direct;
  const char *implementation; // the class whose method is to run
};

const BindingCase binding_cases[] = {{"Direct", true, "ThreadsTestDerived"}, {"SuperCall", false, "ThreadsTestBase"}};

class ThreadObjects : public ::testing::TestWithParam<BindingCase> {
protected:
  void SetUp() override
  {
    pool_ = [[NSAutoreleasePool alloc] init];
    receiver_ = [[ThreadsTestDerived alloc] initWithLife:&receiver_life_];
    receiver_->received = &received_;
    argument_ = [[ThreadsTestTracker alloc] initWithLife:&argument_life_];
    record_.self = receiver_;
    record_.super_class = [ThreadsTestBase class];
  }
  void TearDown() override { [pool_ drain]; }

  void *target() { return GetParam().direct ? static_cast<void *>(receiver_) : static_cast<void *>(&record_); }

  NSAutoreleasePool *pool_;
  Life receiver_life_, argument_life_;
  Received received_;
  ThreadsTestDerived *receiver_;
  ThreadsTestTracker *argument_;
  struct objc_super record_;
};

TEST_P(ThreadObjects, RetainOnlyWhatTheyOwnAndReleaseItOnTheMainQueue)
{
  const BindingCase &c = GetParam();
  unsigned long receiver_count = [receiver_ retainCount], argument_count = [argument_ retainCount];
  BrevaneNSThreadObject *entry = [[BrevaneNSThreadObject alloc] initWithData:target()
                                                                    selector:@selector(record:)
                                                                    argument:argument_
                                                           is_direct_binding:c.direct];
  EXPECT_EQ([receiver_ retainCount], receiver_count + (c.direct ? 1 : 0));
  EXPECT_EQ([argument_ retainCount], argument_count + 1);

  [entry start:nil];
  EXPECT_EQ(received_.calls, 1);
  EXPECT_EQ(received_.argument.load(), static_cast<void *>(argument_));
  EXPECT_EQ(received_.implementation.load(), static_cast<void *>(objc_getClass(c.implementation)));

  [entry release];
  // Deallocated here, released later on the main queue.
  EXPECT_EQ([argument_ retainCount], argument_count + 1);
  ASSERT_TRUE(run_main_loop_until([&] { return [argument_ retainCount] == argument_count; }));
  EXPECT_EQ([receiver_ retainCount], receiver_count);
  [receiver_ release];
  [argument_ release];
  EXPECT_EQ(receiver_life_.deallocs, 1);
  EXPECT_EQ(argument_life_.deallocs, 1);
}

TEST_P(ThreadObjects, AnInitializedNSThreadRunsTheSelectorAndTheMainQueueReleasesAfterItEnds)
{
  const BindingCase &c = GetParam();
  NSThread *thread;
  @autoreleasepool { // the entry object is autoreleased in the caller's pool
    thread = brevane_init_nsthread([NSThread alloc], c.direct, target(), @selector(record:), argument_);
  }
  ASSERT_NE(thread, nil);
  // The thread's entry owns what it needs now; a super-call receiver stays
  // the test's, and the record stays valid until the thread has run.
  if (c.direct)
    [receiver_ release];
  [argument_ release];
  [thread start];
  [thread release];

  ASSERT_TRUE(run_main_loop_until([&] { return argument_life_.deallocs == 1; }))
      << "the argument was not released after the thread ended";
  EXPECT_EQ(received_.calls, 1);
  EXPECT_EQ(received_.argument.load(), static_cast<void *>(argument_));
  EXPECT_FALSE(received_.on_main);
  EXPECT_EQ(received_.implementation.load(), static_cast<void *>(objc_getClass(c.implementation)));
  EXPECT_TRUE(argument_life_.dealloc_on_main);
  if (c.direct) {
    ASSERT_TRUE(run_main_loop_until([&] { return receiver_life_.deallocs == 1; }));
    EXPECT_TRUE(receiver_life_.dealloc_on_main);
  } else {
    EXPECT_EQ(receiver_life_.deallocs, 0);
    EXPECT_EQ([receiver_ retainCount], 1u);
    [receiver_ release];
  }
}

INSTANTIATE_TEST_SUITE_P(Bindings, ThreadObjects, ::testing::ValuesIn(binding_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ThreadExports, AreReachableUnderTheirPlainNames)
{
  for (const char *name : {"initialize_cocoa_threads", "install_nsautoreleasepool_hooks", "brevane_init_nsthread"})
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
