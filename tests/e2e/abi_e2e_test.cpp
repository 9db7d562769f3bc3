// The calling-convention table end to end: native callers compiled at -O2,
// with poisoned stacks and scratch registers, send every shape of the table
// to exported managed methods of a real app bundle; the compiler's own
// implementation of the same methods (the native reference class) must give
// the same answers. Managed code then sends part of the table back through
// the dynamic message-send wrappers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

// The table's cases, as tests/e2e/abi_callers.mm names them.
const char *const cases[] = {
    "argF3:",
    "argUC3:",
    "argI3:",
    "argFI:float:",
    "argCI:",
    "argID:",
    "argFFI:",
    "argI5:a:b:c:d:e:",
    "argS24:tail:",
    "arg7D:d2:d3:d4:d5:d6:d7:point:last:",
    "argR9:b:c:range:d:",
    "argR9Mixed:b:c:pair:d:",
    "argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:",
    "argUnion:float:",
    "argWrap:",
    "argF1:second:third:",
    "argMix:i3:ff:di:",
    "argFX5:tail:",
    "argFXF:",
    "argPII:tail:",
    "resultF1",
    "resultUC3",
    "resultFF",
    "resultFI",
    "resultCI",
    "resultF3",
    "resultI3",
    "resultIFF",
    "resultFFI",
    "resultDD",
    "resultLL",
    "resultID",
    "resultDI",
    "resultWrap",
    "resultUnion",
    "resultS24:",
    "resultS32",
    "resultFX5",
    "resultFXF",
    "resultPII",
};

class AbiTable : public ::testing::Test {
protected:
  static void SetUpTestSuite() { result_ = std::make_unique<ProcessResult>(run_process({ABI_BUNDLE "/AbiApp"})); }
  static void TearDownTestSuite() { result_.reset(); }
  static std::unique_ptr<ProcessResult> result_;

  void expect_every_case(const char *label) const
  {
    ASSERT_EQ(result_->exit_code, 0) << result_->out << result_->err;
    for (const char *name : cases) {
      std::string line = std::string("abi ") + label + " " + name + "=ok";
      EXPECT_TRUE(result_->has_out_line(line.c_str())) << line << "\n" << result_->out;
    }
  }
};

std::unique_ptr<ProcessResult> AbiTable::result_;

TEST_F(AbiTable, TheCompilersOwnMethodsAgreeWithTheTable)
{
  expect_every_case("native");
  expect_every_case("native-syntax");
}

TEST_F(AbiTable, ManagedMethodsReceiveAndReturnEveryShapeAsCompiledCallersPassIt)
{
  expect_every_case("managed");
  expect_every_case("managed-syntax");
  EXPECT_EQ(result_->out.find("received "), std::string::npos) << result_->out;
}

// Managed code sending through the dynamic message-send wrappers to the
// native reference class: stack arguments copied, results in every class.
TEST_F(AbiTable, DynamicWrappersPassStackArgumentsAndResultRegistersThrough)
{
  ASSERT_EQ(result_->exit_code, 0) << result_->out << result_->err;
  for (const char *name : {"argI5:a:b:c:d:e:", "super argI5:a:b:c:d:e:", "arg7D:d2:d3:d4:d5:d6:d7:point:last:",
                           "argMany:l:d:l:d:l:d:l:d:l:d:l:d:l:d:d:d:", "argMix:i3:ff:di:", "resultIFF", "resultDI",
                           "resultF3", "stret resultS32", "super stret resultS24:"}) {
    std::string line = std::string("dyn ") + name + "=ok";
    EXPECT_TRUE(result_->has_out_line(line.c_str())) << line << "\n" << result_->out;
  }
}

// A structure laid out unlike its encoding is refused when its class is
// registered, naming the method (a packed one whose members sit where the
// encoding puts them is in the table above).
TEST_F(AbiTable, RegistrationRefusesAStructureLaidOutUnlikeItsEncoding)
{
  ASSERT_EQ(result_->exit_code, 0) << result_->out << result_->err;
  for (const char *label : {"packed", "packed again"}) {
    std::string line = std::string("register ") + label +
                       "=refused Cannot export AbiPackedTarget.ArgPacked to Objective-C: the parameter 'v' has the "
                       "structure type PackedCL, whose managed size (9 bytes) differs from the size of its "
                       "Objective-C encoding {PackedCL=Cq} (16 bytes).";
    EXPECT_TRUE(result_->has_out_line(line.c_str())) << result_->out;
  }
  EXPECT_TRUE(result_->has_out_line(
      "register sized=refused Cannot export AbiSizedTarget.ResultSized to Objective-C: the result has the structure "
      "type Sized, whose managed size (16 bytes) differs from the size of its Objective-C encoding {Sized=i} (4 "
      "bytes)."))
      << result_->out;
}

} // namespace
