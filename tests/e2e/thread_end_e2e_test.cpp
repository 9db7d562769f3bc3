// Thread end by every route, with the real launcher: what a thread
// autoreleased without a pool of its own is released when the thread ends,
// once and without Foundation's "autorelease called without pool" warning,
// and the process ends with Main's code. Every case runs under each of
// Mono's thread-suspend modes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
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

} // namespace
