// The binding's generated bridge classes in a real app bundle: native
// messages with every conversion reach the managed methods, peers are made
// once whoever starts the construction, dealloc unpairs, exceptions and
// conformsToProtocol: take the managed road.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "process.h"
#include "test-support.h"

using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::TempDir;

namespace {

class BridgeClasses : public ::testing::Test {
protected:
  // One launch serves every test of the suite.
  static void SetUpTestSuite()
  {
    result_ = std::make_unique<ProcessResult>(run_process({BRIDGE_CLASSES_BUNDLE "/BridgeClassesApp"}));
  }
  static void TearDownTestSuite() { result_.reset(); }

  void expect_lines(std::initializer_list<const char *> lines) const
  {
    ASSERT_EQ(result_->exit_code, 0) << result_->out << result_->err;
    for (const char *line : lines)
      EXPECT_TRUE(result_->has_out_line(line)) << line << "\n" << result_->out << result_->err;
  }

private:
  static std::unique_ptr<ProcessResult> result_;
};

std::unique_ptr<ProcessResult> BridgeClasses::result_;

TEST_F(BridgeClasses, TheNamedClassesExistFromLaunch)
{
  expect_lines({
      "class __NSObject_Disposer=exists",
      "class __BrevaneActionDispatcher=exists",
      "class __BrevaneObjectObserver=exists",
      "class Foundation_NSCache__NSCacheDelegate=exists",
  });
}

TEST_F(BridgeClasses, ManagedConstructionMakesOnePeerAndRunsTheNativeInitializer)
{
  expect_lines({
      "managed-new constructed=1",
      "managed-new peer-is-self=True",
      "managed-new word-names-self=True",
      "managed-new has-managed-ref=True",
      "model managed-new peer-is-self=True",
  });
}

TEST_F(BridgeClasses, NativeConstructionMakesOnePairedPeerOnFirstContact)
{
  expect_lines({
      "native-new constructed=1",
      "native-new peer=ObjCRuntime.MarshalProbe",
      "native-new peer-again=True",
      "native-new word-names-peer=True",
      "native-new retain-count=2", // the caller's and the peer's
      "native-new has-managed-ref=True",
      "native-new flags=34", // NativeCreated, then HasManagedRef
      "native-new constructed-after-lookups=1",
      "model peer=Foundation.NSCacheDelegate",
      "model word=0", // models are no user types
      "cache-delegate peer=Foundation.NSCache+_NSCacheDelegate",
  });
}

TEST_F(BridgeClasses, ScalarsStructuresAndBindAsValuesCross)
{
  expect_lines({
      "native add=42", "native scale=10", "native negate=1", "native offset=2,-1.5",
      "native grow=1,2,6,8", // 32 bytes: through memory
      "native successor=10 NSNumber", "native increment=42",
      "native shared=12", // a class method
  });
}

TEST_F(BridgeClasses, StringsArraysAndObjectsCross)
{
  expect_lines({
      "native shout=HEY!",
      "native shout-nil=(nil)",
      "native count=3",
      "native count-nil=-1",
      "native join=x+y+z",
      "native count-strings=2",
      "native echo-same=1",
      "native echo-pool-delta=1", // retained, then autoreleased: the pool held it
      "native make-class=GSMutableString",
      "native make-retain-in-pool=2",   // the peer's and the pool's
      "native new-retain-after-pool=2", // [return: Release]: the caller's and the peer's
      "native copying=NSCopyingWrapper",
      "native copying-nil=null",
      "native selector=addInt:toLong:",
      "native class=NSMutableArray",
      "native probe-class=__BrevaneMarshalProbe",
  });
}

TEST_F(BridgeClasses, ByReferenceObjectsAreWrittenBack)
{
  expect_lines({
      "native swap=probe",
      "native swap-again=nil",
      "native swap-null=survived",
      "native produce=1 probe",
  });
}

TEST_F(BridgeClasses, BlocksBecomeDelegatesAndDelegatesBlocks)
{
  expect_lines({
      "native apply=21 calls=1",
      "native apply-nil=-1",
      "native adder=15",
  });
}

TEST_F(BridgeClasses, AMessageFromAForeignThreadAttachesIt)
{
  expect_lines({"native thread-add=3"});
}

TEST_F(BridgeClasses, EveryCallRanTheManagedMethod)
{
  // Every message bridge_caller_run_probe sends to an instance method.
  expect_lines({"probe calls=28"});
}

TEST_F(BridgeClasses, AManagedExceptionReachesTheManagedCallerThroughNativeFrames)
{
  expect_lines({"fail caught=InvalidOperationException boom"});
}

TEST_F(BridgeClasses, AnArrayElementOfTheWrongTypeRaisesWithoutRunningTheMethod)
{
  expect_lines({
      "mistyped caught=Element 1 of the NSArray parameter #1 is a NSNull, not a Foundation.NSString.",
      "mistyped ran-managed=False",
  });
}

TEST_F(BridgeClasses, AConstructorThatRaisesStillPairsThePeer)
{
  expect_lines({
      "failing-ctor caught=construction failed",
      "failing-ctor paired=True",
  });
}

TEST_F(BridgeClasses, AManagedExceptionIsConvertedWhenTheModeSaysSo)
{
  expect_lines({
      "native converted=System.InvalidOperationException converted", "native converted-getter=failing getter",
      "native converted-write-back=kept", // a method that raised writes nothing back
  });
}

TEST_F(BridgeClasses, ConformsToProtocolAsksTheManagedSide)
{
  expect_lines({
      "conforms probe NSObject=True",
      "conforms probe NSCoding=False",
      "conforms app-invert NSCoding=True",         // the CIFilter chain declares it
      "conforms app-invert NSMutableCopying=True", // only the managed type implements it
      "conforms app-invert NSCacheDelegate=False",
  });
}

TEST_F(BridgeClasses, AnAppSubclassOfARootInheritsItsWordAndReferenceCounting)
{
  expect_lines({
      "app-invert word-names-self=True",
      "app-invert retain-release=1", // the peer's reference
  });
}

TEST_F(BridgeClasses, AnAppSubclassOfAModelIsConstructedOnceFromEitherSideAndGetsItsOverrides)
{
  expect_lines({
      "app-delegate managed-new constructed=1",
      "app-delegate managed-new peer-is-self=True",
      "app-delegate native-new constructed=1",
      "app-delegate native-new peer=AppCacheDelegate",
      "app-delegate evicted=NSCache True",
  });
}

TEST_F(BridgeClasses, FiltersDeriveFromTheCIFilterStandIn)
{
  expect_lines({
      "native noir-strength=1",
      "native noir-monochrome=1",
      "native noir-name=CoreImage_CIPhotoEffectNoir", // CIFilter's init ran
      "native noir-is-filter=1",
      "native invert-output-is-self=1",
      "native decoded-name=archived", // CIFilter's initWithCoder: ran with the coder
      "native decoded-output-is-self=1",
      "noir name=CoreImage_CIPhotoEffectNoir",
      "noir is-filter=True",
  });
}

TEST_F(BridgeClasses, InitialisationFromAnArchiveSendsInitWithCoderOnceFromEitherSide)
{
  expect_lines({
      "managed-decoded invert name=archived",
      "managed-decoded invert peer-is-self=True",
      "managed-decoded noir name=archived", // through the generated root's initWithCoder:
      "managed-decoded noir peer-is-self=True",
      "managed-decoded model peer-is-self=True",
      "native-decoded noir name=archived",
      "native-decoded model peer=Foundation.NSCoding",
  });
}

TEST_F(BridgeClasses, TheNamedClassesWork)
{
  expect_lines({
      "drain disposed=True",
      "dispatcher ran=True",
      "observer saw=frame True",
      "cache-delegate evicted=NSCache True",
  });
}

// Constructors, class methods, value-type results, by-reference and out
// parameters, exceptions, private methods and those of internal and nested
// private types: none needs a shim built at run time.
TEST_F(BridgeClasses, GeneratedMethodsRunThroughTheRegistrarsShims)
{
  expect_lines({
      "native first-call-storm sevens=16", // new threads racing on a method's first message
      "prebuilt shims resolved=True",
      "run-time shims of binding methods=none",
  });
}

TEST_F(BridgeClasses, DeallocNotifiesAndUnregisters)
{
  expect_lines({
      "dealloc paired-before=True",
      "dealloc weak-after-native-release=True",
      "dealloc paired-after=False",
      "native watched-dealloc=1", // the object went away with the peer's reference
      "dealloc peer-handle=zero",
  });
}

} // namespace

namespace {

// The peers, handles and reference counts of generated objects under every
// way Mono can stop threads for a collection.
class BridgeClassesSuspendMode : public ::testing::TestWithParam<const char *> {};

TEST_P(BridgeClassesSuspendMode, TheWholeRunPasses)
{
  ProcessResult r = run_process({BRIDGE_CLASSES_BUNDLE "/BridgeClassesApp"}, {{"MONO_THREADS_SUSPEND", GetParam()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char *line :
       {"native-new constructed=1", "managed-new constructed=1", "native echo-pool-delta=1",
        "fail caught=InvalidOperationException boom", "native watched-dealloc=1", "native thread-add=3",
        "native first-call-storm sevens=16", "run-time shims of binding methods=none"})
    EXPECT_TRUE(r.has_out_line(line)) << line << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, BridgeClassesSuspendMode, ::testing::Values("preemptive", "coop", "hybrid"));

// The registrar's shims run from their AOT image, like every assembly of
// the bundle.
TEST(BridgeClassesAot, TheRegistrarsShimsRunFromTheirAotImage)
{
  ProcessResult r =
      run_process({BRIDGE_CLASSES_BUNDLE "/BridgeClassesApp"}, {{"MONO_LOG_LEVEL", "debug"}, {"MONO_LOG_MASK", "aot"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string log = r.out + r.err;
  if (log.find("AOT: image '" BRIDGE_CLASSES_BUNDLE "/Brevane.iOS.dll.so' found.") == std::string::npos)
    GTEST_SKIP() << "the build makes JIT-only bundles (BREVANE_AOT is off)";
  EXPECT_NE(log.find("AOT: image '" BRIDGE_CLASSES_BUNDLE "/Brevane.iOS.Shims.dll.so' found."), std::string::npos)
      << log;
  EXPECT_NE(log.find("FOUND method ObjCRuntime.RegistrarShims:ObjCRuntime.MarshalProbe::Add#"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("unusable"), std::string::npos) << log;
}

// A copy of the bundle whose registrar shims are missing, or are another
// build's (another module, other methods behind the tokens): every generated
// method runs all the same, through shims built at run time.
enum class Shims { Missing, Foreign };

class BridgeClassesShims : public ::testing::TestWithParam<Shims> {};

TEST_P(BridgeClassesShims, GeneratedMethodsFallBackToRunTimeShims)
{
  TempDir dir;
  std::string bundle = dir.path() + "/BridgeClassesApp.app";
  std::string copy = "cp -R '" BRIDGE_CLASSES_BUNDLE "' '" + bundle + "' && rm -f '" + bundle + "'/Brevane.iOS.Shims.*";
  if (GetParam() == Shims::Foreign)
    copy += " && cp '" FOREIGN_SHIMS_DLL "' '" + bundle + "/'";
  ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
  ProcessResult r = run_process({bundle + "/BridgeClassesApp"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char *line :
       {"prebuilt shims resolved=False", "native add=42", "native grow=1,2,6,8", "native shared=12",
        "native-new constructed=1", "fail caught=InvalidOperationException boom", "drain disposed=True",
        "cache-delegate evicted=NSCache True", "native first-call-storm sevens=16"})
    EXPECT_TRUE(r.has_out_line(line)) << line << "\n" << r.out;
  size_t at = r.out.find("run-time shims of binding methods=");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string shims = r.out.substr(at, r.out.find('\n', at) - at);
  for (const char *method : {"ObjCRuntime.MarshalProbe::Add", "ObjCRuntime.MarshalProbe::.ctor",
                             "ObjCRuntime.MarshalProbe::get_Shared", "Foundation.NSObjectDisposer::Drain"})
    EXPECT_NE(shims.find(method), std::string::npos) << method << "\n" << shims;
}

INSTANTIATE_TEST_SUITE_P(Bundles, BridgeClassesShims, ::testing::Values(Shims::Missing, Shims::Foreign),
                         [](const ::testing::TestParamInfo<Shims> &info) {
                           return std::string(info.param == Shims::Missing ? "Missing" : "Foreign");
                         });

} // namespace
