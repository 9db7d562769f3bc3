// Object lifetime with the real collector: a peer of an app type lives
// exactly as long as native code holds its object, comes back with its
// state, and survives a storm of concurrent retains and releases.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

ProcessResult run_app(const char *scenario)
{
  return run_process({LIFETIME_BUNDLE "/LifetimeApp", "--app-arg", scenario});
}

TEST(Lifetime, PeerLivesWhileNativeCodeHoldsItsObjectAndIsFreedAfter)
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

TEST(Lifetime, ConcurrentRetainsAndReleasesLoseNothing)
{
  ProcessResult r = run_app("storm");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.has_out_line("storm-retain-count=1")) << r.out;
  EXPECT_TRUE(r.has_out_line("storm-word-weak=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("storm-same-peer=True")) << r.out;
  EXPECT_TRUE(r.has_out_line("storm-value=7")) << r.out;
}

} // namespace
