// Exceptions across the native/managed boundary, end to end: the exception
// app (managed/tests/ExceptionApp.cs) under the test launcher
// (exception_host.mm), one process per case, with real managed exceptions
// and real NSExceptions crossing through the message-send wrappers, a
// function-pointer call and a method invocation from native code.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

using Env = std::map<std::string, std::string>;

struct Case {
  const char *name;
  const char *scenario;
  std::vector<std::string> options; // the app's key=value options
  Env env;                          // on top of the launcher's defaults: modes 1 and 4
  bool aborts;
  std::vector<std::string> out_lines; // printed, in this order
  std::vector<std::string> err_texts; // on stderr; "{raised}" stands for the
                                      // description of the NSException raised
  std::vector<std::string> absent;    // neither on stdout nor on stderr
  int chain_texts = -1;               // how many chain texts stderr holds, when checked
};

void PrintTo(const Case &c, std::ostream *os)
{
  *os << c.name;
}

// `timeout_seconds` above 0 kills a run still going then.
ProcessResult run_app(const char *scenario, const std::vector<std::string> &options, const Env &env,
                      int timeout_seconds = 0)
{
  std::vector<std::string> args = {EXCEPTION_APP, std::string("--app-arg=") + scenario};
  for (const std::string &option : options)
    args.push_back("--app-arg=" + option);
  Env full = {{"OBJC_EXCEPTION_MODE", "1"},
              {"MANAGED_EXCEPTION_MODE", "4"},
              {"GC_COOP", "0"},
              {"LOG_LEVEL", "0"},
              {"UNHANDLED_HOOK", "0"}};
  for (const auto &kv : env)
    full[kv.first] = kv.second;
  return run_process(args, full, timeout_seconds);
}

size_t count(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    n++;
  return n;
}

// The description the native raise printed ("native raise <description>").
std::string raised_description(const std::string &out)
{
  static const std::string prefix = "native raise ";
  size_t at = ("\n" + out).find("\n" + prefix);
  if (at == std::string::npos)
    return "(nothing raised)";
  size_t end = out.find('\n', at);
  return out.substr(at + prefix.size(), end - at - prefix.size());
}

class Crossing : public testing::TestWithParam<Case> {};

TEST_P(Crossing, EndsAsTheModeSays)
{
  const Case &c = GetParam();
  ProcessResult r = run_app(c.scenario, c.options, c.env);
  if (c.aborts) {
    EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
  } else {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has_out_line("done")) << r.out;
  }

  std::string out = "\n" + r.out;
  size_t at = 0;
  for (const std::string &line : c.out_lines) {
    size_t found = out.find("\n" + line + "\n", at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.out << r.err;
    if (found != std::string::npos)
      at = found + line.size();
  }
  std::string raised = raised_description(r.out);
  for (std::string text : c.err_texts) {
    size_t placeholder = text.find("{raised}");
    if (placeholder != std::string::npos)
      text.replace(placeholder, 8, raised);
    EXPECT_NE(r.err.find(text), std::string::npos) << "missing on stderr: " << text << "\n" << r.err;
  }
  if (c.chain_texts >= 0)
    EXPECT_EQ(count(r.err, "Unhandled managed exception:\n"), static_cast<size_t>(c.chain_texts)) << r.err;
  for (const std::string &text : c.absent) {
    EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.err.find(text), std::string::npos) << text << "\n" << r.err;
  }
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
  return info.param.name;
}

// Lines of a managed exception that arrived at its managed caller as itself,
// with the trace of where it was first thrown.
const std::vector<std::string> managed_arrived = {
    "managed caught System.InvalidOperationException: managed through native", "same=True", "trace has thrower=True"};
const std::vector<std::string> converted_arrived = {
    "native caught System.InvalidOperationException: managed converted managed-handle=1 raised-here=0",
    "managed caught System.InvalidOperationException: managed converted", "same=True", "trace has thrower=True"};
const std::vector<std::string> objc_arrived = {
    "managed caught ObjCRuntime.ObjCException name=TestException reason=objc through managed", "same-native=True"};

const std::string chain_abort = "Brevane.iOS: Aborting due to:\nUnhandled managed exception:\nmanaged through native "
                                "(System.InvalidOperationException)\n  at ExceptionApp.ThrowManaged";
const std::string objc_abort = "Brevane.iOS: Aborting due to unhandled Objective-C exception:\n{raised}\n";
const std::string coop_native = "Brevane.iOS: Cannot unwind native frames for managed exceptions when the GC is in "
                                "cooperative mode.\n";
const std::string coop_managed = "Brevane.iOS: Cannot unwind managed frames for Objective-C exceptions when the GC "
                                 "is in cooperative mode.\n";

// A managed exception leaves managed code through a function pointer that
// native code called (Mono hands it to the host there); the managed caller
// beyond the native frame has a catch.
INSTANTIATE_TEST_SUITE_P(
    ManagedThroughFunctionPointer, Crossing,
    testing::Values(
        Case{"DefaultUnwinds",
             "managed-through-native",
             {},
             {{"MANAGED_EXCEPTION_MODE", "0"}},
             false,
             managed_arrived,
             {},
             {"native call returned"}},
        Case{"UnwindNativeFrames",
             "managed-through-native",
             {},
             {{"MANAGED_EXCEPTION_MODE", "1"}},
             false,
             managed_arrived,
             {},
             {"native call returned"}},
        Case{"DisableUnwinds",
             "managed-through-native",
             {},
             {{"MANAGED_EXCEPTION_MODE", "4"}},
             false,
             managed_arrived,
             {},
             {"native call returned", "Did not get a rethrow exception"}},
        // No native frame can catch an NSException thrown from inside Mono's
        // throw: it comes back through the uncaught handler as the managed
        // exception it was made from, which goes on to the managed caller.
        Case{"ConvertedButUncaughtReachesTheManagedCaller",
             "managed-through-native",
             {},
             {{"MANAGED_EXCEPTION_MODE", "2"}},
             false,
             managed_arrived,
             {},
             {"Aborting", "native call returned"}},
        Case{"Abort",
             "managed-through-native",
             {},
             {{"MANAGED_EXCEPTION_MODE", "3"}},
             true,
             {},
             {chain_abort},
             {"managed caught"},
             1},
        Case{"OutOfRangeAborts",
             "managed-through-native",
             {},
             {{"MANAGED_EXCEPTION_MODE", "5"}},
             true,
             {},
             {chain_abort},
             {"managed caught"},
             1},
        Case{"CoopUnwindAborts",
             "managed-through-native",
             {},
             {{"GC_COOP", "1"}, {"MANAGED_EXCEPTION_MODE", "1"}},
             true,
             {},
             {coop_native},
             {"managed caught"}},
        Case{"CoopDisableAborts",
             "managed-through-native",
             {},
             {{"GC_COOP", "1"}, {"MANAGED_EXCEPTION_MODE", "4"}},
             true,
             {},
             {coop_native},
             {"managed caught"}},
        Case{"EventChoosesTheMode",
             "managed-through-native",
             {"managed-event=3"},
             {{"MANAGED_EXCEPTION_MODE", "1"}},
             true,
             {"managed event mode=UnwindNativeFrames exception=System.InvalidOperationException"},
             {chain_abort},
             {"managed caught"}},
        Case{"EventFailureIsLoggedAndIgnored",
             "managed-through-native",
             {"managed-event=throw"},
             {{"MANAGED_EXCEPTION_MODE", "3"}},
             false,
             managed_arrived,
             {"Brevane.iOS: Got an exception while executing the MarshalManagedCException event (this exception will "
              "be ignored):\n",
              "Unhandled managed exception:\nmanaged event failure (System.ApplicationException)\n"},
             {"Aborting"}},
        Case{"MissingRethrowRaisesTheOriginal",
             "managed-through-native",
             {"inject=rethrow-delivers-nothing"},
             {{"MANAGED_EXCEPTION_MODE", "1"}},
             false,
             {"managed caught System.InvalidOperationException: managed through native", "same=True",
              "trace has thrower=False"},
             {"Brevane.iOS: Did not get a rethrow exception, will throw the original exception. The original stack "
              "trace will be lost.\n"},
             {}}),
    case_name);

// A managed exception leaves an exported method that a native message ran
// through the dynamic method engine, after a message that kept the engine's
// answer for the class and selector: the kept path ends as the mode says,
// and the next message runs again.
std::vector<Case> through_message(const char *scenario, const std::vector<std::string> &after_first)
{
  auto message_lines = [&](std::vector<std::string> middle, bool after = true) {
    middle.insert(middle.begin(), after_first.begin(), after_first.end());
    middle.insert(middle.begin(), "first=7");
    if (after)
      middle.push_back("after=7");
    return middle;
  };
  return {Case{"DefaultUnwinds",
               scenario,
               {},
               {{"MANAGED_EXCEPTION_MODE", "0"}},
               false,
               message_lines(managed_arrived),
               {},
               {"no exception"}},
          Case{"UnwindNativeFrames",
               scenario,
               {},
               {{"MANAGED_EXCEPTION_MODE", "1"}},
               false,
               message_lines(managed_arrived),
               {},
               {"no exception"}},
          Case{"ConvertedButUncaughtReachesTheManagedCaller",
               scenario,
               {},
               {{"MANAGED_EXCEPTION_MODE", "2"}},
               false,
               message_lines(managed_arrived),
               {},
               {"Aborting", "no exception"}},
          Case{"Abort",
               scenario,
               {},
               {{"MANAGED_EXCEPTION_MODE", "3"}},
               true,
               message_lines({}, false),
               {chain_abort},
               {"managed caught", "after=7"},
               1},
          Case{"DisableUnwinds",
               scenario,
               {},
               {{"MANAGED_EXCEPTION_MODE", "4"}},
               false,
               message_lines(managed_arrived),
               {},
               {"no exception", "Did not get a rethrow exception"}},
          Case{"CoopUnwindAborts",
               scenario,
               {},
               {{"GC_COOP", "1"}, {"MANAGED_EXCEPTION_MODE", "1"}},
               true,
               message_lines({}, false),
               {coop_native},
               {"managed caught", "after=7"}},
          Case{"CoopConvertAborts",
               scenario,
               {},
               {{"GC_COOP", "1"}, {"MANAGED_EXCEPTION_MODE", "2"}},
               true,
               message_lines({}, false),
               {coop_managed},
               {"managed caught", "after=7"}},
          Case{"CoopAbort",
               scenario,
               {},
               {{"GC_COOP", "1"}, {"MANAGED_EXCEPTION_MODE", "3"}},
               true,
               message_lines({}, false),
               {chain_abort},
               {"managed caught", "after=7"},
               1},
          Case{"CoopDisableAborts",
               scenario,
               {},
               {{"GC_COOP", "1"}, {"MANAGED_EXCEPTION_MODE", "4"}},
               true,
               message_lines({}, false),
               {coop_native},
               {"managed caught", "after=7"}}};
}

INSTANTIATE_TEST_SUITE_P(ManagedThroughMessage, Crossing,
                         testing::ValuesIn(through_message("managed-through-message", {})), case_name);

// The same through a method of a generated class, which runs through the
// catching shim the registrar made for it.
INSTANTIATE_TEST_SUITE_P(ManagedThroughGenerated, Crossing,
                         testing::ValuesIn(through_message("managed-through-generated", {"run-time shim=False"})),
                         case_name);

// A managed exception that a method invoked from native code threw reaches
// the host in a native frame (as from the method trampolines); a native
// caller catches what comes out and passes it on to the managed caller.
INSTANTIATE_TEST_SUITE_P(
    ManagedFromInvokedMethod, Crossing,
    testing::Values(
        // managed -> native -> managed: the very same managed exception.
        Case{"ConvertRoundTrip",
             "managed-converted",
             {},
             {{"MANAGED_EXCEPTION_MODE", "2"}, {"OBJC_EXCEPTION_MODE", "2"}},
             false,
             converted_arrived,
             {},
             {}},
        Case{"CoopDefaultConverts",
             "managed-converted",
             {},
             {{"GC_COOP", "1"}, {"MANAGED_EXCEPTION_MODE", "0"}, {"OBJC_EXCEPTION_MODE", "0"}},
             false,
             converted_arrived,
             {},
             {}},
        // Mono's raise discards the native frames: their handlers never run.
        Case{"UnwindSkipsNativeHandlers",
             "managed-converted",
             {},
             {{"MANAGED_EXCEPTION_MODE", "1"}},
             false,
             {"managed caught System.InvalidOperationException: managed converted", "same=True",
              "trace has thrower=True"},
             {},
             {"native caught", "native invoke returned"}},
        Case{"CoopUnwindAborts",
             "managed-converted",
             {},
             {{"GC_COOP", "1"}, {"MANAGED_EXCEPTION_MODE", "1"}},
             true,
             {},
             {coop_native},
             {"native caught"}},
        Case{"UnwrapFailureIsLoggedAndIgnored",
             "managed-converted",
             {"inject=unwrap-throws"},
             {{"MANAGED_EXCEPTION_MODE", "2"}, {"OBJC_EXCEPTION_MODE", "2"}},
             false,
             converted_arrived,
             {"Brevane.iOS: Got an exception while unwrapping a managed NSException wrapper (this exception will be "
              "ignored):\n",
              "Unhandled managed exception:\ninjected failure in unwrap (System.Exception)\n(null)\n"},
             {}},
        Case{"TypeNameFailureGivesUnknown",
             "managed-converted",
             {"inject=type-name-throws"},
             {{"MANAGED_EXCEPTION_MODE", "2"}, {"OBJC_EXCEPTION_MODE", "2"}},
             false,
             {"native caught Unknown: managed converted managed-handle=1 raised-here=0", "same=True"},
             {"Brevane.iOS: Got an exception when trying to get the typename for an exception (this exception will be "
              "ignored):\n",
              "Unhandled managed exception:\ninjected failure in type name (System.Exception)\n(null)\n"},
             {}},
        // Converted, caught natively, thrown on: the unwinding Objective-C mode
        // cannot cross the managed frames, the uncaught handler gives back
        // the managed exception, which is not converted a second time but
        // goes on to the managed caller.
        Case{"ConvertedAgainAfterUncaughtReachesTheManagedCaller",
             "managed-converted",
             {},
             {{"MANAGED_EXCEPTION_MODE", "2"}, {"OBJC_EXCEPTION_MODE", "1"}},
             false,
             converted_arrived,
             {},
             {"Aborting"}}),
    case_name);

// An NSException raised by a message that managed code sends through the
// message-send wrappers (with no interception, the plain objc_msgSend).
INSTANTIATE_TEST_SUITE_P(
    ObjCThroughManaged, Crossing,
    testing::Values(
        Case{"DefaultUnwinds",
             "objc-through-managed",
             {"objc-event=report"},
             {{"OBJC_EXCEPTION_MODE", "0"}},
             false,
             {"objc event mode=Default same-native=True", objc_arrived[0], objc_arrived[1]},
             {},
             {}},
        Case{"UnwindManagedFrames",
             "objc-through-managed",
             {"objc-event=report"},
             {{"OBJC_EXCEPTION_MODE", "1"}},
             false,
             {"objc event mode=UnwindManagedFrames same-native=True", objc_arrived[0], objc_arrived[1]},
             {},
             {"Received unhandled ObjectiveC exception"}},
        Case{"ConvertToManaged",
             "objc-through-managed",
             {"objc-event=report"},
             {{"OBJC_EXCEPTION_MODE", "2"}},
             false,
             {"objc event mode=ConvertToManagedException same-native=True", objc_arrived[0], objc_arrived[1]},
             {},
             {}},
        Case{"Abort",
             "objc-through-managed",
             {"objc-event=report"},
             {{"OBJC_EXCEPTION_MODE", "3"}},
             true,
             {"objc event mode=Abort same-native=True"},
             {objc_abort},
             {"managed caught"}},
        // Not intercepted at all: the uncaught handler is the last chance.
        Case{"DisableIsNotIntercepted",
             "objc-through-managed",
             {"objc-event=report"},
             {{"OBJC_EXCEPTION_MODE", "4"}},
             false,
             objc_arrived,
             {},
             {"objc event"}},
        Case{"OutOfRangeAborts",
             "objc-through-managed",
             {"objc-event=report"},
             {{"OBJC_EXCEPTION_MODE", "5"}},
             true,
             {"objc event mode=5 same-native=True"},
             {objc_abort},
             {"managed caught"}},
        Case{"EventChoosingDisableAborts",
             "objc-through-managed",
             {"objc-event=4"},
             {{"OBJC_EXCEPTION_MODE", "1"}},
             true,
             {"objc event mode=UnwindManagedFrames same-native=True"},
             {objc_abort},
             {"managed caught"}},
        Case{"EventFailureIsLoggedAndIgnored",
             "objc-through-managed",
             {"objc-event=throw"},
             {{"OBJC_EXCEPTION_MODE", "2"}},
             false,
             objc_arrived,
             {"Brevane.iOS: Got an exception while executing the MarshalObjectiveCException event (this exception "
              "will be ignored):\n",
              "Unhandled managed exception:\nobjc event failure (System.ApplicationException)\n"},
             {}},
        Case{"WrapperFailureIsRaisedInstead",
             "objc-through-managed",
             {"inject=create-wrapper-throws"},
             {{"OBJC_EXCEPTION_MODE", "2"}},
             false,
             {"managed caught System.Exception: injected failure in create wrapper"},
             {"Brevane.iOS: Got an exception while creating a managed NSException wrapper (will throw this exception "
              "instead):\n",
              "Unhandled managed exception:\ninjected failure in create wrapper (System.Exception)\n(null)\n"},
             {}},
        Case{"UncaughtIsLoggedAboveLogLevel0",
             "objc-through-managed",
             {},
             {{"OBJC_EXCEPTION_MODE", "1"}, {"LOG_LEVEL", "1"}},
             false,
             objc_arrived,
             {"Brevane.iOS: Received unhandled ObjectiveC exception: TestException objc through managed\n"},
             {}},
        // The typed wrappers ask for conversion as the default.
        Case{"TypedWrapperDefaultConverts",
             "objc-typed-wrapper",
             {"objc-event=report"},
             {{"OBJC_EXCEPTION_MODE", "0"}},
             false,
             {"objc event mode=ConvertToManagedException same-native=True", objc_arrived[0], objc_arrived[1]},
             {},
             {}},
        Case{"TypedWrapperKeepsAConfiguredMode",
             "objc-typed-wrapper",
             {"objc-event=report"},
             {{"OBJC_EXCEPTION_MODE", "3"}},
             true,
             {"objc event mode=Abort same-native=True"},
             {objc_abort},
             {}},
        Case{"CoopDefaultConverts",
             "objc-through-managed",
             {},
             {{"GC_COOP", "1"}, {"OBJC_EXCEPTION_MODE", "0"}},
             false,
             objc_arrived,
             {},
             {}},
        Case{"CoopUnwindAborts",
             "objc-through-managed",
             {},
             {{"GC_COOP", "1"}, {"OBJC_EXCEPTION_MODE", "1"}},
             true,
             {},
             {coop_managed},
             {"managed caught"}}),
    case_name);

// The same raise sent through the dynamic wrapper by name, in each of the
// ways it can pass its arguments: every one in a register (no stack copy),
// some on the stack (copied), a result through memory with the hidden
// pointer taking a register (copied). Each mode ends as it does through the
// binding, and with interception disabled the wrapper itself lets the
// exception pass. A stack argument that arrived wrong changes the reason.
Case through_wrapper(const char *name, const char *send, const char *mode)
{
  const std::vector<std::string> options = {"objc-event=report", std::string("send=") + send};
  const Env env = {{"OBJC_EXCEPTION_MODE", mode}};
  const std::string event = std::string("objc event mode=");
  switch (mode[0]) {
  case '1':
    return Case{name,    "objc-through-managed",
                options, env,
                false,   {event + "UnwindManagedFrames same-native=True", objc_arrived[0], objc_arrived[1]},
                {},      {"Received unhandled ObjectiveC exception"}};
  case '2':
    return Case{name,    "objc-through-managed",
                options, env,
                false,   {event + "ConvertToManagedException same-native=True", objc_arrived[0], objc_arrived[1]},
                {},      {}};
  case '3':
    return Case{name,         "objc-through-managed", options, env, true, {event + "Abort same-native=True"},
                {objc_abort}, {"managed caught"}};
  default:
    return Case{name, "objc-through-managed", options, env, false, objc_arrived, {}, {"objc event"}};
  }
}

INSTANTIATE_TEST_SUITE_P(
    ObjCThroughTheWrapper, Crossing,
    testing::Values(through_wrapper("RegistersUnwind", "registers", "1"),
                    through_wrapper("RegistersConvert", "registers", "2"),
                    through_wrapper("RegistersAbort", "registers", "3"),
                    through_wrapper("RegistersDisabledPasses", "registers", "4"),
                    through_wrapper("StackUnwind", "stack", "1"), through_wrapper("StackConvert", "stack", "2"),
                    through_wrapper("StackAbort", "stack", "3"), through_wrapper("StackDisabledPasses", "stack", "4"),
                    through_wrapper("StretUnwind", "stret", "1"), through_wrapper("StretConvert", "stret", "2"),
                    through_wrapper("StretAbort", "stret", "3"), through_wrapper("StretDisabledPasses", "stret", "4")),
    case_name);

// native -> managed -> native -> managed: the NSException raised natively
// comes back to native code as itself, and to managed code wrapped.
INSTANTIATE_TEST_SUITE_P(ObjCRoundTrip, Crossing,
                         testing::Values(Case{"ConvertBothWays",
                                              "objc-round-trip",
                                              {},
                                              {{"OBJC_EXCEPTION_MODE", "2"}, {"MANAGED_EXCEPTION_MODE", "2"}},
                                              false,
                                              {"native caught TestException: objc round trip managed-handle=0 "
                                               "raised-here=1",
                                               "managed caught ObjCRuntime.ObjCException name=TestException "
                                               "reason=objc round trip",
                                               "same-native=True"},
                                              {},
                                              {}}),
                         case_name);

INSTANTIATE_TEST_SUITE_P(ProductException, Crossing,
                         testing::Values(Case{"IsCreatedAndRaised",
                                              "product",
                                              {},
                                              {{"MANAGED_EXCEPTION_MODE", "1"}},
                                              false,
                                              {"no-ops returned",
                                               "managed caught ObjCRuntime.ProductException code=8001: product "
                                               "failure"},
                                              {},
                                              {}}),
                         case_name);

// Every pair of modes for an NSException raised by a plain message send
// inside a managed try/catch: it reaches the managed catch unless the
// Objective-C mode says to abort. The managed mode has no say: no native
// handler can be reached from here, so the exception is never converted
// back or aborted on as a managed exception leaving for native code.
class ModePair : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ModePair, NSExceptionFromAMessageSendReachesTheManagedCatch)
{
  int objc_mode = std::get<0>(GetParam()), managed_mode = std::get<1>(GetParam());
  ProcessResult r = run_app(
      "objc-through-managed", {},
      {{"OBJC_EXCEPTION_MODE", std::to_string(objc_mode)}, {"MANAGED_EXCEPTION_MODE", std::to_string(managed_mode)}});
  if (objc_mode == 3) {
    EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
    EXPECT_NE(r.err.find("Brevane.iOS: Aborting due to unhandled Objective-C exception:\n"), std::string::npos)
        << r.err;
    return;
  }
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const std::string &line : objc_arrived)
    EXPECT_TRUE(r.has_out_line(line)) << line << "\n" << r.out << r.err;
  EXPECT_TRUE(r.has_out_line("done")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(EveryPair, ModePair, testing::Combine(testing::Range(0, 5), testing::Range(0, 5)),
                         [](const testing::TestParamInfo<std::tuple<int, int>> &info) {
                           return "Objc" + std::to_string(std::get<0>(info.param)) + "Managed" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Four managed threads raise through the same native method at once, 250
// times each; every raise reaches its own catch. Several runs, several at a
// time, since a clash between the threads is rare in any one run.
TEST(ObjCOnThreads, EveryRaiseReachesItsCatch)
{
  std::vector<std::thread> runs;
  std::vector<ProcessResult> results(6);
  for (size_t i = 0; i < results.size(); i++)
    runs.emplace_back([&results, i] { results[i] = run_app("objc-on-threads", {}, {{"OBJC_EXCEPTION_MODE", "2"}}); });
  for (auto &run : runs)
    run.join();
  for (const ProcessResult &r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(r.has_out_line("caught 1000")) << r.err;
  }
}

// The same, 240 processes, six at a time, in turn under each suspend mode:
// the conversion once ran GC-safe inside the platform invocation (the
// runtime's locks abort then under coop and hybrid suspension), and a
// thread's first string conversion could meet another's half-made set-up.
TEST(ObjCOnThreads, EveryRaiseReachesItsCatchInHundredsOfRunsUnderEverySuspendMode)
{
  static const char *const modes[] = {"preemptive", "coop", "hybrid"};
  constexpr int kRuns = 240;
  std::vector<std::string> failures = testsupport::run_concurrently(kRuns, 6, [](int i) {
    const char *mode = modes[i % 3];
    ProcessResult r =
        run_app("objc-on-threads", {}, {{"OBJC_EXCEPTION_MODE", "2"}, {"MONO_THREADS_SUSPEND", mode}}, 60);
    if (r.exit_code == 0 && r.has_out_line("caught 1000"))
      return std::string();
    return std::string(mode) + ": exit " + std::to_string(r.exit_code) + ", signal " + std::to_string(r.signal) + "\n" +
           r.err.substr(0, 2000);
  });
  EXPECT_EQ(failures.size(), 0u) << failures.size() << " of " << kRuns
                                 << " runs failed; the first: " << (failures.empty() ? "" : failures.front());
}

TEST(UnhandledManagedException, EndsTheProcessWithOneChainOfElevenBlocks)
{
  ProcessResult r = run_app("unhandled-nested", {}, {{"UNHANDLED_HOOK", "1"}});
  EXPECT_EQ(r.signal, SIGABRT) << r.out << r.err;
  EXPECT_EQ(count(r.err, "Unhandled managed exception:\n"), 1u) << r.err;
  EXPECT_EQ(count(r.err, " --- inner exception ---\n"), 10u) << r.err;
  EXPECT_NE(r.err.find("Unhandled managed exception:\nlevel 0 (System.ApplicationException)\n  at "
                       "ExceptionApp.ThrowManaged"),
            std::string::npos)
      << r.err;
  for (int level = 1; level <= 10; level++) {
    std::string block = " --- inner exception ---\nlevel " + std::to_string(level) + " (System.Exception)\n(null)\n";
    EXPECT_NE(r.err.find(block), std::string::npos) << block << r.err;
  }
  EXPECT_EQ(r.err.find("level 11 (System.Exception)"), std::string::npos) << r.err;
  // The embedder hook sees the outermost exception only.
  EXPECT_EQ(count(r.out, "hook "), 1u) << r.out;
  EXPECT_TRUE(r.has_out_line("hook System.ApplicationException: level 0")) << r.out;
  EXPECT_FALSE(r.has_out_line("done"));
}

} // namespace
