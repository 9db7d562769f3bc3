// The typed message-send wrappers end to end: the managed test app
// (managed/tests/TypedWrappersApp.cs) calls them through their generated
// declarations on the native test class, under the test launcher
// (typed_wrappers_host.mm).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

ProcessResult run_app(const char *scenario, const std::map<std::string, std::string> &env = {})
{
  return run_process({TYPED_WRAPPERS_APP, std::string("--app-arg=") + scenario}, env);
}

size_t count(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    n++;
  return n;
}

// One wrapper per token, role and variant, plus every hand-written one.
TEST(TypedWrappers, EveryTokenAndVariantConvertsBothWays)
{
  ProcessResult r = run_app("table");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.out, " FAILED: "), 0u) << r.out;
  EXPECT_GT(count(r.out, " ok\n"), 150u) << r.out;
  EXPECT_TRUE(r.out.find("failed 0\n") != std::string::npos) << r.out;
}

// The edge cases the table holds, by name.
TEST(TypedWrappers, TheEdgeCasesAreAmongTheCases)
{
  ProcessResult r = run_app("table");
  for (const char *name :
       {"brevane_simd__IntPtr_objc_msgSend_IntPtr_ref_MPSImageHistogramInfo", // ref write-back
        "brevane_IntPtr_objc_msgSend_IntPtr_ref_IntPtr", "brevane_simd__Matrix3_objc_msgSend",
        "brevane_simd__Matrix3_objc_msgSend_stret",                                              // nine floats
        "brevane_simd__NMatrix3_objc_msgSend", "brevane_simd__NMatrix3_objc_msgSendSuper_stret", // twelve
        "brevane_vector_float3__Vector4_objc_msgSend",                                           // fourth element 0
        "brevane_vector_float3__void_objc_msgSend_Vector4",
        "brevane_simd__bool_objc_msgSend_Vector2i_Int64_float_IntPtr_IntPtr_IntPtr", // bool with other bits set
        "brevane_simd__MPSImageHistogramInfo_objc_msgSend_stret", "brevane_float_objc_msgSend",
        "brevane_nfloat_objc_msgSendSuper", "tessarine_IntPtr_objc_msgSend_IntPtr",
        "tessarine_IntPtr_objc_msgSendSuper_IntPtr"})
    EXPECT_TRUE(r.has_out_line(std::string("case ") + name + " ok")) << name << "\n" << r.out;
  // brevane_simd__Vector3_objc_msgSend_Vector3 on a method that returns its argument.
  EXPECT_TRUE(r.has_out_line("same three floats: True")) << r.out;
}

// A catching wrapper hands the NSException to the exception marshalling,
// which (mode Default) converts it for the wrappers that ask for conversion
// and lets it unwind for the float ones; it arrives as a managed exception.
TEST(TypedWrappers, ACatchingWrapperDeliversAManagedException)
{
  ProcessResult r = run_app("catching", {{"LOG_LEVEL", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string caught =
      ": managed caught ObjCRuntime.ObjCException reason=raised by raise: event=ConvertToManagedException";
  for (const char *what : {"IntPtr", "IntPtr super", "tessarine", "simd"})
    EXPECT_TRUE(r.has_out_line(what + caught)) << what << "\n" << r.out;
  EXPECT_TRUE(
      r.has_out_line("float: managed caught ObjCRuntime.ObjCException reason=raised by raiseFloat event=Default"))
      << r.out;
  EXPECT_TRUE(r.has_out_line("done")) << r.out;
  // Only the float wrapper's unwinding reaches the uncaught handler.
  EXPECT_EQ(count(r.err, "Received unhandled ObjectiveC exception"), 1u) << r.err;
}

// A non-catching wrapper leaves the NSException alone: no marshalling event,
// and it reaches the uncaught-exception handler (which hands it to managed
// code).
TEST(TypedWrappers, ANonCatchingWrapperDoesNotCatch)
{
  ProcessResult r = run_app("non-catching", {{"LOG_LEVEL", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(
      r.has_out_line("simd: managed caught ObjCRuntime.ObjCException reason=raised by raiseVector3: event=none"))
      << r.out;
  EXPECT_EQ(count(r.err, "Received unhandled ObjectiveC exception: TypedWrapperTest raised by raiseVector3:"), 1u)
      << r.err;
}

TEST(TypedWrappers, VisionWithoutTheFrameworkReportsAndRetries)
{
  ProcessResult r = run_app("vision");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count(r.out, "normalized (0, 0) error=Could not open Vision Framework\n"), 2u) << r.out;
  EXPECT_EQ(count(r.out, "image (0, 0) error=Could not open Vision Framework\n"), 2u) << r.out;
}

} // namespace
