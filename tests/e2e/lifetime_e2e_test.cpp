// Object lifetime with the real collector: a peer of an app type lives
// exactly as long as native code holds its object, comes back with its
// state, and survives a storm of concurrent retains and releases. Every case
// runs under each of Mono's thread-suspend modes, which the launcher takes
// from MONO_THREADS_SUSPEND.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

// A hang (a deadlock between host locks and the collector) fails here.
constexpr int kTimeoutSeconds = 60;

class Lifetime : public testing::TestWithParam<const char *> {
protected:
  ProcessResult run_app(const char *scenario)
  {
    ProcessResult r = run_process({LIFETIME_BUNDLE "/LifetimeApp", "--app-arg", scenario},
                                  {{"MONO_THREADS_SUSPEND", GetParam()}}, kTimeoutSeconds);
    EXPECT_FALSE(r.timed_out) << scenario << " hung under MONO_THREADS_SUSPEND=" << GetParam() << "\n" << r.out;
    return r;
  }
};

TEST_P(Lifetime, PeerLivesWhileNativeCodeHoldsItsObjectAndIsFreedAfter)
{
  ProcessResult r = run_app("lifetime");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Only the peer holds a fresh object: its handle is weak.
  EXPECT_TRUE(r.has_out_line("fresh-word-weak=True")) << r.out;
  // An array's retain switches it strong; collections keep the peer.
  EXPECT_TRUE(r.has_out_line("held-word-strong=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("alive-while-held=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("same-peer=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("value=42")) << r.out;
  // The array lets go: weak again, then collected, deallocated, unpaired.
  EXPECT_TRUE(r.has_out_line("released-word-weak=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("collected=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("canary-deallocs=1")) << r.out;
  EXPECT_TRUE(r.has_out_line("paired=False")) << r.out;
}

TEST_P(Lifetime, ConcurrentRetainsAndReleasesLoseNothing)
{
  ProcessResult r = run_app("storm");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.has_out_line("storm-retain-count=1")) << r.out;
  EXPECT_TRUE(r.has_out_line("storm-word-weak=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("storm-same-peer=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("storm-value=7")) << r.out;
}

// Native threads the runtime never attached, without pools of their own,
// switch peers' handles tens of thousands of times (some also running a
// managed method now and then) and end before Main returns; more are still
// switching, ending, or idle after their switches when it returns. Nothing
// is lost, and the exit waits for none of them: an idle one would hold it
// for 10 s if a switch had left it attached.
struct NativeSwitchRun {
  const char *scenario;
  const char *line;
};

class NativeSwitches : public Lifetime {
protected:
  void check(const NativeSwitchRun &run)
  {
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_app(run.scenario);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.exit_code, 0) << run.scenario << "\n" << r.out << r.err;
    EXPECT_TRUE(r.has_out_line("native-switch-lost=0")) << r.out;
    EXPECT_TRUE(r.has_out_line(run.line)) << r.out;
    // Tells "waits for no thread" from "waits for the idle one", no more.
    EXPECT_LT(elapsed, std::chrono::seconds(5)) << run.scenario << "\n" << r.out << r.err;
  }
};

TEST_P(NativeSwitches, PoolLessNativeThreadsLoseNoObjectAndLeaveTheExitPrompt)
{
  for (const NativeSwitchRun &run : {NativeSwitchRun{"native-switches", "native-switch-lost=0"},
                                     NativeSwitchRun{"native-switch-exit", "native-switch-exiting=True"}})
    check(run);
}

// Disposing a plain object's peer ends an app-type object inside the host's
// release; its managed unregistration waits until the host lock is free, so
// threads making peers and a collecting thread never deadlock with it.
TEST_P(Lifetime, DisposingPeersWhileOthersAreMadeAndCollectedDoesNotHang)
{
  ProcessResult r = run_app("dispose-storm");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.has_out_line("dispose-storm-rounds=3000")) << r.out;
}

// Native code keeps an app-type object after its peer was disposed: native
// messages and lookups get one new live peer, never the disposed one.
TEST_P(Lifetime, DisposedPeerIsNeverHandedBackForALiveObject)
{
  ProcessResult r = run_app("disposed-peer");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.has_out_line("message-peer-live=True")) << r.out;
  // The new peer comes from the handle constructor: managed state is not
  // carried over from the disposed one.
  EXPECT_TRUE(r.has_out_line("message-value=0")) << r.out;
  EXPECT_TRUE(r.has_out_line("lookup-peer-live=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("lookup-same-as-message=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("typed-lookup-same=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("word-has-managed-ref=True")) << r.out;
}

// A peer with managed state for an object of a framework class lives on a
// toggle reference: strong while native code holds the object, including
// while a native thread retains and releases it during collections, and
// collectable once only the peer holds it.
TEST_P(Lifetime, ToggleReferenceKeepsAStatefulPeerExactlyWhileNativeCodeHoldsItsObject)
{
  ProcessResult r = run_app("toggle");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.has_out_line("toggle-kept-at-2=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("toggle-kept-during-native-retains=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("toggle-state=42")) << r.out;
  EXPECT_TRUE(r.has_out_line("toggle-collected-at-1=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("toggle-canary-deallocs=1")) << r.out;
}

// Runs `runs` short processes of `scenario`, `parallel` at a time, and
// returns the failed ones' output (a rare fault shows only across many).
std::vector<std::string> run_many(const char *scenario, const char *mode, const char *expected_line, int runs,
                                  int parallel)
{
  return testsupport::run_concurrently(runs, parallel, [&](int) {
    ProcessResult r = run_process({LIFETIME_BUNDLE "/LifetimeApp", "--app-arg", scenario},
                                  {{"MONO_THREADS_SUSPEND", mode}}, kTimeoutSeconds);
    if (r.exit_code == 0 && !r.timed_out && r.has_out_line(expected_line))
      return std::string();
    return "exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) +
           (r.timed_out ? ", timed out" : "") + "\n" + r.out + r.err.substr(0, 4000);
  });
}

// Peers made and disposed for the same objects on several threads while
// others retain, release, end objects and collect: no GC handle freed twice
// (test builds stop at a second free), no object released once too often.
TEST_P(Lifetime, PeerStormsEndCleanlyInHundredsOfRuns)
{
  std::vector<std::string> failures = run_many("peer-storm", GetParam(), "peer-storm-held=True", 150, 6);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 150 runs failed; the first:\n" << failures.front();
}

// Six threads asking at once, 3000 times a process, for the peer of an
// object that has none: one peer each time, and one peer's reference on the
// object (two constructions at once used to leave a second peer alive).
TEST_P(Lifetime, PeersMadeAtOnceForOneObjectAreOnePeer)
{
  std::vector<std::string> failures = run_many("peer-race", GetParam(), "peer-race-wrong=0", 40, 4);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 40 runs failed; the first:\n" << failures.front();
}

// The same storm, its threads background threads still at work when Main
// returns: Mono ends them wherever they are, inside the binding's peer table
// too, and the process must still end with Main's code. Under hybrid
// suspension this Mono's own shut-down fails when background threads are in
// platform invocations: the stock `mono` running a program of plain managed
// code whose background threads call a C function in a loop aborts with
// "Cannot transition thread ... from STATE_BLOCKING with STATE_POLL" (or
// "... with DO_BLOCKING" in mono_coop_mutex_lock) or hangs in about 1.6% of
// runs after a return from Main, and in about 7% after Environment.Exit; the
// launcher fails as often with no host code on those threads' path (sends to
// plain framework objects). The fault is the runtime's; that mode is skipped.
TEST_P(Lifetime, PeerStormsEndedByTheExitEndCleanlyInHundredsOfRuns)
{
  if (std::string(GetParam()) == "hybrid")
    GTEST_SKIP() << "this Mono's shut-down under hybrid suspension fails with background threads in platform "
                    "invocations, under the stock mono too";
  std::vector<std::string> failures = run_many("peer-storm-exit", GetParam(), "peer-storm-exiting=True", 150, 6);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of 150 runs failed; the first:\n" << failures.front();
}

// A peer's finalizer that waits for the peer table's lock, held by a thread
// that is gone, does not hold the end of the program (the runtime gives up
// on its finalizer only after 40 s).
TEST_P(Lifetime, AFinalizerWaitingForALockOfAThreadThatIsGoneDoesNotHoldTheExit)
{
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = run_app("finalizer-lock-exit");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0) << "the exit waited for the finalizer";
  EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
  EXPECT_TRUE(r.has_out_line("finalizer-lock-exiting=True")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(SuspendModes, Lifetime, testing::Values("preemptive", "coop", "hybrid"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(SuspendModes, NativeSwitches, testing::Values("preemptive", "coop", "hybrid"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
