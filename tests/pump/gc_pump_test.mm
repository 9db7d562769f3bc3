// The collection pump under an allocating workload: its full collections
// per second, in each of Mono's thread-suspend modes. Every nursery
// collection signals the pump's thread; the pump must still collect only
// once per interval. And its stop when the runtime shuts down.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include <mono/jit/jit.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/object.h>

#include "object-lifetime.h"
#include "runtime.h"

namespace {

const double kSeconds = 3.0;

// In a child: three seconds of allocation with the pump running; prints the
// figures and exits 0 when the pump kept to its interval.
void measure(const char *mode)
{
  setenv("MONO_THREADS_SUSPEND", mode, 1);
  MonoDomain *domain = mono_jit_init_version("gc-pump-test", "v4.0.30319");
  int max = mono_gc_max_generation();
  brevane_gc_pump = true;
  brevane_start_gc_pump();

  int full_before = mono_gc_collection_count(max);
  int minor_before = mono_gc_collection_count(0);
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(kSeconds);
  while (std::chrono::steady_clock::now() < end)
    for (int i = 0; i < 1000; i++)
      mono_string_new(domain, "a short-lived string, one of very many made here");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int full = mono_gc_collection_count(max) - full_before;
  int minor = mono_gc_collection_count(0) - minor_before;
  fprintf(stderr, "pump (%s): %d full collections in %.1f s (%.2f per second) beside %d nursery collections\n", mode,
          full, seconds, full / seconds, minor);
  // One at the start and one per second; a pump that collects after every
  // interruption makes one per nursery collection.
  bool kept_interval = full <= static_cast<int>(seconds) + 2;
  bool workload_ran = minor >= 10;
  _exit(kept_interval && workload_ran ? 0 : 1);
}

class GcPumpTest : public ::testing::TestWithParam<const char *> {};

TEST_P(GcPumpTest, CollectsOncePerIntervalUnderAllocation)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(measure(GetParam()), ::testing::ExitedWithCode(0), "full collections");
}

// In a child: the runtime shuts down with the pump running and nobody
// stopping it; the shut-down stops it before it frees anything, so the
// collection due after the first interval never reaches a runtime that is
// gone (it would crash).
void shut_down_with_the_pump_running(const char *mode)
{
  setenv("MONO_THREADS_SUSPEND", mode, 1);
  MonoDomain *domain = mono_jit_init_version("gc-pump-test", "v4.0.30319");
  brevane_gc_pump = true;
  brevane_start_gc_pump();
  usleep(500000);
  mono_jit_cleanup(domain);
  fprintf(stderr, "runtime shut down\n");
  usleep(1500000);
  _exit(0);
}

TEST_P(GcPumpTest, StopsWhenTheRuntimeShutsDown)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shut_down_with_the_pump_running(GetParam()), ::testing::ExitedWithCode(0), "runtime shut down");
}

INSTANTIATE_TEST_SUITE_P(SuspendModes, GcPumpTest, ::testing::Values("preemptive", "coop", "hybrid"));

} // namespace
