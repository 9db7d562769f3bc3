// The main dispatch queue: work runs later, in order, on the main thread,
// and queued blocks are copied, and released after they run.
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <Block.h>
#include <Block_private.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"
#include "threads-support.h"

using threadstest::run_main_loop_until;

namespace {

// Copies alive: a capture that the block's copy copy-constructs and its
// release destroys.
struct Counted {
  static std::atomic<int> live;
  int value;
  explicit Counted(int v) : value(v) { live++; }
  Counted(const Counted &other) : value(other.value) { live++; }
  ~Counted() { live--; }
};
std::atomic<int> Counted::live{0};

struct Ran {
  std::mutex lock;
  std::vector<std::pair<int, int>> items; // (producer, sequence)
  std::atomic<int> off_main{0};

  void add(int producer, int sequence)
  {
    if (![NSThread isMainThread])
      off_main++;
    std::lock_guard<std::mutex> guard(lock);
    items.emplace_back(producer, sequence);
  }
  size_t size()
  {
    std::lock_guard<std::mutex> guard(lock);
    return items.size();
  }
};

struct FunctionWork {
  Ran *ran;
  int producer;
  int sequence;
};

void run_function_work(void *context)
{
  auto *work = static_cast<FunctionWork *>(context);
  work->ran->add(work->producer, work->sequence);
  delete work;
}

enum class Kind { Block, Function };

void post(Kind kind, Ran *ran, int producer, int sequence)
{
  if (kind == Kind::Block)
    dispatch_async(dispatch_get_main_queue(), ^{
      ran->add(producer, sequence);
    });
  else
    dispatch_async_f(dispatch_get_main_queue(), new FunctionWork{ran, producer, sequence}, run_function_work);
}

class MainQueue : public ::testing::TestWithParam<Kind> {};

TEST_P(MainQueue, RunsLaterOnTheMainThreadInOrder)
{
  Ran ran;
  for (int i = 0; i < 200; i++)
    post(GetParam(), &ran, 0, i);
  EXPECT_EQ(ran.size(), 0u) << "work ran inside the call that queued it";
  ASSERT_TRUE(run_main_loop_until([&] { return ran.size() == 200; }));
  for (int i = 0; i < 200; i++)
    EXPECT_EQ(ran.items[i], std::make_pair(0, i));
  EXPECT_EQ(ran.off_main, 0);
}

TEST_P(MainQueue, KeepsEachProducersOrderAcrossThreads)
{
  constexpr int producers = 4, each = 300;
  Ran ran;
  std::vector<std::thread> threads;
  for (int p = 1; p <= producers; p++)
    threads.emplace_back([&, p] {
      @autoreleasepool {
        for (int i = 0; i < each; i++)
          post(GetParam(), &ran, p, i);
      }
    });
  // The main loop runs while the producers post.
  ASSERT_TRUE(run_main_loop_until([&] { return ran.size() == producers * each; }));
  for (std::thread &t : threads)
    t.join();
  std::vector<int> next(producers + 1, 0);
  for (const auto &item : ran.items)
    EXPECT_EQ(item.second, next[item.first]++) << "producer " << item.first;
  EXPECT_EQ(ran.off_main, 0);
}

TEST_P(MainQueue, WorkQueuedByWorkRunsAfterIt)
{
  Ran ran;
  Ran *r = &ran;
  Kind kind = GetParam();
  dispatch_async(dispatch_get_main_queue(), ^{
    r->add(0, 0);
    post(kind, r, 0, 2);
  });
  post(kind, r, 0, 1);
  ASSERT_TRUE(run_main_loop_until([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran.items, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MainQueue, ::testing::Values(Kind::Block, Kind::Function));

// Queues a block whose captures live in this frame only.
__attribute__((noinline)) void post_from_a_frame_that_returns(int *out, int value)
{
  Counted counted(value);
  int step = 1;
  dispatch_async(dispatch_get_main_queue(), ^{
    *out = counted.value + step;
  });
}

TEST(MainQueueBlocks, AreCopiedWhenQueuedAndReleasedAfterTheyRun)
{
  int out = 0;
  post_from_a_frame_that_returns(&out, 41);
  // The frame's capture is gone; the queued copy holds its own.
  EXPECT_EQ(Counted::live, 1);
  ASSERT_TRUE(run_main_loop_until([&] { return out != 0; }));
  EXPECT_EQ(out, 42);
  EXPECT_EQ(Counted::live, 0) << "the copy was not released";
}

// __block variables are moved by the byref entry points, which the caller's
// copy helpers reach through the dynamic linker: they need the system's
// runtime bound first, as the launcher's link order has it.
__attribute__((noinline)) void post_counting_block(int *out)
{
  __block int calls = 0;
  void (^count)(void) = ^{
    *out = ++calls;
  };
  dispatch_async(dispatch_get_main_queue(), count);
  dispatch_async(dispatch_get_main_queue(), count);
}

TEST(MainQueueByref, VariablesMoveWithTheQueuedCopy)
{
  int out = 0;
  post_counting_block(&out);
  ASSERT_TRUE(run_main_loop_until([&] { return out == 2; }));
}

// Foundation's blocks runtime and the system's both export the block entry
// points; the queue must copy and release with the system's whichever the
// dynamic linker binds. This binary binds the system's (its link order);
// the test below starts copies of it with Foundation's bound instead.
const char *object_of(const void *address)
{
  Dl_info info;
  return dladdr(address, &info) != 0 ? info.dli_fname : nullptr;
}

extern "C" void *_NSConcreteMallocBlock[]; // only the system's runtime defines it

TEST(MainQueueBlocks, BindTheExpectedBlocksRuntime)
{
  const char *copy = object_of(reinterpret_cast<const void *>(_Block_copy));
  ASSERT_NE(copy, nullptr);
  const char *expected = getenv("THREADS_TEST_BOUND_BLOCKS_RUNTIME");
  EXPECT_STREQ(copy, expected != nullptr ? expected : object_of(_NSConcreteMallocBlock));
  EXPECT_STREQ(object_of(reinterpret_cast<const void *>(_Block_release)), copy);
}

struct BindingCase {
  const char *name;
  const char *(*preload)(); // the library to put first, or null
};

const BindingCase binding_cases[] = {
    // The launcher's link order: the system's blocks runtime first.
    {"AsLinked", [] { return static_cast<const char *>(nullptr); }},
    // Foundation first, found through one of its classes.
    {"FoundationFirst", [] { return object_of(reinterpret_cast<const void *>([NSObject class])); }},
};

class BlocksRuntimeBinding : public ::testing::TestWithParam<BindingCase> {};

TEST_P(BlocksRuntimeBinding, QueuedBlocksAreCopiedAndReleasedWhicheverRuntimeIsBound)
{
  std::map<std::string, std::string> env;
  std::string expected = object_of(_NSConcreteMallocBlock);
  if (const char *preload = GetParam().preload()) {
    env["LD_PRELOAD"] = preload;
    expected = preload;
  }
  env["THREADS_TEST_BOUND_BLOCKS_RUNTIME"] = expected;
  testsupport::ProcessResult result =
      testsupport::run_process({"/proc/self/exe", "--gtest_filter=MainQueueBlocks.*:Kinds/MainQueue.*/0"}, env);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 5 tests."), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Orders, BlocksRuntimeBinding, ::testing::ValuesIn(binding_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MainQueueExports, AreReachableUnderTheirPlainNames)
{
  for (const char *name : {"dispatch_get_main_queue", "dispatch_async", "dispatch_async_f"})
    EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
