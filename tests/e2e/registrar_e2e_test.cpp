// The registration map end to end: the launcher registers the generated map
// and the managed runtime decodes it, in a real app bundle.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "process.h"
#include "registrar-generated.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

// Launches the app bundle once and checks what it printed: the tests name the report lines they
// expect and look them up in the captured standard output. The launch result sits in one static
// pointer, filled before the first test and released after the last, and the tests only read it,
// so their order does not matter. A non-zero exit code fails a test before its lines are compared.
// The table counts are taken from the generated map linked into this test, while the other
// expected lines are literals.
class RegistrarApp : public ::testing::Test {
protected:
  // One launch serves every test of the suite.
  static void SetUpTestSuite()
  {
    // REGISTRAR_BUNDLE has to be a string literal, because the path is formed by joining adjacent
    // literals at compile time.
    result_ = std::make_unique<ProcessResult>(run_process({REGISTRAR_BUNDLE "/RegistrarApp"}));
  }
  static void TearDownTestSuite() { result_.reset(); }
  const ProcessResult &r() const { return *result_; }

  void expect_lines(std::initializer_list<const char *> lines) const
  {
    // ASSERT leaves only this helper, which is enough because the callers do nothing after it. A
    // failed launch is thus reported once with its error output, not once for each missing line.
    ASSERT_EQ(r().exit_code, 0) << r().err;
    for (const char *line : lines)
      EXPECT_TRUE(r().has_out_line(line)) << line << "\n" << r().out;
  }

private:
  static std::unique_ptr<ProcessResult> result_;
};

// A static member that is not inline needs this definition outside the class. It starts out null.
std::unique_ptr<ProcessResult> RegistrarApp::result_;

TEST_F(RegistrarApp, RuntimeDecodesTheMapTheLauncherRegistered)
{
  const RegistrationMap &map = __brevane_registration_map;
  // The counts follow the generated header, so regenerating the map needs no edit here, provided
  // the bundle was built with the same map. A map with 12 classes and 2 nested types gives
  // "classes=12 nested=2".
  std::string counts =
      "map usable=1 assemblies=1 classes=" + std::to_string(map.class_map_count) +
      " nested=" + std::to_string(map.nested_type_count) + " tokens=" + std::to_string(map.token_reference_count) +
      " skipped=" + std::to_string(map.skipped_map_count) + " protocols=" + std::to_string(map.protocol_wrapper_count);
  ASSERT_EQ(r().exit_code, 0) << r().err;
  EXPECT_TRUE(r().has_out_line(counts)) << counts << "\n" << r().out;
  EXPECT_EQ(r().err.find("was not generated from"), std::string::npos) << r().err;
}

TEST_F(RegistrarApp, NativeClassesFindTheManagedTypeOfTheirNearestRegisteredClass)
{
  expect_lines({
      "class NSObject=Foundation.NSObject",
      "class NSMutableString=Foundation.NSMutableString",
      "class NSDecimalNumber=Foundation.NSDecimalNumber",
      "class NSKeyedArchiver=Foundation.NSKeyedArchiver",
      "class BrevaneGCSupport=Foundation.NSObject", // a host class: its superclass's type
      "class NSProxy=(null)",                       // another root class
      "instance mutable-string=Foundation.NSMutableString",
      "instance main-bundle=Foundation.NSBundle",
      "instance current-thread=Foundation.NSThread",
  });
}

TEST_F(RegistrarApp, ManagedTypesFindTheirNativeClass)
{
  expect_lines({
      "native NSMutableArray=NSMutableArray", "native NSUuid=NSUUID",
      "native NSArray<NSString>=NSArray", // skipped: served by the NSArray row
      "native NSDictionary<NSString,NSNumber>=NSDictionary",
      "native NSObjectObserver=__BrevaneObjectObserver",                     // generated class
      "native NSCache._NSCacheDelegate=Foundation_NSCache__NSCacheDelegate", // nested generated class
  });
}

TEST_F(RegistrarApp, ProtocolWrappersAreFoundThroughTheHost)
{
  expect_lines({
      "protocol INSCopying=Foundation.NSCopyingWrapper",
      "protocol INSSecureCoding=Foundation.NSSecureCodingWrapper",
      "protocol INSCacheDelegate=Foundation.NSCacheDelegateWrapper",
      "protocol NSString=none",
      "protocol-wrapper INSCoding=Foundation.NSCodingWrapper",
  });
}

TEST_F(RegistrarApp, MethodsAreResolvedByTokenIdAndBadTokenIdsRaise)
{
  // The last three lines expect an exception's type as ordinary output. The app must therefore
  // catch these exceptions and still exit with 0, which expect_lines demands first.
  expect_lines({
      "method ObserveValue=Foundation.NSObjectObserver.ObserveValue",
      "method EntryPointWithName=Foundation.NSThread+NamedThreadEntry.EntryPointWithName",
      "method type=exception System.ArgumentException",
      "method even=exception System.ArgumentException",
      "method out-of-range=exception System.ArgumentOutOfRangeException",
  });
}

TEST_F(RegistrarApp, ManagedTypeNamesOfNativeClasses)
{
  // NSProxy has no managed type in either lookup, but the misses differ: the class lookup prints
  // (null), while this one raises.
  expect_lines({
      "managed-name NSMutableString=Foundation.NSMutableString",
      "managed-name BrevaneGCSupport=Foundation.NSObject",
      "managed-name NSProxy=exception System.ArgumentException",
  });
}

} // namespace
