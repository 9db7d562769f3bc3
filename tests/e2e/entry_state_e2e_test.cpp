// Native messages into managed methods that arrive inside a managed
// platform invocation, where cooperative and hybrid suspension leave the
// thread GC-safe: the host holds managed objects in native frames for each
// of them (peers, strings, boxed structures, exceptions), so it must run
// them with the thread switched to running, or a collection on another
// thread moves or frees those objects under it. The entry app
// (managed/tests/EntryStateApp.cs) sends such messages from three threads
// while two others allocate and collect, under the exception tests'
// launcher, which takes the exception modes from the environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

using Env = std::map<std::string, std::string>;

// A run takes well under a second; a hang (a world stop waiting for a thread
// blocked in the runtime) fails here.
constexpr int kTimeoutSeconds = 30;

const char *const kSuspendModes[] = {"preemptive", "coop", "hybrid"};

// The exception modes the failing messages cross under: the launcher's own
// (unwind both ways), and conversion each way.
struct ExceptionModes {
  const char *objc;
  const char *managed;
};
const ExceptionModes kExceptionModes[] = {{"1", "4"}, {"2", "2"}, {"1", "2"}};

// A small nursery: minor collections come often, so one falls inside a
// message's native frames in most runs.
ProcessResult run_app(const char *suspend, const ExceptionModes &modes, std::vector<std::string> options = {})
{
  std::vector<std::string> args = {ENTRY_STATE_APP};
  for (const std::string &option : options)
    args.push_back("--app-arg=" + option);
  Env env = {{"MONO_THREADS_SUSPEND", suspend},
             {"OBJC_EXCEPTION_MODE", modes.objc},
             {"MANAGED_EXCEPTION_MODE", modes.managed},
             {"GC_COOP", "0"},
             {"MONO_GC_PARAMS", "nursery-size=256k"}};
  return run_process(args, env, kTimeoutSeconds);
}

bool ran_right(const ProcessResult &r)
{
  return r.exit_code == 0 && !r.timed_out && r.has_out_line("entry-state-wrong=0");
}

std::string describe(const char *suspend, const ExceptionModes &modes, const ProcessResult &r)
{
  return std::string(suspend) + " (exception modes " + modes.objc + "/" + modes.managed + "): exit " +
         std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) + (r.timed_out ? ", timed out" : "") +
         "\n" + r.out.substr(0, 2000) + r.err.substr(0, 3000);
}

class EntryState : public testing::TestWithParam<const char *> {};

// Every message's result and every thrown exception arrive as sent, in each
// pair of exception modes.
TEST_P(EntryState, MessagesFromPlatformInvocationsSurviveCollections)
{
  for (const ExceptionModes &modes : kExceptionModes) {
    ProcessResult r = run_app(GetParam(), modes);
    EXPECT_TRUE(ran_right(r)) << describe(GetParam(), modes, r);
    EXPECT_TRUE(r.has_out_line("entry-state-calls=" + std::to_string(3 * 600 * 8))) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(SuspendModes, EntryState, testing::ValuesIn(kSuspendModes),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// Runs `runs` short processes of the app, six at a time, through every
// suspend mode and pair of exception modes in turn, and checks that each
// ends right.
void expect_every_run_right(int runs, const std::vector<std::string> &options)
{
  std::vector<std::string> failures = testsupport::run_concurrently(runs, 6, [&](int i) {
    const char *suspend = kSuspendModes[i % 3];
    const ExceptionModes &modes = kExceptionModes[(i / 3) % 3];
    ProcessResult r = run_app(suspend, modes, options);
    return ran_right(r) ? std::string() : describe(suspend, modes, r);
  });
  EXPECT_EQ(failures.size(), 0u) << failures.size() << " of " << runs
                                 << " runs failed; the first: " << (failures.empty() ? "" : failures.front());
}

// The fault is a race with another thread's collection.
TEST(EntryStateRepeated, EveryRunEndsRightInHundredsOfRunsUnderEverySuspendMode)
{
  expect_every_run_right(270, {"rounds=150"});
}

// The generated classes' methods called for the first time from three
// threads at once, through the registrar's pre-built shims, whose image the
// first of them opens: a thread handed the image before the runtime had
// loaded its ahead-of-time code faulted inside the runtime (15 to 28 runs
// of 300). The app class's methods get their first calls beforehand: the
// runtime faults on concurrent first calls into the app's own
// ahead-of-time code too, which the host does not set up.
TEST(EntryStateRepeated, FirstCallsFromSeveralThreadsAtOnceEndRightUnderEverySuspendMode)
{
  expect_every_run_right(300, {"rounds=20", "warm=app"});
}

} // namespace
