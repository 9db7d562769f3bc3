// The command-line IDE as a developer uses it: scripted debugger sessions
// (commands on a pipe, the transcript checked), runs and profiles of a real
// bundle over every transport. Each test works on a copy of the bundle, so
// that enabling debugging or dropping the symbols touches no shared file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "loopback.h"
#include "process.h"

using testsupport::ProcessResult;
using testsupport::read_file;
using testsupport::run_process;

namespace {

const char *const transports[] = {"usb", "wifi", "http"};

struct Bundle {
  std::string dir, app;
  Bundle()
  {
    char pattern[] = "/tmp/brevane-ide-XXXXXX";
    dir = mkdtemp(pattern);
    app = dir + "/IdeApp.app";
    run_process({"/bin/cp", "-a", IDE_BUNDLE, app});
  }
  ~Bundle() { run_process({"/bin/rm", "-rf", dir}); }
};

// The line of the app's source that carries a marker comment.
int line_of(const std::string &marker)
{
  std::ifstream in(IDE_APP_SOURCE);
  std::string line;
  for (int number = 1; std::getline(in, line); number++)
    if (line.find("// marker: " + marker) != std::string::npos)
      return number;
  ADD_FAILURE() << "no marker " << marker;
  return 0;
}

// Runs the tool with `script` on its standard input.
ProcessResult ide(const std::vector<std::string> &args, const std::string &script = "")
{
  char path[] = "/tmp/brevane-ide-script-XXXXXX";
  int fd = mkstemp(path);
  (void)!write(fd, script.data(), script.size());
  close(fd);
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < " + std::string(path), BREVANE_IDE};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult result = run_process(argv, {}, 120);
  unlink(path);
  return result;
}

bool has(const ProcessResult &r, const std::string &text)
{
  return r.out.find(text) != std::string::npos;
}

TEST(Ide, RunShowsTheAppsOutputAndEndsWithItsExitCodeOverEveryTransport)
{
  Bundle bundle;
  for (const char *transport : transports) {
    ProcessResult r = ide({"run", bundle.app, "--enable-debug", "--transport", transport, "--", "9"});
    EXPECT_EQ(r.exit_code, 9) << transport << "\n" << r.out << r.err;
    EXPECT_TRUE(r.has_out_line("ide app started")) << transport << "\n" << r.out;
    EXPECT_TRUE(r.has_out_line("ide result 6")) << transport << "\n" << r.out;
    EXPECT_NE(r.err.find("ide app ends"), std::string::npos) << transport << "\n" << r.err;
  }
}

// Environment.Exit ends the app with its code while the debug connection is
// up, and while a debugger is attached, over every transport.
TEST(Ide, EnvironmentExitEndsTheAppWithItsCodeWhileConnectedOverEveryTransport)
{
  Bundle bundle;
  for (const char *transport : transports) {
    ProcessResult r = ide({"run", bundle.app, "--enable-debug", "--transport", transport, "--", "9", "exit"});
    EXPECT_EQ(r.exit_code, 9) << transport << "\n" << r.out << r.err;
    EXPECT_TRUE(r.has_out_line("ide result 6")) << transport << "\n" << r.out;
    r = ide({"debug", bundle.app, "--enable-debug", "--transport", transport, "--", "9", "exit"}, "continue\n");
    EXPECT_EQ(r.exit_code, 9) << transport << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r, "app exited with code 9")) << transport << "\n" << r.out << r.err;
  }
}

TEST(Ide, ABundleThatIsNotDebugEnabledIsRefusedWithHowToFixIt)
{
  Bundle bundle;
  ProcessResult r = ide({"run", bundle.app});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("is not debug-enabled"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--enable-debug"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("make-app-bundle --debug"), std::string::npos) << r.err;

  r = ide({"run", bundle.dir + "/Missing.app"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("no app bundle at"), std::string::npos) << r.err;
  r = ide({"frobnicate", bundle.app});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unknown command 'frobnicate'"), std::string::npos) << r.err;
}

// Break by line in the method native code calls, read locals, an object
// property and a call, step over, and step out to the managed caller.
TEST(Ide, DebugBreaksInAMethodNativeCodeCallsOverEveryTransport)
{
  Bundle bundle;
  std::string first = std::to_string(line_of("add-first"));
  std::string script = "break IdeApp.cs:" + first +
                       "\n"
                       "continue\n"
                       "bt\n"
                       "args\n"
                       "print Label\n"
                       "print Partner.Label\n"
                       "print Describe(n)\n"
                       "print this.Partner.Describe(2).Length\n"
                       "print nothing\n"
                       "next\n"
                       "locals\n"
                       "finish\n"
                       "continue\n";
  for (const char *transport : transports) {
    ProcessResult r = ide({"debug", bundle.app, "--enable-debug", "--transport", transport}, script);
    EXPECT_EQ(r.exit_code, 6) << transport << "\n" << r.out << r.err;
    for (std::string line : std::vector<std::string>{
             "app started; the program is stopped before Main", "breakpoint 1: IdeApp.cs:" + first + " (pending)",
             "breakpoint 1: stopped in IdeCounter.Add at IdeApp.cs:" + first, "n = 5", "Label = \"tally\"",
             "Partner.Label = \"partner\"", "Describe(n) = \"tally 5\"", "this.Partner.Describe(2).Length = 9",
             "no local, argument, member or type named 'nothing' here",
             "stopped in IdeCounter.Add at IdeApp.cs:" + std::to_string(line_of("add-second")), "before = 0",
             "stopped in IdeApp.Main at IdeApp.cs:" + std::to_string(line_of("after-native")), "ide result 6",
             "app exited with code 6"})
      EXPECT_TRUE(has(r, line)) << transport << ": " << line << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r, "#1 [native code]")) << r.out;
    EXPECT_TRUE(has(r, "#2 IdeApp.Main at IdeApp.cs:" + std::to_string(line_of("after-native") - 1))) << r.out;
  }
}

TEST(Ide, DebugBreaksByMethodCatchesAnObjectiveCExceptionAndKills)
{
  Bundle bundle;
  ProcessResult r = ide({"debug", bundle.app, "--enable-debug", "--break", "IdeCounter.Add"}, "catch objc\n"
                                                                                              "continue\n"
                                                                                              "breakpoints\n"
                                                                                              "delete 1\n"
                                                                                              "threads\n"
                                                                                              "continue\n"
                                                                                              "bt\n"
                                                                                              "kill\n");
  // A method's breakpoint is at its first line with code, the opening brace.
  EXPECT_TRUE(
      has(r, "breakpoint 1: stopped in IdeCounter.Add at IdeApp.cs:" + std::to_string(line_of("add-first") - 1)))
      << r.out << r.err;
  EXPECT_TRUE(has(r, "1: IdeCounter.Add (1 location)")) << r.out;
  EXPECT_TRUE(has(r, "deleted breakpoint 1")) << r.out;
  EXPECT_TRUE(has(r, "catching ObjCRuntime.ObjCException")) << r.out;
  EXPECT_TRUE(has(r, "exception ObjCRuntime.ObjCException: ")) << r.out;
  EXPECT_TRUE(has(r, "caught: stopped in")) << r.out;
  EXPECT_TRUE(has(r, "killed the app")) << r.out;
  EXPECT_FALSE(has(r, "caught ObjCException")) << "the app ran on after kill\n" << r.out;
  EXPECT_NE(r.exit_code, 6) << r.out;
}

// Step into a managed call and out of it again to the managed caller.
TEST(Ide, StepIntoAndOutOfAManagedCall)
{
  Bundle bundle;
  ProcessResult r =
      ide({"debug", bundle.app, "--enable-debug"}, "break IdeApp.cs:" + std::to_string(line_of("step-into")) +
                                                       "\n"
                                                       "continue\n"
                                                       "step\n"
                                                       "step\n"
                                                       "print n\n"
                                                       "finish\n"
                                                       "next\n"
                                                       "print text\n"
                                                       "continue\n");
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
  for (std::string line : std::vector<std::string>{
           "breakpoint 1: stopped in IdeApp.Main at IdeApp.cs:" + std::to_string(line_of("step-into")),
           "stopped in IdeCounter.Describe at IdeApp.cs:" + std::to_string(line_of("describe-body")), "n = 6",
           "stopped in IdeApp.Main at IdeApp.cs:", "text = \"tally 6\"", "ide described tally 6"})
    EXPECT_TRUE(has(r, line)) << line << "\n" << r.out << r.err;
}

TEST(Ide, LinesWithoutCodeAndMissingSymbolsAreSaidClearly)
{
  Bundle bundle;
  ProcessResult r =
      ide({"debug", bundle.app, "--enable-debug"}, "break IdeApp.cs:" + std::to_string(line_of("blank-line")) +
                                                       "\n"
                                                       "break IdeApp.cs:2000\n"
                                                       "break Nonsense\n"
                                                       "continue\n"
                                                       "continue\n");
  EXPECT_TRUE(has(r, "has no code; breakpoint 1 moved to line")) << r.out << r.err;
  EXPECT_TRUE(has(r, "a breakpoint is FILE:LINE or Type.Method: Nonsense")) << r.out;
  EXPECT_TRUE(has(r, "breakpoint 2 at IdeApp.cs:2000 never bound: no code was loaded at that line")) << r.out;
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;

  unlink((bundle.app + "/IdeApp.exe.mdb").c_str());
  r = ide({"debug", bundle.app}, "continue\n");
  EXPECT_TRUE(has(r, "warning: no symbols for IdeApp.exe")) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
}

TEST(Ide, ProfileWritesAReadableReport)
{
  Bundle bundle;
  std::string out = bundle.dir + "/profile.mlpd";
  std::vector<std::string> argv = {BREVANE_IDE, "profile", bundle.app,           "--enable-debug",
                                   "--out",     out,       "--profiler-options", "alloc"};
  ProcessResult r = run_process(argv, {}, 120);
  EXPECT_EQ(r.exit_code, 6) << r.out << r.err;
  EXPECT_TRUE(has(r, "profile: " + out)) << r.out << r.err;
  EXPECT_TRUE(has(r, "methods compiled: ")) << r.out;
  EXPECT_TRUE(has(r, "allocations (bytes, objects, type):")) << r.out;
  EXPECT_TRUE(has(r, " System.String\n")) << r.out;
  EXPECT_EQ(access(out.c_str(), R_OK), 0);
}

// The output-only entry points: the app listens for the IDE's output
// connection, or connects to the IDE's listener; either way what it prints
// next reaches the tool, and the entry point reports success.
TEST(Ide, WatchTakesTheOutputTheAppHandsOverEitherWay)
{
  for (bool listen : {false, true}) {
    std::string port = std::to_string(testsupport::free_port());
    std::vector<std::string> args = {"watch", OUTPUT_BUNDLE, "--output-port", port};
    if (listen)
      args.push_back("--listen");
    args.insert(args.end(), {"--", listen ? "connect" : "listen", port});
    ProcessResult r = ide(args);
    EXPECT_EQ(r.exit_code, 7) << listen << "\n" << r.out << r.err;
    EXPECT_TRUE(r.has_out_line("output app writes to the IDE")) << listen << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r, "output app's errors too")) << listen << "\n" << r.out << r.err;
  }
  ProcessResult r = ide({"watch", OUTPUT_BUNDLE});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("watch needs --output-port"), std::string::npos) << r.err;
}

} // namespace
