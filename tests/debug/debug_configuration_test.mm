// The debug configuration: its sources, their precedence, the shared-memory
// block, the bundle's configuration file, the hand-over to the transport
// and the start-up rendezvous.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assembly-location.h"
#include "debug-test-support.h"
#include "hostile-plists.h"
#include "test-support.h"

// Stored user settings, as NSUserDefaults answers them.
@interface FakeDefaults : NSObject {
@public
  NSDictionary *values;
}
@end

@implementation FakeDefaults
- (NSString *)stringForKey:(NSString *)key
{
  return [values objectForKey:key];
}
- (BOOL)boolForKey:(NSString *)key
{
  return [[values objectForKey:key] boolValue];
}
- (void)dealloc
{
  [values release];
  [super dealloc];
}
@end

namespace {

using debugtest::captured;
using debugtest::logged;
using Strings = std::vector<std::string>;

std::string last_transport;
// Whether the fake transports' IDE runs a command.
bool fake_ide_speaks = false;
void fake_conversation(void)
{
  if (fake_ide_speaks)
    debug_note_ide_reached();
}
void record_usb(void)
{
  last_transport = "usb";
  fake_conversation();
}
void record_wifi(void *)
{
  last_transport = "wifi";
  fake_conversation();
}
void record_http(void *)
{
  last_transport = "http";
  fake_conversation();
}

Strings hosts_now()
{
  Strings out;
  @autoreleasepool {
    for (NSString *h in debug_get_hosts())
      out.push_back([h UTF8String]);
  }
  return out;
}

// A System V segment of the block's size under ftok(path, 0), removed again.
class SharedBlock {
public:
  SharedBlock(const std::string &key_path, const std::string &content)
  {
    key_t key = ftok(key_path.c_str(), 0);
    id_ = shmget(key, TESSARINE_SHM_SIZE, IPC_CREAT | IPC_EXCL | 0600);
    if (id_ == -1)
      return;
    void *address = shmat(id_, nullptr, 0);
    memset(address, 0, TESSARINE_SHM_SIZE);
    memcpy(address, content.data(), std::min(content.size(), size_t{TESSARINE_SHM_SIZE}));
    shmdt(address);
  }
  ~SharedBlock()
  {
    if (id_ != -1)
      shmctl(id_, IPC_RMID, nullptr);
  }
  SharedBlock(const SharedBlock &) = delete;
  SharedBlock &operator=(const SharedBlock &) = delete;
  bool ok() const { return id_ != -1; }

private:
  int id_ = -1;
};

struct Sources {
  const char *option_mode = nullptr; // null: the option was not given
  int32_t option_port = -1;
  const char *env_mode = nullptr;
  const char *env_port = nullptr;
  const char *env_hosts = nullptr;
  const char *settings_enabled = nullptr; // settings bundle default value
  const char *settings_host = nullptr;
  bool stored_enabled = false; // user defaults
  const char *stored_host = nullptr;
  const char *file = nullptr; // configuration file text
};

class DebugConfigurationTest : public debugtest::DebugTest {
protected:
  void SetUp() override
  {
    DebugTest::SetUp();
    last_transport = "none";
  }

  // Runs one configuration over `s` (an app launch: no shared memory).
  void run(const Sources &s, LaunchMode mode = LaunchModeApp, const char *shm_path = nullptr)
  {
    if (s.option_mode != nullptr)
      tessarine_set_connection_mode(s.option_mode);
    tessarine_set_wendlescope_port(s.option_port);
    if (s.env_mode != nullptr)
      setenv("__BREVANE_DEBUG_MODE__", s.env_mode, 1);
    if (s.env_port != nullptr)
      setenv("__BREVANE_DEBUG_PORT__", s.env_port, 1);
    if (s.env_hosts != nullptr)
      setenv("__BREVANE_DEBUG_HOSTS__", s.env_hosts, 1);
    @autoreleasepool {
      NSMutableArray *specifiers = [NSMutableArray array];
      [specifiers addObject:@{@"Key" : @"unrelated", @"DefaultValue" : @"x"}];
      if (s.settings_enabled != nullptr)
        [specifiers addObject:@{
          @"Key" : @"__tessarine_debug_enabled",
          @"DefaultValue" : [NSString stringWithUTF8String:s.settings_enabled]
        }];
      if (s.settings_host != nullptr)
        [specifiers addObject:@{
          @"Key" : @"__wendlescope_host",
          @"DefaultValue" : [NSString stringWithUTF8String:s.settings_host]
        }];
      FakeDefaults *defaults = [[[FakeDefaults alloc] init] autorelease];
      NSMutableDictionary *values = [NSMutableDictionary dictionary];
      [values setObject:[NSNumber numberWithBool:s.stored_enabled] forKey:@"__tessarine_debug_enabled"];
      if (s.stored_host != nullptr)
        [values setObject:[NSString stringWithUTF8String:s.stored_host] forKey:@"__wendlescope_host"];
      defaults->values = [values retain];

      std::string file = dir_.path() + "/" TESSARINE_CONFIG_FILE;
      if (s.file != nullptr)
        dir_.file(TESSARINE_CONFIG_FILE, s.file);
      else
        unlink(file.c_str());

      DebugSources sources;
      sources.specifiers = specifiers;
      sources.defaults = defaults;
      sources.launch_mode = mode;
      if (shm_path != nullptr)
        sources.shm_key_path = shm_path;
      sources.config_file = file.c_str();
      sources.connect_usb = record_usb;
      sources.connect_wifi = record_wifi;
      sources.connect_http = record_http;
      configure_debugging(sources);
    }
  }

  testsupport::TempDir dir_;
};

struct PrecedenceCase {
  const char *name;
  Sources sources;
  std::string mode;
  int32_t port;
  Strings hosts;
  bool enabled;
  std::string transport;
};

TEST_F(DebugConfigurationTest, SourcesAndPrecedence)
{
  const PrecedenceCase cases[] = {
      {"nothing set", {}, "default", -1, {}, false, "none"},
      {"option port wins over the environment",
       {.option_port = 1000, .env_port = "2000"},
       "default",
       1000,
       {},
       false,
       "none"},
      {"environment port", {.env_port = "2000"}, "default", 2000, {}, false, "none"},
      {"environment port wins over the file",
       {.env_port = "2000", .file = "Port: 3000\n"},
       "default",
       2000,
       {},
       false,
       "none"},
      {"file port when nothing else", {.file = "Port: 3000\n"}, "default", 3000, {}, false, "none"},
      {"digits then text", {.env_port = "12ab"}, "default", 12, {}, false, "none"},
      {"no digits", {.env_port = "abc"}, "default", 0, {}, false, "none"},
      {"option mode wins", {.option_mode = "usb", .env_mode = "http"}, "usb", -1, {}, false, "none"},
      {"environment mode while default", {.env_mode = "http"}, "http", -1, {}, false, "none"},
      {"unknown option mode does not consult the environment",
       {.option_mode = "other", .env_mode = "usb"},
       "other",
       -1,
       {},
       false,
       "none"},
      {"settings host then environment hosts",
       {.env_hosts = "10.0.0.2;10.0.0.1;;fe80::1", .settings_host = "10.0.0.1"},
       "default",
       -1,
       {"10.0.0.1", "10.0.0.2", "", "fe80::1"},
       false,
       "none"},
      {"stored host when the bundle has none", {.stored_host = "10.0.0.5"}, "default", -1, {"10.0.0.5"}, false, "none"},
      {"bundle host wins over the stored one",
       {.settings_host = "10.0.0.1", .stored_host = "10.0.0.5"},
       "default",
       -1,
       {"10.0.0.1"},
       false,
       "none"},
      {"automatic is no host", {.settings_host = "automatic"}, "default", -1, {}, false, "none"},
      {"file addresses ignored once a host is known",
       {.env_hosts = "10.0.0.2", .file = "IP: 10.0.0.9\n"},
       "default",
       -1,
       {"10.0.0.2"},
       false,
       "none"},
      {"file addresses when the list is empty",
       {.file = "IP: 10.0.0.9\r\nUSB Debugging: 1\nIP: 10.0.0.8\nIP: 10.0.0.9\nother\n"},
       "default",
       -1,
       {"10.0.0.9", "10.0.0.8"},
       false,
       "none"},
      {"bundle default enables", {.option_port = 5, .settings_enabled = "1"}, "default", 5, {}, true, "wifi"},
      {"bundle default wins over the stored value",
       {.option_port = 5, .settings_enabled = "0", .stored_enabled = true},
       "default",
       5,
       {},
       false,
       "none"},
      {"stored value when the bundle has none",
       {.option_port = 5, .stored_enabled = true},
       "default",
       5,
       {},
       true,
       "wifi"},
      {"usb", {.option_mode = "usb", .option_port = 5, .stored_enabled = true}, "usb", 5, {}, true, "usb"},
      {"wifi", {.option_mode = "wifi", .option_port = 5, .stored_enabled = true}, "wifi", 5, {}, true, "wifi"},
      {"http from the environment",
       {.env_mode = "http", .env_port = "7", .stored_enabled = true},
       "http",
       7,
       {},
       true,
       "http"},
      {"invalid port: no connection", {.env_port = "0", .stored_enabled = true}, "default", 0, {}, true, "none"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    debug_reset_state();
    captured().clear();
    last_transport = "none";
    for (const char *name : {"__BREVANE_DEBUG_MODE__", "__BREVANE_DEBUG_PORT__", "__BREVANE_DEBUG_HOSTS__"})
      unsetenv(name);
    run(c.sources);
    @autoreleasepool {
      EXPECT_STREQ(tessarine_get_connection_mode(), c.mode.c_str());
      EXPECT_EQ(tessarine_get_wendlescope_port(), c.port);
      EXPECT_EQ(hosts_now(), c.hosts);
      EXPECT_EQ(debug_get_enabled(), c.enabled);
      EXPECT_EQ(last_transport, c.transport);
      DebugRendezvous r = rendezvous_state();
      EXPECT_TRUE(r.debugging_configured);
      EXPECT_TRUE(r.profiler_configured);
      EXPECT_FALSE(r.config_timedout);
      for (const char *name : {"__BREVANE_DEBUG_PORT__", "__BREVANE_DEBUG_HOSTS__"})
        EXPECT_EQ(getenv(name), nullptr) << name << " is removed once read";
      // The mode variable is read, and so removed, only while the mode is "default".
      bool mode_left = c.sources.env_mode != nullptr && c.sources.option_mode != nullptr;
      EXPECT_EQ(getenv("__BREVANE_DEBUG_MODE__") != nullptr, mode_left);
    }
  }
}

TEST_F(DebugConfigurationTest, LogLinesOfOneRun)
{
  run({.env_mode = "wifi",
       .env_port = "10000",
       .env_hosts = "10.0.0.2;10.0.0.3",
       .settings_host = "10.0.0.1",
       .stored_enabled = true});
  EXPECT_EQ(captured(), (Strings{
                            "Brevane.iOS: Found debug mode wifi in environment variables\n",
                            "Brevane.iOS: Added host from settings to look for the IDE: 10.0.0.1\n",
                            "Brevane.iOS: Found port 10000 in environment variables\n",
                            "Brevane.iOS: Found host 10.0.0.2 in environment variables\n",
                            "Brevane.iOS: Found host 10.0.0.3 in environment variables\n",
                            "Brevane.iOS: IDE Port: 10000 Transport: WiFi\n",
                            "Brevane.iOS: No IDE answered on port 10000 over WiFi (at 10.0.0.1, 10.0.0.2, "
                            "10.0.0.3); the app runs without the debugger.",
                        }));
  EXPECT_EQ(tessarine_get_debugging_mode(), DebuggingModeWifi);
}

// A debug-enabled app given the way to its IDE that finds none says so
// once; an app that is not debug-enabled, or has no port, says nothing of
// the kind, and neither does one whose IDE ran a command.
TEST_F(DebugConfigurationTest, AnAppThatFindsNoIdeSaysSoOnce)
{
  struct Case {
    const char *name;
    Sources sources;
    bool speaks;
    bool startup_gave_up; // the main thread stopped waiting before the phase began
    Strings lines;
  } cases[] = {
      {"usb",
       {.option_mode = "usb", .option_port = 4100, .stored_enabled = true},
       false,
       false,
       {"Brevane.iOS: No IDE connected to port 4100 over USB; the app runs without the debugger."}},
      {"wifi",
       {.option_mode = "wifi", .option_port = 4100, .env_hosts = "127.0.0.1", .stored_enabled = true},
       false,
       false,
       {"Brevane.iOS: No IDE answered on port 4100 over WiFi (at 127.0.0.1); the app runs without the debugger."}},
      {"http from the environment",
       {.env_mode = "http", .env_port = "4100", .env_hosts = "a;b;c;d;e;f;g;h;i;j", .stored_enabled = true},
       false,
       false,
       {"Brevane.iOS: No IDE answered on port 4100 over HTTP (at a, b, c, d, e, f, g, h and 2 more); the app runs "
        "without the debugger."}},
      {"wifi without hosts",
       {.option_mode = "wifi", .option_port = 4100, .stored_enabled = true},
       false,
       false,
       {"Brevane.iOS: No IDE answered on port 4100 over WiFi (no address to try); the app runs without the "
        "debugger."}},
      {"start-up gave up first: said once, at the start",
       {.option_mode = "http", .option_port = 4100, .env_hosts = "127.0.0.1", .stored_enabled = true},
       false,
       true,
       {"Brevane.iOS: No IDE answered on port 4100 over HTTP (at 127.0.0.1); the app runs without the debugger."}},
      {"the IDE spoke", {.option_mode = "usb", .option_port = 4100, .stored_enabled = true}, true, false, {}},
      {"not debug-enabled", {.option_mode = "usb", .option_port = 4100}, false, false, {}},
      {"no port", {.option_mode = "usb", .stored_enabled = true}, false, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    debug_reset_state();
    captured().clear();
    for (const char *name : {"__BREVANE_DEBUG_MODE__", "__BREVANE_DEBUG_PORT__", "__BREVANE_DEBUG_HOSTS__"})
      unsetenv(name);
    fake_ide_speaks = c.speaks;
    if (c.startup_gave_up)
      EXPECT_TRUE(rendezvous_wait_debugging(timespec{}).config_timedout);
    run(c.sources);
    Strings said;
    for (const std::string &line : captured())
      if (line.rfind("Brevane.iOS: No IDE ", 0) == 0)
        said.push_back(line);
    EXPECT_EQ(said, c.lines);
  }
  fake_ide_speaks = false;
}

TEST_F(DebugConfigurationTest, OptionPortKeepsEnvironmentPortButRemovesIt)
{
  run({.option_port = 1234, .env_port = "999"});
  EXPECT_EQ(tessarine_get_wendlescope_port(), 1234);
  EXPECT_EQ(getenv("__BREVANE_DEBUG_PORT__"), nullptr);
  EXPECT_FALSE(logged("Brevane.iOS: Found port 999 in environment variables\n"));
}

TEST_F(DebugConfigurationTest, InvalidPortIsReportedAndStillSignals)
{
  run({.stored_enabled = true});
  EXPECT_EQ(captured(), Strings{"Brevane.iOS: Invalid IDE Port: -1\n"});
  EXPECT_EQ(last_transport, "none");
  EXPECT_TRUE(rendezvous_state().debugging_configured);
}

TEST_F(DebugConfigurationTest, NoneFromTheEnvironmentReadsNothingAndDoesNotSignal)
{
  run({.env_mode = "none", .env_port = "5", .stored_enabled = true});
  EXPECT_STREQ(tessarine_get_connection_mode(), "none");
  EXPECT_EQ(tessarine_get_wendlescope_port(), -1);
  EXPECT_STREQ(getenv("__BREVANE_DEBUG_PORT__"), "5") << "not read, so not removed";
  DebugRendezvous r = rendezvous_state();
  EXPECT_FALSE(r.debugging_configured);
  EXPECT_FALSE(r.profiler_configured);

  // A main thread that already decided to wait runs into its deadline.
  struct timespec soon;
  clock_gettime(CLOCK_REALTIME, &soon);
  soon.tv_nsec += 50 * 1000 * 1000;
  if (soon.tv_nsec >= 1000000000) {
    soon.tv_sec += 1;
    soon.tv_nsec -= 1000000000;
  }
  r = rendezvous_wait_debugging(soon);
  EXPECT_TRUE(r.config_timedout);
  EXPECT_FALSE(r.debugging_configured);
  r = rendezvous_wait_profiler(soon);
  EXPECT_TRUE(r.config_timedout) << "the second wait shares the verdict";
}

struct ShmCase {
  const char *name;
  std::string content;
  int32_t option_port;
  int32_t port;
  Strings lines; // after the "Read ... bytes" line
};

TEST_F(DebugConfigurationTest, SharedMemoryBlock)
{
  std::string key_path = dir_.file("vandry");
  const ShmCase cases[] = {
      {"port", "__BREVANE_DEBUG_PORT__=4711", -1, 4711, {"Brevane.iOS: Found port 4711 in shared memory\n"}},
      {"existing port stays",
       "__BREVANE_DEBUG_PORT__=4711",
       1000,
       1000,
       {"Brevane.iOS: Found port 4711 in shared memory, but not overriding existing port 1000\n"}},
      {"other lines, an empty one included",
       "hello\n__BREVANE_DEBUG_PORT__=12\n\nworld\n",
       -1,
       12,
       {"Brevane.iOS: Unknown data found in shared memory: hello\n", "Brevane.iOS: Found port 12 in shared memory\n",
        "Brevane.iOS: Unknown data found in shared memory: \n",
        "Brevane.iOS: Unknown data found in shared memory: world\n",
        "Brevane.iOS: Unknown data found in shared memory: \n"}},
      {"a full block without a terminator",
       std::string(1024, 'a'),
       -1,
       -1,
       {"Brevane.iOS: Unknown data found in shared memory: " + std::string(1024, 'a') + "\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    debug_reset_state();
    captured().clear();
    SharedBlock block(key_path, c.content);
    ASSERT_TRUE(block.ok()) << strerror(errno);
    run({.option_port = c.option_port}, LaunchModeExtension, key_path.c_str());
    ASSERT_GE(captured().size(), 1u);
    EXPECT_EQ(captured()[0].rfind("Brevane.iOS: Read 1024 bytes from shared memory: ", 0), 0u) << captured()[0];
    EXPECT_EQ(Strings(captured().begin() + 1, captured().end()), c.lines);
    EXPECT_EQ(tessarine_get_wendlescope_port(), c.port);
  }
}

// A port outside 1 to 65535 from any source is said to be wrong and
// becomes 0, which never connects; the socket would otherwise take its
// lower 16 bits (65536999 would reach port 999).
TEST_F(DebugConfigurationTest, OutOfRangePortsAreReportedAndNeverConnect)
{
  std::string key_path = dir_.file("vandry");
  struct Row {
    const char *name;
    Sources sources;
    const char *shm; // shared-memory content, or null
    std::string message;
  };
  const Row rows[] = {
      {"environment",
       {.env_port = "65536999", .stored_enabled = true},
       nullptr,
       "Brevane.iOS: The IDE port '65536999' in the environment is out of range (1 to 65535); the port is 0.\n"},
      {"environment, huge",
       {.env_port = "99999999999999999999", .stored_enabled = true},
       nullptr,
       "Brevane.iOS: The IDE port '99999999999999999999' in the environment is out of range (1 to 65535); the port "
       "is 0.\n"},
      {"environment, negative",
       {.env_port = "-7", .stored_enabled = true},
       nullptr,
       "Brevane.iOS: The IDE port '-7' in the environment is out of range (1 to 65535); the port is 0.\n"},
      {"configuration file",
       {.stored_enabled = true, .file = "Port: 70000\n"},
       nullptr,
       "Brevane.iOS: The IDE port '70000' in the configuration file is out of range (1 to 65535); the port is 0.\n"},
      {"shared memory",
       {.stored_enabled = true},
       "__BREVANE_DEBUG_PORT__=65536",
       "Brevane.iOS: The IDE port '65536' in shared memory is out of range (1 to 65535); the port is 0.\n"},
      {"environment, text after the digits",
       {.env_port = "4711x", .stored_enabled = true},
       nullptr,
       "Brevane.iOS: The IDE port '4711x' in the environment has text after its digits; the port is 4711.\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    debug_reset_state();
    captured().clear();
    last_transport = "none";
    std::unique_ptr<SharedBlock> block;
    if (row.shm != nullptr) {
      block = std::make_unique<SharedBlock>(key_path, row.shm);
      ASSERT_TRUE(block->ok()) << strerror(errno);
    }
    run(row.sources, row.shm != nullptr ? LaunchModeExtension : LaunchModeApp, key_path.c_str());
    EXPECT_TRUE(logged(row.message)) << ::testing::PrintToString(captured());
    bool valid = std::string(row.name).find("text after") != std::string::npos;
    EXPECT_EQ(tessarine_get_wendlescope_port(), valid ? 4711 : 0);
    EXPECT_EQ(last_transport, valid ? "wifi" : "none");
    if (!valid)
      EXPECT_TRUE(logged("Brevane.iOS: Invalid IDE Port: 0\n"));
  }

  // The exported setter takes any number; only a port of the range connects.
  debug_reset_state();
  captured().clear();
  last_transport = "none";
  run({.option_port = 70000, .stored_enabled = true});
  EXPECT_EQ(last_transport, "none");
  EXPECT_TRUE(logged("Brevane.iOS: Invalid IDE Port: 70000\n")) << ::testing::PrintToString(captured());
}

// ---- The settings file ----

using hostileplist::nested_binary;
using hostileplist::nested_text;
using hostileplist::nested_xml;

NSDictionary *ordinary_settings()
{
  return @{
    @"PreferenceSpecifiers" : @[
      @{@"Key" : @"__tessarine_debug_enabled",
        @"DefaultValue" : @"1",
        @"Titles" : @[ @"On", @"Off" ]},
      @{@"Key" : @"__wendlescope_host", @"DefaultValue" : @"automatic"}
    ]
  };
}

std::string serialized(NSPropertyListFormat format)
{
  NSData *data = [NSPropertyListSerialization dataWithPropertyList:ordinary_settings()
                                                            format:format
                                                           options:0
                                                             error:nullptr];
  return std::string(static_cast<const char *>([data bytes]), [data length]);
}

size_t depth_of(const std::string &bytes, size_t limit = 128)
{
  size_t depth = 0;
  EXPECT_TRUE(property_list_depth(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), limit, &depth));
  return depth;
}

TEST_F(DebugConfigurationTest, PropertyListDepthInEveryFormat)
{
  @autoreleasepool {
    EXPECT_EQ(depth_of(serialized(NSPropertyListXMLFormat_v1_0)), 4u);
    EXPECT_EQ(depth_of(serialized(NSPropertyListBinaryFormat_v1_0)), 4u);
    EXPECT_EQ(depth_of([[ordinary_settings() description] UTF8String]), 4u);
  }
  EXPECT_EQ(depth_of(nested_xml(7)), 7u);
  EXPECT_EQ(depth_of("<!-- <array> --><plist><array/><array><![CDATA[<dict>]]></array></plist>"), 1u);
  EXPECT_EQ(depth_of(nested_text(7)), 7u);
  EXPECT_EQ(depth_of(nested_binary(7)), 7u);
  // Past the limit, counting stops just past it; a cycle is deeper than any.
  EXPECT_GT(depth_of(nested_xml(100000)), 128u);
  EXPECT_GT(depth_of(nested_text(100000)), 128u);
  EXPECT_GT(depth_of(nested_binary(100000)), 128u);
  EXPECT_GT(depth_of(nested_binary(3, true)), 128u);

  // Binary tables that point outside the file.
  std::string broken = nested_binary(3);
  broken[broken.size() - 1] = '\x7f'; // the offset table's place
  size_t depth = 0;
  EXPECT_FALSE(property_list_depth(reinterpret_cast<const unsigned char *>(broken.data()), broken.size(), 128, &depth));
  std::string short_list = "bplist00";
  EXPECT_FALSE(
      property_list_depth(reinterpret_cast<const unsigned char *>(short_list.data()), short_list.size(), 128, &depth));
}

// In a child, so that a parser that overflows its stack fails one test
// instead of ending the suite: every deep or cyclic file is refused with one
// line and no specifiers, and a file at the limit is read.
void read_hostile_settings(const std::string &dir)
{
  struct Row {
    std::string name;
    std::string bytes;
    bool refused;
  };
  std::vector<Row> rows = {
      {"deep.plist", nested_xml(100000), true},       {"deep.strings", nested_text(100000), true},
      {"deep.bplist", nested_binary(100000), true},   {"cycle.bplist", nested_binary(2, true), true},
      {"at-the-limit.plist", nested_xml(128), false},
  };
  for (const Row &row : rows) {
    std::string path = dir + "/" + row.name;
    std::ofstream(path) << row.bytes;
    captured().clear();
    @autoreleasepool {
      read_settings_specifiers([NSString stringWithUTF8String:path.c_str()]);
    }
    std::string expected =
        "Brevane.iOS: The settings file " + path + " is nested deeper than 128 levels; its settings are ignored.\n";
    if (row.refused != logged(expected) || captured().size() != (row.refused ? 1u : 0u)) {
      fprintf(stderr, "%s: %s\n", row.name.c_str(), ::testing::PrintToString(captured()).c_str());
      _exit(2);
    }
  }
  @autoreleasepool {
    std::string path = dir + "/Root.plist";
    std::string bytes = serialized(NSPropertyListBinaryFormat_v1_0);
    std::ofstream(path) << bytes;
    NSArray *specifiers = read_settings_specifiers([NSString stringWithUTF8String:path.c_str()]);
    if ([specifiers count] != 2 || !captured().empty())
      _exit(3);
  }
  _exit(0);
}

TEST_F(DebugConfigurationTest, DeepOrCyclicSettingsFilesAreRefusedWithOneLine)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_hostile_settings(dir_.path()), ::testing::ExitedWithCode(0), "");
}

TEST_F(DebugConfigurationTest, SharedMemoryOnlyOutsideApps)
{
  std::string key_path = dir_.file("vandry");
  SharedBlock block(key_path, "__BREVANE_DEBUG_PORT__=4711");
  ASSERT_TRUE(block.ok());
  run({}, LaunchModeApp, key_path.c_str());
  EXPECT_EQ(tessarine_get_wendlescope_port(), -1);
  EXPECT_TRUE(captured().empty());
}

TEST_F(DebugConfigurationTest, SharedMemoryFailuresOnlySkipTheSource)
{
  run({}, LaunchModeEmbedded, "/nonexistent/vandry");
  EXPECT_EQ(captured(), Strings{"Brevane.iOS: Could not create shared memory key: No such file or directory\n"});

  debug_reset_state();
  captured().clear();
  std::string key_path = dir_.file("no-segment");
  run({}, LaunchModeEmbedded, key_path.c_str());
  EXPECT_EQ(captured(), Strings{"Brevane.iOS: Could not get shared memory id: No such file or directory\n"});
  EXPECT_TRUE(rendezvous_state().debugging_configured);
}

TEST_F(DebugConfigurationTest, LongFileLinesAreSplitAt127Bytes)
{
  // 127 bytes fill the buffer; the rest of the line reads as a line of its own.
  std::string filler(127 - 4, 'x');
  std::string text = "IP: " + filler + "Port: 77\n";
  run({.file = text.c_str()});
  EXPECT_EQ(hosts_now(), Strings{filler});
  EXPECT_EQ(tessarine_get_wendlescope_port(), 77);
  EXPECT_EQ(captured(), Strings{"Brevane.iOS: Added IP to look for the IDE: " + filler + "\n"});
}

// The launch takes the debug variables on the main thread, before the
// configuration thread starts: they are gone from the environment at once,
// and the next configuration uses what was taken.
TEST_F(DebugConfigurationTest, TakenEnvironmentServesTheNextConfiguration)
{
  setenv("__BREVANE_DEBUG_MODE__", "http", 1);
  setenv("__BREVANE_DEBUG_PORT__", "41", 1);
  setenv("__BREVANE_DEBUG_HOSTS__", "a;b", 1);
  tessarine_take_debug_environment();
  EXPECT_EQ(getenv("__BREVANE_DEBUG_MODE__"), nullptr);
  EXPECT_EQ(getenv("__BREVANE_DEBUG_PORT__"), nullptr);
  EXPECT_EQ(getenv("__BREVANE_DEBUG_HOSTS__"), nullptr);
  setenv("__BREVANE_DEBUG_PORT__", "99", 1); // set after the taking: not seen
  run({.stored_enabled = true});
  EXPECT_STREQ(tessarine_get_connection_mode(), "http");
  EXPECT_EQ(tessarine_get_wendlescope_port(), 41);
  EXPECT_EQ(hosts_now(), (Strings{"a", "b"}));
  EXPECT_STREQ(getenv("__BREVANE_DEBUG_PORT__"), "99") << "the configuration changes nothing itself";
  unsetenv("__BREVANE_DEBUG_PORT__");
}

// The settings and the user defaults only decide whether to connect, which
// a release build never does: it does not read them. Debug is enabled here
// through the defaults' registration domain (held in memory only) and no
// port is given, so a debug build reports the port and a release build says
// nothing; both signal the main thread.
TEST_F(DebugConfigurationTest, OnlyADebugBuildReadsTheUserDefaults)
{
  @autoreleasepool {
    [[NSUserDefaults standardUserDefaults]
        registerDefaults:[NSDictionary dictionaryWithObject:@"YES" forKey:@"__tessarine_debug_enabled"]];
  }
  brevane_set_bundle_path("/nonexistent.app"); // no settings bundle there
  bool saved = brevane_debug_mode;
  struct Case {
    bool debug_build;
    Strings lines;
  } cases[] = {
      {true, {"Brevane.iOS: Invalid IDE Port: -1\n"}},
      {false, {}},
  };
  for (const Case &c : cases) {
    debug_reset_state();
    captured().clear();
    brevane_debug_mode = c.debug_build;
    tessarine_configure_debugging();
    EXPECT_EQ(captured(), c.lines) << "debug build: " << c.debug_build;
    EXPECT_TRUE(rendezvous_state().debugging_configured) << "debug build: " << c.debug_build;
  }
  brevane_debug_mode = saved;
}

// The launch's working directory (the bundle's, where the configuration
// file would be) is a scratch directory for the length of a test.
class InScratchDirectory {
public:
  InScratchDirectory() : saved_(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(dir_.path().c_str()), 0); }
  ~InScratchDirectory()
  {
    EXPECT_EQ(chdir(saved_), 0);
    free(saved_);
  }
  const testsupport::TempDir &dir() const { return dir_; }

private:
  testsupport::TempDir dir_;
  char *saved_;
};

// A debug build that cannot reach the IDE (no port from any source) reads
// no settings and no user defaults, as a release build; verbose logging
// still reads them, for its line about the missing port, and so does a
// bundle with a settings file, whose problems the configuration reports.
TEST_F(DebugConfigurationTest, NoUserDefaultsWithoutAWayToTheIde)
{
  @autoreleasepool {
    [[NSUserDefaults standardUserDefaults]
        registerDefaults:[NSDictionary dictionaryWithObject:@"YES" forKey:@"__tessarine_debug_enabled"]];
  }
  InScratchDirectory scratch;
  brevane_set_bundle_path("/nonexistent.app");
  bool saved = brevane_debug_mode;
  int32_t saved_level = brevane_log_level;
  brevane_debug_mode = true;
  struct Case {
    int32_t log_level;
    bool settings_file;
    Strings lines;
  } cases[] = {
      {0, false, {}},
      {1, false, {"Brevane.iOS: Invalid IDE Port: -1\n"}},
      {0, true, {"Brevane.iOS: Invalid IDE Port: -1\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "log level " << c.log_level << ", settings file " << c.settings_file);
    debug_reset_state();
    captured().clear();
    brevane_log_level = c.log_level;
    if (c.settings_file)
      scratch.dir().file("Settings.bundle/Root.plist", "{}");
    tessarine_take_debug_environment();
    EXPECT_FALSE(debug_ide_may_connect());
    tessarine_configure_debugging();
    EXPECT_EQ(captured(), c.lines);
    EXPECT_TRUE(rendezvous_state().debugging_configured);
  }
  brevane_log_level = saved_level;
  brevane_debug_mode = saved;
}

TEST_F(DebugConfigurationTest, GetPreference)
{
  @autoreleasepool {
    NSArray *specifiers = @[
      @{@"Key" : @"a"}, @{@"Key" : @"b", @"DefaultValue" : @"first"}, @{@"Key" : @"b", @"DefaultValue" : @"second"}
    ];
    FakeDefaults *defaults = [[[FakeDefaults alloc] init] autorelease];
    defaults->values = [@{@"a" : @"stored", @"c" : @"stored"} retain];
    EXPECT_EQ(get_preference(specifiers, defaults, @"a"), nil) << "a specifier without a default value";
    EXPECT_TRUE([get_preference(specifiers, defaults, @"b") isEqual:@"first"]);
    EXPECT_TRUE([get_preference(specifiers, defaults, @"c") isEqual:@"stored"]);
    EXPECT_EQ(get_preference(specifiers, nil, @"c"), nil);
    EXPECT_EQ(get_preference(nil, nil, @"c"), nil);
  }
}

// The main thread's side of start-up.
class StartUpTest : public debugtest::DebugTest {
protected:
  void SetUp() override
  {
    DebugTest::SetUp();
    saved_ = brevane_debug_mode;
    brevane_debug_mode = true;
    unsetenv("MONO_TRACE");
  }
  void TearDown() override
  {
    brevane_debug_mode = saved_;
    DebugTest::TearDown();
  }
  bool saved_ = false;
};

TEST_F(StartUpTest, WaitsForTheConfigurationThread)
{
  std::thread configuration([] {
    @autoreleasepool {
      DebugSources sources;
      sources.config_file = "/nonexistent/" TESSARINE_CONFIG_FILE;
      configure_debugging(sources);
    }
  });
  tessarine_start_debugging();
  tessarine_start_profiling();
  configuration.join();
  DebugRendezvous r = rendezvous_state();
  EXPECT_TRUE(r.debugging_configured);
  EXPECT_TRUE(r.profiler_configured);
  EXPECT_EQ(debug_get_loaded_debugger_fd(), -1);
  EXPECT_EQ(debug_get_loaded_profiler(), nullptr);
  EXPECT_EQ(captured(), (Strings{"Brevane.iOS: Debugger not loaded (disabled).\n",
                                 "Brevane.iOS: Profiler not loaded (disabled)\n"}));
}

// Only a port can lead to the IDE; what the launch took from its options
// and the environment (and whether the bundle has a configuration file, or
// the build tool's shared memory may be read) says whether one can come.
TEST_F(StartUpTest, OnlyAPortMakesTheIdeReachable)
{
  InScratchDirectory scratch;
  struct Case {
    const char *name;
    const char *option_mode;
    int32_t option_port;
    const char *env_mode;
    const char *env_port;
    const char *env_hosts;
    bool file;
    LaunchMode launch_mode;
    bool reachable;
  } cases[] = {
      {"nothing", nullptr, -1, nullptr, nullptr, nullptr, false, LaunchModeApp, false},
      {"hosts without a port", nullptr, -1, "wifi", nullptr, "192.0.2.1", false, LaunchModeApp, false},
      {"option port", nullptr, 5, nullptr, nullptr, nullptr, false, LaunchModeApp, true},
      {"option port 0, which wins", nullptr, 0, nullptr, "5", nullptr, true, LaunchModeApp, false},
      {"environment port", nullptr, -1, nullptr, "5", nullptr, false, LaunchModeApp, true},
      {"environment port 0", nullptr, -1, nullptr, "0", nullptr, true, LaunchModeApp, false},
      {"environment port -1, out of range, is 0", nullptr, -1, nullptr, "-1", nullptr, true, LaunchModeApp, false},
      {"environment port with text after its digits", nullptr, -1, nullptr, "12ab", nullptr, false, LaunchModeApp,
       true},
      {"configuration file", nullptr, -1, nullptr, nullptr, nullptr, true, LaunchModeApp, true},
      {"shared memory outside an app", nullptr, -1, nullptr, nullptr, nullptr, false, LaunchModeEmbedded, true},
      {"mode none from the environment", nullptr, 5, "none", "5", nullptr, true, LaunchModeApp, false},
      {"mode none as an option", "none", 5, nullptr, "5", nullptr, true, LaunchModeApp, false},
      {"an option mode keeps the environment's none out", "usb", 5, "none", nullptr, nullptr, false, LaunchModeApp,
       true},
  };
  LaunchMode saved_mode = brevane_launch_mode;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    debug_reset_state();
    for (const char *name : {"__BREVANE_DEBUG_MODE__", "__BREVANE_DEBUG_PORT__", "__BREVANE_DEBUG_HOSTS__"})
      unsetenv(name);
    if (c.option_mode != nullptr)
      tessarine_set_connection_mode(c.option_mode);
    tessarine_set_wendlescope_port(c.option_port);
    if (c.env_mode != nullptr)
      setenv("__BREVANE_DEBUG_MODE__", c.env_mode, 1);
    if (c.env_port != nullptr)
      setenv("__BREVANE_DEBUG_PORT__", c.env_port, 1);
    if (c.env_hosts != nullptr)
      setenv("__BREVANE_DEBUG_HOSTS__", c.env_hosts, 1);
    if (c.file)
      scratch.dir().file(TESSARINE_CONFIG_FILE, "Port: 7\n");
    else
      unlink(TESSARINE_CONFIG_FILE);
    brevane_launch_mode = c.launch_mode;
    tessarine_take_debug_environment();
    brevane_launch_mode = saved_mode;
    EXPECT_EQ(debug_ide_may_connect(), c.reachable);
  }
  for (const char *name : {"__BREVANE_DEBUG_MODE__", "__BREVANE_DEBUG_PORT__", "__BREVANE_DEBUG_HOSTS__"})
    unsetenv(name);
}

// Without a way to the IDE the launch does not wait for the configuration:
// nothing signals here, and neither wait runs into its deadline.
TEST_F(StartUpTest, NoWaitWhenTheIdeCannotBeReached)
{
  InScratchDirectory scratch;
  tessarine_take_debug_environment();
  ASSERT_FALSE(debug_ide_may_connect());
  tessarine_start_debugging();
  tessarine_start_profiling();
  DebugRendezvous r = rendezvous_state();
  EXPECT_FALSE(r.config_timedout);
  EXPECT_FALSE(r.debugging_configured);
  EXPECT_EQ(debug_get_loaded_debugger_fd(), -1);
  EXPECT_EQ(debug_get_loaded_profiler(), nullptr);
  EXPECT_EQ(captured(), (Strings{"Brevane.iOS: Debugger not loaded (disabled).\n",
                                 "Brevane.iOS: Profiler not loaded (disabled)\n"}));
}

TEST_F(StartUpTest, ModeNoneNeitherWaitsNorLoads)
{
  tessarine_set_connection_mode("none");
  tessarine_start_debugging();
  tessarine_start_profiling();
  EXPECT_EQ(captured(), Strings{"Brevane.iOS: Not connecting to the IDE, debug has been disabled\n"});
  EXPECT_FALSE(rendezvous_state().config_timedout);
}

TEST_F(StartUpTest, DebugModeOffDoesNothing)
{
  brevane_debug_mode = false;
  tessarine_start_debugging();
  tessarine_start_profiling();
  EXPECT_TRUE(captured().empty());
  EXPECT_FALSE(rendezvous_state().config_timedout);
}

TEST_F(StartUpTest, WaitEndsWhenSignalled)
{
  struct timespec far;
  clock_gettime(CLOCK_REALTIME, &far);
  far.tv_sec += 60;
  std::thread signaller([] { rendezvous_signal_debugging(); });
  DebugRendezvous r = rendezvous_wait_debugging(far);
  signaller.join();
  EXPECT_TRUE(r.debugging_configured);
  EXPECT_FALSE(r.profiler_configured);
  EXPECT_FALSE(r.config_timedout);
}

} // namespace
