// The launcher's command-line options: prefixes, separators, values taken
// from the next element, missing values, and what each option changes.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brevane.h"
#include "launch-options.h"
#include "tessarine-debug.h"

namespace {

struct Scan {
  std::vector<std::string> managed;
  std::string connection_mode;
  int32_t port;
};

Scan scan(std::vector<std::string> elements)
{
  std::vector<char *> argv;
  for (auto &e : elements)
    argv.push_back(&e[0]);
  std::vector<char *> slots(argv.size() + 2, nullptr);
  ManagedArguments managed = {slots.data(), 1};
  slots[0] = const_cast<char *>("tessarine");
  tessarine_set_connection_mode(nullptr);
  tessarine_set_wendlescope_port(-1);
  parse_launch_options(static_cast<int32_t>(argv.size()), argv.data(), &managed);

  Scan result;
  for (int32_t i = 0; i < managed.count; i++)
    result.managed.push_back(managed.args[i]);
  EXPECT_EQ(managed.args[managed.count], nullptr) << "the vector stays null-terminated";
  const char *mode = tessarine_get_connection_mode();
  result.connection_mode = mode != nullptr ? mode : "(unset)";
  result.port = tessarine_get_wendlescope_port();
  return result;
}

using Strings = std::vector<std::string>;

TEST(LaunchOptions, AppArgumentsInEveryFormReachTheManagedVector)
{
  struct {
    Strings argv;
    Strings expected;
  } cases[] = {
      {{"/app/MyApp", "--app-arg=a", "--app-arg", "b", "-app-arg:c"}, {"tessarine", "a", "b", "c"}},
      {{"/app/MyApp", "/app-arg=x"}, {"tessarine", "x"}},
      // An empty inline value counts as none: the next element is taken.
      {{"/app/MyApp", "--app-arg=", "next"}, {"tessarine", "next"}},
      // The separator search starts after the name's first character.
      {{"/app/MyApp", "--app-arg=k=v:w"}, {"tessarine", "k=v:w"}},
      // A value taken from the next element is not scanned as an option.
      {{"/app/MyApp", "--app-arg", "--app-arg", "z"}, {"tessarine", "--app-arg"}},
      // Unknown names never consume the next element.
      {{"/app/MyApp", "--unknown", "--app-arg=q"}, {"tessarine", "q"}},
      // Plain elements are skipped, also after an unknown name.
      {{"/app/MyApp", "--unknown", "plain", "-"}, {"tessarine"}},
      // The program path itself is scanned.
      {{"--app-arg=zero"}, {"tessarine", "zero"}},
  };
  for (auto &c : cases)
    EXPECT_EQ(scan(c.argv).managed, c.expected) << c.argv[1 % c.argv.size()];
}

TEST(LaunchOptions, DebugOptions)
{
  EXPECT_EQ(scan({"/app/MyApp", "--connection-mode=", "usb"}).connection_mode, "usb");
  EXPECT_EQ(scan({"/app/MyApp", "--connection-mode:wifi"}).connection_mode, "wifi");
  EXPECT_EQ(scan({"/app/MyApp", "--wendlescope-port=10000"}).port, 10000);
  EXPECT_EQ(scan({"/app/MyApp", "--wendlescope-port=abc"}).port, 0);
  EXPECT_EQ(scan({"/app/MyApp", "--wendlescope-port", "123"}).port, 123);

  for (const char *element : {"--debugtrack", "/debugtrack", "-debugtrack=ignored"}) {
    brevane_gc_pump = false;
    scan({"/app/MyApp", element});
    EXPECT_TRUE(brevane_gc_pump) << element;
  }
  // Three dashes leave "-debugtrack" as the name, which matches nothing.
  brevane_gc_pump = false;
  scan({"/app/MyApp", "---debugtrack"});
  EXPECT_FALSE(brevane_gc_pump);
  brevane_gc_pump = true;
}

// The developer's switch for the host's diagnostics; a value that is not a
// level leaves the level as it was.
TEST(LaunchOptions, LogLevelTakesADecimalLevel)
{
  int32_t saved = brevane_log_level;
  struct Case {
    std::vector<std::string> argv;
    int32_t expected;
  } cases[] = {
      {{"/app/MyApp", "--log-level", "2"}, 2},        {{"/app/MyApp", "--log-level=1"}, 1},
      {{"/app/MyApp", "--log-level=0"}, 0},           {{"/app/MyApp", "--log-level=x"}, 7},
      {{"/app/MyApp", "--log-level=3x"}, 7},          {{"/app/MyApp", "--log-level=-1"}, 7},
      {{"/app/MyApp", "--log-level=99999999999"}, 7},
  };
  for (auto &c : cases) {
    brevane_log_level = 7;
    scan(c.argv);
    EXPECT_EQ(brevane_log_level, c.expected) << c.argv.back();
  }
  brevane_log_level = saved;
}

TEST(LaunchOptions, SetenvSplitsAtTheFirstEquals)
{
  unsetenv("BREVANE_TEST_FOO");
  scan({"/app/MyApp", "--setenv=BREVANE_TEST_FOO=bar=baz"});
  ASSERT_NE(getenv("BREVANE_TEST_FOO"), nullptr);
  EXPECT_STREQ(getenv("BREVANE_TEST_FOO"), "bar=baz");

  unsetenv("BREVANE_TEST_FOO");
  testing::internal::CaptureStderr();
  scan({"/app/MyApp", "--setenv", "BREVANE_TEST_FOO"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Tessarine: --setenv needs NAME=VALUE; 'BREVANE_TEST_FOO' has no '=' and sets nothing."),
            std::string::npos)
      << "no '=': nothing set, and said so: " << err;
  EXPECT_EQ(getenv("BREVANE_TEST_FOO"), nullptr);
}

// Values that set nothing, or that the scan would read as another value,
// say so on one line each; the scan goes on.
TEST(LaunchOptions, MalformedValuesAreReported)
{
  struct Row {
    Strings argv;
    std::string message;
    int32_t port; // what the port option leaves, -1 when not given
  } rows[] = {
      {{"--setenv", "=x"}, "Tessarine: --setenv needs a NAME before the '='; '=x' sets nothing.", -1},
      {{"--setenv==x"}, "Tessarine: --setenv needs a NAME before the '='; '=x' sets nothing.", -1},
      {{"--setenv", "FOO"}, "Tessarine: --setenv needs NAME=VALUE; 'FOO' has no '=' and sets nothing.", -1},
      {{"--wendlescope-port", "99999999999999999999"},
       "Tessarine: --wendlescope-port: the port '99999999999999999999' is out of range (1 to 65535); the port is 0.",
       0},
      {{"--wendlescope-port=65536999"},
       "Tessarine: --wendlescope-port: the port '65536999' is out of range (1 to 65535); the port is 0.",
       0},
      {{"--wendlescope-port=65536"},
       "Tessarine: --wendlescope-port: the port '65536' is out of range (1 to 65535); the port is 0.",
       0},
      {{"--wendlescope-port=-5"},
       "Tessarine: --wendlescope-port: the port '-5' is out of range (1 to 65535); the port is 0.",
       0},
      {{"--wendlescope-port=abc"}, "Tessarine: --wendlescope-port: the port 'abc' is not a number; the port is 0.", 0},
      {{"--wendlescope-port=12ab"},
       "Tessarine: --wendlescope-port: the port '12ab' has text after its digits; the port is 12.",
       12},
      {{"--wendlescope-port=65535"}, "", 65535},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.argv.back());
    Strings argv = row.argv;
    argv.insert(argv.begin(), "/app/MyApp");
    argv.push_back("--app-arg=after");
    testing::internal::CaptureStderr();
    Scan s = scan(argv);
    std::string err = testing::internal::GetCapturedStderr();
    if (row.message.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(row.message + "\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), row.message.empty() ? 0 : 1) << err;
    EXPECT_EQ(s.port, row.port);
    EXPECT_EQ(s.managed, (Strings{"tessarine", "after"})) << "the scan goes on";
  }
}

TEST(LaunchOptions, MissingValueIsReportedAndTheScanGoesOn)
{
  testing::internal::CaptureStderr();
  Scan s = scan({"/app/MyApp", "--app-arg=first", "-connection-mode"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Tessarine: --connection-mode requires an argument."), std::string::npos) << err;
  EXPECT_EQ(s.connection_mode, "(unset)");
  EXPECT_EQ(s.managed, (Strings{"tessarine", "first"}));
}

} // namespace
