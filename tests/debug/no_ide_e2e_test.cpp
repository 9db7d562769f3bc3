// A debug-enabled app given the way to its IDE by the IDE's environment,
// with nobody there: the real launcher says so on standard error, once, at
// every log level and over every transport (the tunnel's phase never ends,
// so its line comes when start-up stops waiting), and runs the app without
// the debugger. Without the settings or without a port it says nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

size_t count_of(const std::string &text, const std::string &part)
{
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

struct LaunchCase {
  std::string name;
  std::string launcher;
  std::vector<std::string> options;
  std::map<std::string, std::string> environment;
  std::string expected; // the line, or empty when nothing is said
  ProcessResult result = {};

  bool usb() const { return environment.empty() || environment.at("__BREVANE_DEBUG_MODE__") == "usb"; }
  void launch()
  {
    std::vector<std::string> argv = {launcher};
    argv.insert(argv.end(), options.begin(), options.end());
    result = run_process(argv, environment, 60);
  }
};

TEST(NoIdeEndToEnd, ADebugEnabledAppWithoutItsIdeSaysSoOnce)
{
  // A bundle without its settings: not debug-enabled.
  std::filesystem::path plain = std::filesystem::absolute("no-ide-plain") / "DebuggeeApp.app";
  std::filesystem::remove_all(plain.parent_path());
  std::filesystem::create_directories(plain.parent_path());
  std::filesystem::copy(DEBUGGEE_BUNDLE, plain,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links);
  std::filesystem::remove_all(plain / "Settings.bundle");

  // Nobody listens on these. The USB runs listen on theirs in turn, so the
  // others, which connect out, go elsewhere.
  const std::string port = std::to_string(testsupport::free_port());
  std::string other_port;
  do
    other_port = std::to_string(testsupport::free_port());
  while (other_port == port);
  const std::string debuggee = DEBUGGEE_BUNDLE "/DebuggeeApp";
  auto ide_environment = [&](const std::string &mode) {
    return std::map<std::string, std::string>{{"__BREVANE_DEBUG_MODE__", mode},
                                              {"__BREVANE_DEBUG_PORT__", mode == "usb" ? port : other_port},
                                              {"__BREVANE_DEBUG_HOSTS__", "127.0.0.1"}};
  };
  const std::string tail = "; the app runs without the debugger.";
  std::vector<LaunchCase> runs;
  for (const char *level : {"0", "1"}) {
    std::vector<std::string> options = {"--log-level", level};
    std::string at = std::string(" at log level ") + level;
    runs.push_back({"usb" + at, debuggee, options, ide_environment("usb"),
                    "Brevane.iOS: No IDE connected to port " + port + " over USB" + tail});
    runs.push_back({"wifi" + at, debuggee, options, ide_environment("wifi"),
                    "Brevane.iOS: No IDE answered on port " + other_port + " over WiFi (at 127.0.0.1)" + tail});
    runs.push_back({"http" + at, debuggee, options, ide_environment("http"),
                    "Brevane.iOS: No IDE answered on port " + other_port + " over HTTP (at 127.0.0.1)" + tail});
  }
  runs.push_back({"not debug-enabled", (plain / "DebuggeeApp").string(), {}, ide_environment("usb"), ""});
  runs.push_back({"no port", debuggee, {}, {{"__BREVANE_DEBUG_MODE__", "usb"}}, ""});
  runs.push_back({"launch options, not the environment",
                  debuggee,
                  {"--connection-mode", "usb", "--wendlescope-port", port},
                  {},
                  "Brevane.iOS: No IDE connected to port " + port + " over USB" + tail});

  // The USB runs share their port, so they go one after the other; the
  // rest at once.
  std::vector<std::thread> threads;
  std::thread usb_runs([&] {
    for (LaunchCase &run : runs)
      if (run.usb())
        run.launch();
  });
  for (LaunchCase &run : runs)
    if (!run.usb())
      threads.emplace_back([&run] { run.launch(); });
  usb_runs.join();
  for (std::thread &thread : threads)
    thread.join();

  for (const LaunchCase &run : runs) {
    SCOPED_TRACE(run.name);
    const ProcessResult &r = run.result;
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    EXPECT_TRUE(r.has_out_line("debuggee result 42")) << r.out;
    if (run.expected.empty()) {
      EXPECT_EQ(count_of(r.err, "Brevane.iOS: No IDE "), 0u) << r.err;
    } else {
      EXPECT_EQ(count_of(r.err, run.expected + "\n"), 1u) << r.err;
      EXPECT_EQ(count_of(r.err, "Brevane.iOS: No IDE "), 1u) << r.err;
    }
  }
  std::filesystem::remove_all(plain.parent_path());
}

} // namespace
