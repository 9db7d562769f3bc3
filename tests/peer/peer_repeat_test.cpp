// The exit and lifetime programs run hundreds of times, several at a time,
// so that a failure of one run in a few hundred shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peer-support.h"

using namespace peer;

namespace {

// ---- Many runs, several at a time ----

struct Launch {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string expected; // as `describe` puts it
};

// Runs every run, `parallel` at a time; returns the descriptions of those
// that did not end as expected.
std::vector<std::string> run_all(const std::vector<Launch> &runs, unsigned parallel)
{
  return testsupport::run_concurrently(static_cast<int>(runs.size()), static_cast<int>(parallel), [&](int i) {
    const Launch &run = runs[i];
    ProcessResult r = run_process(run.argv, run.env, kTimeoutSeconds);
    std::string got = describe(r);
    if (got == run.expected)
      return std::string();
    std::string mode = run.env.count("MONO_THREADS_SUSPEND") ? run.env.at("MONO_THREADS_SUSPEND") : "";
    return run.argv[0] + " (" + mode + "): " + got + ", expected " + run.expected + "\n" + r.err.substr(0, 2000);
  });
}

// As many at a time as CTest reserves processors for each test here
// (PEER_REPEAT_PARALLEL), never more than the machine has.
unsigned parallelism(void)
{
  return std::max(1u, std::min(static_cast<unsigned>(PEER_REPEAT_PARALLEL), std::thread::hardware_concurrency()));
}

// Each run alternates the bundle and the suspend mode.
std::vector<Launch> repeated(const std::string &name, int count)
{
  const Program &p = program(name);
  std::vector<Launch> runs;
  for (int i = 0; i < count; i++) {
    const char *bundle = i % 2 == 0 ? PEER_AOT_BUNDLE : PEER_JIT_BUNDLE;
    runs.push_back({{std::string(bundle) + "/" + name}, mode_env(kModes[i % 3]), "exit " + std::to_string(p.code)});
  }
  return runs;
}

struct Repeat {
  const char *name;
  int count;
};

void PrintTo(const Repeat &r, std::ostream *os)
{
  *os << r.name << " " << r.count << " times";
}

class PeerRepeated : public testing::TestWithParam<Repeat> {};

TEST_P(PeerRepeated, EveryRunEndsWithTheProgramsCode)
{
  std::vector<std::string> failures = run_all(repeated(GetParam().name, GetParam().count), parallelism());
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << GetParam().count << " runs failed; the first:\n"
                                << (failures.empty() ? "" : failures[0]);
}

// The return from Main raced the pump's start (a crash about one run in
// 300), so it runs most.
INSTANTIATE_TEST_SUITE_P(Exits, PeerRepeated,
                         testing::Values(Repeat{"return-from-main", 600}, Repeat{"exit-main", 200},
                                         Repeat{"exit-threadpool", 200}, Repeat{"exit-while-threads-run", 100},
                                         Repeat{"exit-during-gc", 40}, Repeat{"exit-from-finalizer", 200},
                                         Repeat{"threads-background-at-return", 200},
                                         Repeat{"exit-after-main-returned", 120},
                                         Repeat{"exit-while-pump-collects", 60},
                                         Repeat{"return-while-pump-collects", 60}),
                         [](const testing::TestParamInfo<Repeat> &info) { return test_name(info.param.name); });

// The object-lifetime scenarios: peers made, retained, released, disposed
// and collected on many threads, then the process ends (native-switch-exit:
// with native threads the runtime never attached still switching handles,
// ending or idle under the exit).
class LifetimeRepeated : public testing::TestWithParam<Repeat> {};

TEST_P(LifetimeRepeated, EveryRunEndsCleanly)
{
  std::vector<Launch> runs;
  for (int i = 0; i < GetParam().count; i++)
    runs.push_back({{LIFETIME_BUNDLE "/LifetimeApp", "--app-arg", GetParam().name}, mode_env(kModes[i % 3]), "exit 0"});
  std::vector<std::string> failures = run_all(runs, parallelism());
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << GetParam().count << " runs failed; the first:\n"
                                << (failures.empty() ? "" : failures[0]);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LifetimeRepeated,
                         testing::Values(Repeat{"dispose-storm", 300}, Repeat{"storm", 150}, Repeat{"toggle", 200},
                                         Repeat{"lifetime", 200}, Repeat{"disposed-peer", 200},
                                         Repeat{"native-switch-exit", 300}),
                         [](const testing::TestParamInfo<Repeat> &info) { return test_name(info.param.name); });

} // namespace
