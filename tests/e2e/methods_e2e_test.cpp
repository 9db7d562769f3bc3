// Exported managed methods in a real app bundle: the methods and type
// encodings the runtime registers for an app class, the entry point kind it
// picks for each result type, and what the managed lookups behind the
// dynamic entry points answer through the host's entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

// One launch of the app in `Mode` serves every test of a suite.
template <const char *Mode> class MethodsRun : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    result_ = std::make_unique<ProcessResult>(run_process({METHODS_BUNDLE "/MethodsApp", "--app-arg", Mode}));
  }
  static void TearDownTestSuite() { result_.reset(); }

  void expect_lines(std::initializer_list<const char *> lines) const
  {
    ASSERT_EQ(result_->exit_code, 0) << result_->out << result_->err;
    for (const char *line : lines)
      EXPECT_TRUE(result_->has_out_line(line)) << line << "\n" << result_->out;
  }

private:
  static std::unique_ptr<ProcessResult> result_;
};

template <const char *Mode> std::unique_ptr<ProcessResult> MethodsRun<Mode>::result_;

constexpr char self_check[] = "self-check";
constexpr char messages[] = "messages";
// Real native messages into the host's entry points: arguments arrive by
// the calling convention, results come back in their registers, and the
// managed method's exception reaches the managed caller.
using MethodsThroughMessages = MethodsRun<messages>;
using MethodsSelfCheck = MethodsRun<self_check>;

TEST_F(MethodsSelfCheck, InstanceMethodsCarryTheEncodingsOfTheirSignatures)
{
  expect_lines({
      "method instance add: i24@0:8i16",
      "method instance big: q24@0:8q16",
      "method instance scale:by: d32@0:8d16d24",
      "method instance half: f24@0:8f16",
      "method instance isPositive: C24@0:8i16", // BOOL is C on this runtime
      "method instance greet: @24@0:8@16",
      "method instance echo: @24@0:8@16",
      "method instance makeLabel: C24@0:8^@16",
      "method instance copyLabel @16@0:8",
      "method instance offset:by: {PointD=dd}40@0:8{PointD=dd}16d32",
      "method instance quadFrom: {Quad=dddd}24@0:8d16",
      "method instance nameOfSelector: @24@0:8:16",
      "method instance nameOfClass: @24@0:8#16",
      "method instance fail v16@0:8",
      // Bound values cross as objects.
      "method instance scaled: @24@0:8@16",
      "method instance sumOf: i24@0:8@16",
      "method instance opposite: @24@0:8@16",
      // A block arrives as an object and leaves as a pointer.
      "method instance each:count: i32@0:8@16i24",
      "method instance multiplier: ^v24@0:8i16",
  });
}

TEST_F(MethodsSelfCheck, PropertiesConstructorsAndClassMethods)
{
  expect_lines({
      "method instance total i16@0:8",
      "method instance setTotal: v24@0:8i16",
      "method instance init @16@0:8",
      "method instance initWithStart: @24@0:8i16",
      "method class version i16@0:8",
      "method class ratio d16@0:8",
      "method class counterWithTotal: @24@0:8i16",
      // The reference-counting and GC-handle methods every app class has.
      "method instance retain @@:",
      "method instance release v@:",
  });
}

TEST_F(MethodsSelfCheck, EntryPointKindFollowsTheResultType)
{
  expect_lines({
      "kind add:=Normal",
      "kind isPositive:=Normal",
      "kind greet:=Normal",
      "kind offset:by:=Normal", // 16 bytes come back in registers
      "kind scale:by:=FpretDouble",
      "kind half:=FpretSingle",
      "kind big:=LongRet",
      "kind scaled:=Normal", // an NSNumber, not a double
      "kind quadFrom:=Stret",
      "kind version=Static",
      "kind ratio=StaticFpretDouble",
      "kind initWithStart:=Constructor",
      "kind init=Constructor",
  });
}

TEST_F(MethodsSelfCheck, LookupsFillTheMethodDescriptionAndFindTheReceiver)
{
  expect_lines({
      "lookup add:=Counter.Add flags=0x0 this-matches=True",
      "lookup total=Counter.get_Total flags=0x0 this-matches=True",
      "lookup setTotal:=Counter.set_Total flags=0x0 this-matches=True",
      "lookup copyLabel=Counter.CopyLabel flags=0x400 this-matches=True", // [return: Release]
      "lookup version=Counter.Version flags=0x0",
      "lookup initWithStart:=Counter..ctor(1) flags=0x0",
      "lookup init=Counter..ctor(0) flags=0x0",
      "lookup missing=exception System.EntryPointNotFoundException",
      "lookup fresh-receiver=Counter handle-matches=True paired=True",
  });
}

TEST_F(MethodsSelfCheck, ParameterQuestionsClassesSelectorsAndDispose)
{
  expect_lines({
      "param makeLabel: 0=out=True transient=False",
      "param describe: 0=out=False transient=True",
      "param add: 5=exception System.ArgumentOutOfRangeException",
      "get-class=Counter handle-matches=True",
      "get-selector=add:",
      "dispose=handle-zero=True",
  });
}

TEST_F(MethodsThroughMessages, ScalarsAndFloatingPointResults)
{
  expect_lines({"add=5,7", "same-peer=True", "scale=6", "half=2.5", "is-positive=True,False", "big=7000000000"});
}

TEST_F(MethodsThroughMessages, ObjectsStringsAndOutParameters)
{
  expect_lines({"greet=hello native", "greet-nil=hello ", "echo=True", "describe=NSNumber", "out-label=True,label-40",
                "copy-label=copy-40", "selector-arg=add:", "class-arg=Counter"});
}

TEST_F(MethodsThroughMessages, StructuresInRegistersAndThroughMemory)
{
  expect_lines({"offset=1.5,2.5", "quad=1.5,3,4.5,6"});
}

TEST_F(MethodsThroughMessages, PropertiesClassMethodsAndConstructors)
{
  expect_lines({"total=7", "set-total=40", "static-version=3", "static-ratio=0.25", "static-create=12", "native-init=0",
                "native-init-with-start=10,11"});
}

TEST_F(MethodsThroughMessages, BoundValuesGoThroughTheConverters)
{
  expect_lines({"bindas-scaled=2.5", "bindas-scaled-nil=True", "bindas-sum=321", "bindas-opposite=BVShadeDark",
                "bindas-unknown-shade=exception System.NotSupportedException: The native string 'BVShadeGrey' stands "
                "for no value of the enum Shade."});
}

TEST_F(MethodsThroughMessages, NativeBlocksBecomeDelegatesAndDelegatesBecomeBlocks)
{
  expect_lines({"block-arg=14", "block-arg-nil=-1", "block-result=42"});
}

TEST_F(MethodsThroughMessages, ManagedExceptionReachesTheManagedCaller)
{
  expect_lines({"fail=exception System.InvalidOperationException: managed failure"});
}

TEST_F(MethodsThroughMessages, CallCleanUpRunsWhenTheManagedMethodThrows)
{
  expect_lines({"fail-transient=managed failure with a transient argument disposed=True"});
}

} // namespace
