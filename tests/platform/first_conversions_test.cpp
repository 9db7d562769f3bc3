// The first string conversions of a process on several threads: Foundation
// sets up its autoreleased buffers on first use without a lock, so the
// platform layer makes that first use before any other thread runs. The
// program (first_conversions_host.mm) widens the set-up's window so that,
// without that, every run has threads calling into the half-made set-up.
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

TEST(FirstConversions, ThreadsThatComeWhileAnotherSetsUpTheBuffersGetTheirBytes)
{
  for (int run = 0; run < 5; run++) {
    testsupport::ProcessResult r = testsupport::run_process({FIRST_CONVERSIONS_HOST}, {}, 60);
    ASSERT_EQ(r.exit_code, 0) << "run " << run << ": signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_TRUE(r.has_out_line("converted 8")) << r.out << r.err;
  }
}

} // namespace
