// Thread end by every route, with the real launcher: what a thread
// autoreleased without a pool of its own is released when the thread ends,
// once and without Foundation's "autorelease called without pool" warning,
// and the process ends with Main's code. Every case runs under each of
// Mono's thread-suspend modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

struct Route {
  const char *scenario;
  const char *mode;
};

void PrintTo(const Route &route, std::ostream *out)
{
  *out << route.scenario << " under " << route.mode;
}

class ThreadEnd : public testing::TestWithParam<Route> {};

TEST_P(ThreadEnd, ReleasesWhatTheThreadAutoreleasedOnceAndExitsWithMainsCode)
{
  const Route &route = GetParam();
  ProcessResult r = run_process({THREAD_END_BUNDLE "/ThreadEndApp", "--app-arg", route.scenario},
                                {{"MONO_THREADS_SUSPEND", route.mode}}, 60);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.has_out_line("canary-deallocs=1")) << r.out << r.err;
  EXPECT_EQ(r.err.find("autorelease called without pool"), std::string::npos) << r.err;
}

std::vector<Route> routes()
{
  std::vector<Route> all;
  for (const char *scenario : {"managed-return", "managed-pthread-exit", "managed-abort", "native-return",
                               "native-pthread-exit", "nsthread", "background"})
    for (const char *mode : {"preemptive", "coop", "hybrid"})
      all.push_back({scenario, mode});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Routes, ThreadEnd, testing::ValuesIn(routes()), [](const auto &info) {
  std::string name = std::string(info.param.scenario) + "_" + info.param.mode;
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
});

// Managed code entered on an operation queue's worker, a native thread that
// idles for seconds after its last operation: each entry point the worker
// reaches, and the line that shows the managed side ran.
struct QueueEntry {
  const char *scenario;
  const char *line;
};

const QueueEntry kQueueEntries[] = {
    {"queue-method", "canary-deallocs=1"},           // an exported method through the dynamic engine
    {"queue-nested", "nested-done=True"},            // a method that sends to another on the same worker
    {"queue-drain-under-entry", "drain-done=True"},  // the pool of the burst drained under a method
    {"queue-generated", "probe-calls=1"},            // a method of a generated class
    {"queue-retain", "retain-count=1"},              // a retain and a release that switch the peer's handle
    {"queue-dealloc", "canary-deallocs=1"},          // the last release of an object that had a peer
    {"queue-dealloc-in-drain", "canary-deallocs=1"}, // that release in the drain of the operation's pool
    {"queue-block", "block-result=6"},               // a block made from a managed delegate
};

// The bound tells "does not wait for the idle worker" (which ends by itself
// after seconds) from "waits for it", nothing more.
constexpr auto kNoWait = std::chrono::milliseconds(2500);

struct QueueRun {
  ProcessResult result;
  std::chrono::steady_clock::duration elapsed;
};

QueueRun run_queue_scenario(const char *scenario, const char *mode)
{
  auto start = std::chrono::steady_clock::now();
  ProcessResult r =
      run_process({THREAD_END_BUNDLE "/ThreadEndApp", "--app-arg", scenario}, {{"MONO_THREADS_SUSPEND", mode}}, 60);
  return {r, std::chrono::steady_clock::now() - start};
}

struct QueueRoute {
  QueueEntry entry;
  const char *mode;
};

void PrintTo(const QueueRoute &route, std::ostream *out)
{
  *out << route.entry.scenario << " under " << route.mode;
}

class QueueWorkerEnd : public testing::TestWithParam<QueueRoute> {};

TEST_P(QueueWorkerEnd, EndsWithMainsCodeWithoutWaitingForTheIdleWorker)
{
  const QueueRoute &route = GetParam();
  QueueRun run = run_queue_scenario(route.entry.scenario, route.mode);
  const ProcessResult &r = run.result;
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.has_out_line(route.entry.line)) << r.out << r.err;
  EXPECT_EQ(r.err.find("autorelease called without pool"), std::string::npos) << r.err;
  EXPECT_LT(run.elapsed, kNoWait) << r.out << r.err;
}

std::vector<QueueRoute> queue_routes()
{
  std::vector<QueueRoute> all;
  for (const QueueEntry &entry : kQueueEntries)
    for (const char *mode : {"preemptive", "coop", "hybrid"})
      all.push_back({entry, mode});
  return all;
}

INSTANTIATE_TEST_SUITE_P(Entries, QueueWorkerEnd, testing::ValuesIn(queue_routes()), [](const auto &info) {
  std::string name = std::string(info.param.entry.scenario) + "_" + info.param.mode;
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
});

// Short processes, six at a time, through every entry and mode in turn: a
// detach that races the runtime's shut-down or a collection fails rarely,
// as an abort at the end or a late exit.
TEST(QueueWorkerEndStorm, HundredsOfShortProcessesEndCleanlyAndAtOnce)
{
  constexpr int kRuns = 300;
  std::vector<QueueRoute> routes = queue_routes();
  std::atomic<int> next{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; w++) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kRuns;) {
        const QueueRoute &route = routes[i % routes.size()];
        QueueRun run = run_queue_scenario(route.entry.scenario, route.mode);
        const ProcessResult &r = run.result;
        if (r.exit_code == 0 && !r.timed_out && r.has_out_line(route.entry.line) && run.elapsed < kNoWait)
          continue;
        std::lock_guard<std::mutex> guard(failures_lock);
        failures.push_back(std::string(route.entry.scenario) + " under " + route.mode + ": exit " +
                           std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) + ", " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(run.elapsed).count()) +
                           " ms" + (r.timed_out ? ", timed out" : "") + "\n" + r.out + r.err.substr(0, 4000));
      }
    });
  }
  for (std::thread &worker : workers)
    worker.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kRuns << " runs failed; the first:\n"
                                << failures.front();
}

} // namespace
