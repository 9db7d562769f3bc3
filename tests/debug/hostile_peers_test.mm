// Peers that try to harm the app through the debug connection: profiler
// options that write files or run commands, a second debugger designation,
// descriptor exhaustion, silent peers and handshakes, a heap-shot listener
// that never accepts, output connections whose peer goes away, and the
// relays of replaced output connections.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <mono/jit/jit.h>

#include "debug-test-support.h"
#include "log-profiler-options.h"
#include "loopback.h"
#include "mono-private.h"
#include "tunnel-ide.h"

namespace {

using testsupport::connect_to_loopback;
using testsupport::free_port;
using testsupport::loopback;

using debugtest::captured;
using debugtest::logged;
using debugtest::logged_with_prefix;
using Strings = std::vector<std::string>;

using debugtest::frame;
// The host's end is handed to the host, which may keep or close it.
using Pair = debugtest::SocketPair<debugtest::HostEnd::HandedOver>;

int open_descriptors()
{
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (struct dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      n++;
  closedir(dir);
  return n - 1; // the directory's own
}

class HostilePeerTest : public debugtest::DebugTest {};

// ---- Profiler options ----

class TempFolder {
public:
  TempFolder()
  {
    char pattern[] = "/tmp/brevane-profiles-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() { rmdir(path.c_str()); }
  std::string path;
};

// Every spelling that reaches the profiler's output or port, as the
// profiler itself unquotes them, is refused, and then no profiler starts.
TEST_F(HostilePeerTest, ProfilerOutputStaysAPlainFileInTheDataFolder)
{
  TempFolder folder;
  const std::string out = "output=" + folder.path + "/";
  const std::string refused = "Brevane.iOS: Refused the profiler option '";
  const std::string plain = "': only a plain file name is accepted.";
  const std::string command = "': it names a file or a command.";
  const std::string port = "': it opens a listening port.";
  struct Row {
    const char *argument;
    std::string description; // "" when nothing is to be loaded
    Strings refusals;
  };
  const Row rows[] = {
      {"log:output=profile.mlpd,alloc", "log:alloc," + out + "profile.mlpd", {}},
      {"log:alloc", "log:alloc," + out + "output.mlpd", {}},
      {"log:output,sample=100", "log:sample=100," + out + "output.mlpd", {}},
      {"log", "log:" + out + "output.mlpd", {}},
      {"log:", "log:" + out + "output.mlpd", {}},
      {"log:output=|sh -c 'touch pwned'", "", {refused + "output=|sh -c touch pwned" + plain}},
      {"log:\"output=|CMD\"", "", {refused + "output=|CMD" + plain}},
      {"log:\\output=|CMD", "", {refused + "output=|CMD" + plain}},
      {"log:out'put=|CMD", "", {refused + "output=|CMD" + plain}},
      {"log:outputs=|CMD", "", {refused + "outputs=|CMD" + plain}},
      {"log:heapshot,output=#2", "", {refused + "output=#2" + plain}},
      {"log:output=/etc/passwd,calls", "", {refused + "output=/etc/passwd" + plain}},
      {"log:output=../up", "", {refused + "output=../up" + plain}},
      {"log:output=-dash", "", {refused + "output=-dash" + plain}},
      {"log:output=+name", "", {refused + "output=+name" + plain}},
      {"log:output=", "", {refused + "output=" + plain}},
      {"log:report,covfilter-file=/etc/shadow,sample",
       "",
       {refused + "report" + command, refused + "covfilter-file=/etc/shadow" + command}},
      {"log:zip", "", {refused + "zip" + command}},
      {"log:port=9000", "", {refused + "port=9000" + port}},
      {"log:p\"ort=9000\"", "", {refused + "port=9000" + port}},
      {"log:ports=9000", "", {refused + "ports=9000" + port}},
      {"log:help", "", {refused + "help': it ends the app."}},
      {"log:alloc=1", "", {refused + "alloc=1': its value is not one the host passes on."}},
      {"log:X", "", {refused + "X': it is not an option the host passes on."}},
  };
  bool saved_pump = brevane_gc_pump;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.argument);
    debug_reset_state();
    debug_set_profiler_output_folder(folder.path.c_str());
    captured().clear();
    Pair pair;
    // An earlier accepted choice is replaced by the refused one.
    pair.send("start profiler: log:alloc");
    pair.send(std::string("start profiler: ") + row.argument);
    close(pair.ide);
    pair.ide = -1;
    EXPECT_FALSE(tessarine_process_connection(pair.host));
    close(pair.host);
    if (row.description.empty())
      EXPECT_EQ(debug_get_profiler_description(), nullptr) << debug_get_profiler_description();
    else
      EXPECT_STREQ(debug_get_profiler_description(), row.description.c_str());
    Strings refusals;
    for (auto &line : captured())
      if (line.compare(0, 20, "Brevane.iOS: Refused") == 0)
        refusals.push_back(line);
    EXPECT_EQ(refusals, row.refusals);
    EXPECT_EQ(logged("Brevane.iOS: The profiler will not be started."), !row.refusals.empty());
  }
  debug_set_profiler_output_folder(nullptr);
  brevane_gc_pump = saved_pump;

  // Without a folder set, the app's own documents folder.
  debug_reset_state();
  Pair pair;
  pair.send("start profiler: log:output=x.mlpd");
  close(pair.ide);
  pair.ide = -1;
  tessarine_process_connection(pair.host);
  close(pair.host);
  NSString *documents = [NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, YES) firstObject];
  EXPECT_EQ(std::string(debug_get_profiler_description()),
            "log:output=" + quote_log_profiler_option([documents UTF8String]) + "/x.mlpd");
  brevane_gc_pump = saved_pump;
}

// ---- A second debugger designation ----

std::string read_available(int fd, int ms)
{
  std::string got;
  struct pollfd ready = {fd, POLLIN, 0};
  while (poll(&ready, 1, ms) == 1) {
    char buffer[64];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0)
      break;
    got.append(buffer, static_cast<size_t>(n));
    ms = 50;
  }
  return got;
}

// In a child: after start-up has loaded the agent on the first connection,
// a second "start debugger: sdb" changes nothing the agent uses.
void second_designation()
{
  Pair first;
  first.send("start debugger: sdb");
  if (!tessarine_process_connection(first.host))
    _exit(2);
  brevane_debug_mode = true;
  tessarine_start_debugging();
  if (debug_get_loaded_debugger_fd() != first.host)
    _exit(3);

  Pair second;
  second.send("start debugger: sdb");
  if (!tessarine_process_connection(second.host))
    _exit(4);
  auto *transport = static_cast<const DebuggerTransport *>(debug_get_transport());
  if (!transport->send(const_cast<char *>("agent"), 5))
    _exit(5);
  if (read_available(first.ide, 2000) != "agent")
    _exit(6);
  // The second connection serves nobody and is closed.
  if (read_available(second.ide, 200) != "")
    _exit(7);
  _exit(0);
}

TEST_F(HostilePeerTest, ASecondDebuggerDesignationDoesNotTakeTheSessionOver)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(second_designation(), ::testing::ExitedWithCode(0), "");
}

// ---- Descriptor exhaustion ----

// The hostile IDE, reached over Wi-Fi, hands every new connection over with
// "discard" or "start debugger: sdb" and forgets it at once.
TEST_F(HostilePeerTest, TakenOverConnectionsDoNotPileUp)
{
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
  listen(listener, 4);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length);
  tessarine_set_wendlescope_port(ntohs(address.sin_port));
  int before = open_descriptors();
  NSArray *hosts = @[ @"127.0.0.1" ];
  std::thread transport([hosts] { tessarine_connect_wifi((__bridge void *)hosts); });
  for (int i = 0; i < 300; i++) {
    struct pollfd ready = {listener, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1) << i;
    int fd = accept(listener, nullptr, nullptr);
    std::string command = frame(i % 3 == 0 ? "start debugger: sdb" : "discard");
    ASSERT_EQ(write(fd, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    close(fd);
  }
  struct pollfd ready = {listener, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  int last = accept(listener, nullptr, nullptr);
  std::string ping = frame("ping");
  ASSERT_EQ(write(last, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(read_available(last, 10000).size(), 5u);
  int during = open_descriptors();
  shutdown(last, SHUT_WR);
  transport.join();
  close(last);
  close(listener);
  // The last connection at both ends, the few discarded connections kept
  // and the designated debugger connection at most.
  EXPECT_LE(during - before, 2 + 4 + 1) << "descriptors kept: " << during - before;
  EXPECT_EQ(logged_with_prefix("Brevane.iOS: Established connection with the IDE"), 301u);
}

// In a child limited to 256 descriptors: a hostile IDE hands over 400
// connections, and the runtime still starts afterwards.
void flood_then_start_the_runtime()
{
  struct rlimit limit = {256, 256};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    _exit(2);
  debug_log_sink = nullptr;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = loopback(0);
  bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
  listen(listener, 4);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length);
  tessarine_set_wendlescope_port(ntohs(address.sin_port));
  std::thread transport([] {
    @autoreleasepool {
      NSArray *hosts = @[ @"127.0.0.1" ];
      tessarine_connect_wifi((__bridge void *)hosts);
    }
  });
  for (int i = 0; i < 400; i++) {
    struct pollfd ready = {listener, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1)
      _exit(3);
    int fd = accept(listener, nullptr, nullptr);
    if (fd == -1)
      _exit(6); // out of descriptors
    std::string command = frame("discard");
    (void)!write(fd, command.data(), command.size());
    close(fd);
  }
  struct pollfd ready = {listener, POLLIN, 0};
  if (poll(&ready, 1, 10000) != 1)
    _exit(4);
  close(accept(listener, nullptr, nullptr)); // ends the conversation
  transport.join();
  mono_jit_init_version("descriptor-limit-test", "v4.0.30319");
  MonoString *text = mono_string_new(mono_domain_get(), "started");
  _exit(text != nullptr ? 0 : 5);
}

TEST_F(HostilePeerTest, TheRuntimeStartsAfterAFloodUnderA256DescriptorLimit)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(flood_then_start_the_runtime(), ::testing::ExitedWithCode(0), "");
}

// Sends the death test's own standard streams nowhere.
void discard_standard_streams()
{
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  close(null);
}

void redirect_many_times()
{
  int before = open_descriptors();
  for (int i = 0; i < 200; i++) {
    Pair pair;
    pair.send(i % 2 == 0 ? "connect output" : "connect stdout");
    if (!tessarine_process_connection(pair.host))
      _exit(2);
  }
  int after = open_descriptors();
  // The relays hold the last connections; the app keeps the relays' control
  // channel (two ends) and a copy of each local connection a stream goes to
  // (two at most).
  _exit(after - before <= 4 ? 0 : 3);
}

TEST_F(HostilePeerTest, RedirectionsKeepNoExtraDescriptors)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        discard_standard_streams();
        redirect_many_times();
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- Silent peers ----

TEST_F(HostilePeerTest, SilentPeersEndTheirConversation)
{
  debug_set_command_timeouts(300, 200);
  const std::string timed_out = "Brevane.iOS: Error while receiving command from the IDE (Connection timed out)\n";
  struct Row {
    const char *name;
    std::string bytes;
  };
  const Row rows[] = {
      {"says nothing", ""},
      {"stops inside a frame", std::string(1, char(10)) + "abc"},
      {"stops after a command", frame("ping")},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    captured().clear();
    Pair pair;
    ASSERT_EQ(write(pair.ide, row.bytes.data(), row.bytes.size()), static_cast<ssize_t>(row.bytes.size()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tessarine_process_connection(pair.host));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(logged(timed_out)) << ::testing::PrintToString(captured());
    close(pair.host);
  }
}

// Anyone may listen on the heap-shot port, another user included. The host
// only ever writes "heapshot\n" there and reads nothing back, so such a
// listener cannot drive the app; but one that never accepts, its queue
// full, must not hold the IDE's later commands.
TEST_F(HostilePeerTest, AHeapshotListenerThatNeverAcceptsDoesNotHoldTheCommands)
{
  debug_set_heapshot_connect_timeout(300);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  // The one queued connection fills the listener's queue.
  int queued = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);

  Pair pair;
  pair.send("set heapshot port: " + std::to_string(ntohs(address.sin_port)));
  pair.send("heapshot");
  pair.send("ping");
  shutdown(pair.ide, SHUT_WR);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tessarine_process_connection(pair.host));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  char pong[5];
  EXPECT_EQ(recv_uninterrupted(pair.ide, pong, sizeof(pong)), 5);
  EXPECT_EQ(std::string(pong, 5), std::string("pong\0", 5));
  EXPECT_TRUE(logged("Brevane.iOS: Failed to connect to profiler to request a heapshot: Connection timed out\n"))
      << ::testing::PrintToString(captured());
  close(pair.host);
  close(queued);
  close(listener);
}

TEST_F(HostilePeerTest, ASilentPeerDoesNotHoldTheUsbTransport)
{
  debug_set_command_timeouts(300, 200);
  uint16_t port = free_port();
  tessarine_set_wendlescope_port(port);
  std::thread transport(tessarine_connect_usb);
  int silent = connect_to_loopback(port);
  ASSERT_NE(silent, -1);
  transport.join(); // ends once the silent conversation has timed out
  close(silent);
  EXPECT_TRUE(logged("Brevane.iOS: Error while receiving command from the IDE (Connection timed out)\n"));
}

// In a child: the IDE designates the debugger and then never answers the
// handshake; the JIT's start goes on without the debugger.
void stalled_handshake()
{
  debug_log_sink = nullptr;
  Pair pair;
  pair.send("start debugger: sdb");
  if (!tessarine_process_connection(pair.host))
    _exit(2);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(9); // start-up hung
  }).detach();
  debug_set_handshake_timeout(300);
  brevane_debug_mode = true;
  tessarine_start_debugging();
  mono_jit_init_version("stalled-handshake-test", "v4.0.30319");
  // Managed code runs.
  MonoString *text = mono_string_new(mono_domain_get(), "started");
  char *utf8 = mono_string_to_utf8(text);
  bool ok = strcmp(utf8, "started") == 0;
  mono_free(utf8);
  fprintf(stderr, "app started\n");
  _exit(ok ? 0 : 3);
}

TEST_F(HostilePeerTest, AStalledDebuggerHandshakeDoesNotHoldTheApp)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stalled_handshake(), ::testing::ExitedWithCode(0),
              "Brevane.iOS: Handshake error with IDE\\.(.|\n)*Brevane.iOS: The debugger did not complete its "
              "handshake within 300 ms; the app starts without it\\.(.|\n)*app started");
}

// ---- The tunnel's peer on this machine ----

// Another user's HTTP server on the IDE's port answers the download with
// 200 and a "ping": the tunnel refuses it with one line before the command
// channel sees a byte, so nothing is ever uploaded to it.
TEST_F(HostilePeerTest, TheTunnelRefusesAnotherUsersServer)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to serve as another user";
  uint16_t port = 0;
  pid_t other = debugtest::fork_peer_as(
      debugtest::kOtherUser,
      [](const auto &announce) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = loopback(0);
        socklen_t length = sizeof(address);
        if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
            listen(listener, 8) != 0)
          return 3;
        getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length);
        announce(ntohs(address.sin_port));
        // Serves for 3 seconds; an upload means the app answered.
        std::vector<int> open;
        bool uploaded = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
          std::vector<struct pollfd> fds = {{listener, POLLIN, 0}};
          for (int fd : open)
            fds.push_back({fd, POLLIN, 0});
          if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
          if (fds[0].revents != 0)
            open.push_back(accept(listener, nullptr, nullptr));
          for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents == 0)
              continue;
            char request[4096];
            ssize_t n = recv(fds[i].fd, request, sizeof(request) - 1, 0);
            if (n <= 0)
              continue;
            request[n] = '\0';
            if (strncmp(request, "POST /upload", 12) == 0)
              uploaded = true;
            if (strncmp(request, "GET /download", 13) == 0) {
              std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + frame("ping");
              (void)!write(fds[i].fd, reply.data(), reply.size());
            }
          }
        }
        return uploaded ? 1 : 0;
      },
      &port);
  ASSERT_NE(port, 0);
  tessarine_set_wendlescope_port(port);
  auto accepted = std::make_shared<std::atomic<int>>(0);
  BrevaneHttpConnection *connection = [[BrevaneHttpConnection alloc] init];
  [connection setIp:@"127.0.0.1"];
  [connection connect:@"127.0.0.1"
                   port:port
      completionHandler:^(bool success) {
        if (success)
          ++*accepted;
      }];
  // What the command channel would read: nothing, and then the end.
  int front = [connection fileDescriptor];
  bool refused = false;
  for (int tries = 0; tries < 500 && !refused; tries++) {
    refused = logged_with_prefix("Brevane.iOS: Refused a connection from user 65534") == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused) << ::testing::PrintToString(captured());
  char byte;
  EXPECT_LE(recv(front, &byte, 1, MSG_DONTWAIT), 0) << "a byte of the other user's stream arrived";
  EXPECT_EQ(debugtest::exit_code(other), 0) << "the app answered the other user's ping";
  EXPECT_EQ(*accepted, 0);
  EXPECT_EQ(logged_with_prefix("Brevane.iOS: Refused"), 1u) << ::testing::PrintToString(captured());
  EXPECT_EQ(logged_with_prefix("Brevane.iOS: Connection to the debugger failed"), 0u);
  [connection release];
}

int running_threads()
{
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  while (struct dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.')
      n++;
  closedir(dir);
  return n;
}

// A hostile IDE, in a process of its own, takes over every tunnel
// connection it is given, 100 times: the connections it leaves behind give
// their descriptors and threads back, and the transport keeps only a few.
TEST_F(HostilePeerTest, TunnelTakeOversGiveBackDescriptorsAndThreads)
{
  const int takeovers = 100;
  int base = debug_get_http_connect_counter();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t ide_process = fork();
  if (ide_process == 0) {
    httptest::TunnelIde ide;
    uint16_t port = ide.port();
    (void)!write(ready[1], &port, sizeof(port));
    for (int i = 1; i <= takeovers; i++) {
      if (!ide.wait_downloads(static_cast<size_t>(i)))
        _exit(3);
      ide.send(base + i, frame(i % 3 == 0 ? "start debugger: sdb" : "discard"));
    }
    pause();
    _exit(0);
  }
  uint16_t port = 0;
  ASSERT_EQ(read(ready[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  close(ready[0]);
  close(ready[1]);
  tessarine_set_wendlescope_port(port);
  int descriptors_before = open_descriptors(), threads_before = running_threads();
  std::thread transport([] {
    @autoreleasepool {
      NSArray *hosts = @[ @"127.0.0.1" ];
      brevane_connect_http((__bridge void *)hosts);
    }
  });
  // 100 take-overs take 10-20 s alone and more on a loaded machine.
  for (int tries = 0; tries < 9000 && debug_get_http_connect_counter() < base + takeovers + 1; tries++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(debug_get_http_connect_counter(), base + takeovers + 1);
  // The ones left behind end within moments; the few in use stay: four
  // discarded, the debugger's, the one in conversation, each with its socket
  // pair, its download and its session's wake-up pair, and a send thread,
  // a session worker and a delegate queue; and a few of the process's own
  // (the console watcher, the resolver).
  const int descriptors_kept = 6 * 5 + 8, threads_kept = 6 * 3 + 4;
  int descriptors = 0, threads = 0;
  for (int tries = 0; tries < 500; tries++) {
    descriptors = open_descriptors() - descriptors_before;
    threads = running_threads() - threads_before;
    if (descriptors <= descriptors_kept && threads <= threads_kept)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(descriptors, descriptors_kept);
  EXPECT_LE(threads, threads_kept);
  // The IDE goes away: the last conversation, and the phase, end.
  kill(ide_process, SIGKILL);
  waitpid(ide_process, nullptr, 0);
  transport.join();
}

// A hosts list of 40 addresses makes at most 16 tunnel connections at once,
// each with its threads and descriptors; the rest are named and skipped.
TEST_F(HostilePeerTest, TheTunnelOpensAtMost16ConnectionsAtOnce)
{
  httptest::TunnelIde ide;
  ASSERT_TRUE(ide.ok());
  tessarine_set_wendlescope_port(ide.port());
  int base = debug_get_http_connect_counter();
  NSMutableArray *hosts = [NSMutableArray arrayWithObject:@"127.0.0.1"];
  for (int i = 2; i <= 40; i++)
    [hosts addObject:[NSString stringWithFormat:@"127.0.0.%d", i]];
  std::thread transport([hosts] {
    @autoreleasepool {
      brevane_connect_http((__bridge void *)hosts);
    }
  });
  ASSERT_TRUE(ide.wait_downloads(1));
  // The first address wins and talks; then its IDE ends the phase.
  ide.send(base + 1, frame("ping"));
  EXPECT_EQ(ide.received(base + 1, 5), std::string("pong\0", 5));
  ide.end(base + 1);
  transport.join();
  EXPECT_EQ(debug_get_http_connect_counter(), base + 16);
  EXPECT_EQ(logged_with_prefix("Brevane.iOS: Not connecting to 127.0.0."), 24u);
  EXPECT_TRUE(logged("Brevane.iOS: Not connecting to 127.0.0.40: 16 tunnel connections are open already."));
}

// ---- The profiler's command listener ----

// This machine's own IPv4 address other than loopback, or 0.
in_addr_t own_address()
{
  struct ifaddrs *list = nullptr;
  in_addr_t found = 0;
  if (getifaddrs(&list) != 0)
    return 0;
  for (struct ifaddrs *entry = list; entry != nullptr && found == 0; entry = entry->ifa_next)
    if (entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET) {
      in_addr_t address = reinterpret_cast<struct sockaddr_in *>(entry->ifa_addr)->sin_addr.s_addr;
      if ((ntohl(address) >> 24) != 127)
        found = address;
    }
  freeifaddrs(list);
  return found;
}

// The port of this process's listener on the any-address, or 0.
uint16_t listener_on_any_address()
{
  for (int fd = 3; fd < 1024; fd++) {
    int listening = 0;
    socklen_t size = sizeof(listening);
    struct sockaddr_in address = {};
    socklen_t length = sizeof(address);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) == 0 && address.sin_family == AF_INET &&
        address.sin_addr.s_addr == htonl(INADDR_ANY))
      return ntohs(address.sin_port);
  }
  return 0;
}

bool connects_within(in_addr_t to, uint16_t port, int ms)
{
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = to;
  bool connected = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0;
  if (!connected && errno == EINPROGRESS) {
    struct pollfd ready = {fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof(error);
    connected = poll(&ready, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(fd);
  return connected;
}

// In a child: the IDE asks for heap shots on demand; the profiler's command
// listener, on every interface, answers loopback and nothing else.
void profiler_listener_loopback_only(const char *folder)
{
  debug_log_sink = nullptr;
  debug_set_profiler_output_folder(folder);
  Pair pair;
  pair.send("start profiler: log:heapshot=ondemand");
  close(pair.ide);
  pair.ide = -1;
  tessarine_process_connection(pair.host);
  brevane_debug_mode = true;
  tessarine_start_profiling();
  if (debug_get_loaded_profiler() == nullptr)
    _exit(2);
  mono_jit_init_version("profiler-listener-test", "v4.0.30319");
  uint16_t port = listener_on_any_address();
  if (port == 0)
    _exit(3);
  if (!connects_within(htonl(INADDR_LOOPBACK), port, 2000))
    _exit(4);
  in_addr_t own = own_address();
  if (own != 0 && connects_within(own, port, 500))
    _exit(5); // reached from this machine's network address
  _exit(0);
}

TEST_F(HostilePeerTest, TheProfilersCommandListenerAnswersLoopbackOnly)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempFolder folder;
  EXPECT_EXIT(profiler_listener_loopback_only(folder.path.c_str()), ::testing::ExitedWithCode(0), "");
  unlink((folder.path + "/output.mlpd").c_str());
}

// When the phase ends, the connection that won and the one that answered
// too late both go, with their descriptors.
TEST_F(HostilePeerTest, TheTunnelsConnectionsGoWhenThePhaseEnds)
{
  int before = open_descriptors();
  {
    httptest::TunnelIde ide("127.0.0.1");
    httptest::TunnelIde late("127.0.0.3", ide.port(), 200, 300);
    ASSERT_TRUE(ide.ok() && late.ok());
    tessarine_set_wendlescope_port(ide.port());
    int base = debug_get_http_connect_counter();
    NSArray *hosts = @[ @"127.0.0.1", @"127.0.0.3" ];
    std::thread transport([hosts] {
      @autoreleasepool {
        brevane_connect_http((__bridge void *)hosts);
      }
    });
    ASSERT_TRUE(ide.wait_downloads(1));
    ide.send(base + 1, frame("ping"));
    EXPECT_EQ(ide.received(base + 1, 5), std::string("pong\0", 5));
    ASSERT_TRUE(late.wait_downloads(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the late one has its answer
    ide.end(base + 1);
    transport.join();
  }
  // The servers are gone with their own descriptors; the app's follow.
  int after = 0;
  for (int tries = 0; tries < 300; tries++) {
    after = open_descriptors();
    if (after <= before)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(after, before);
}

// ---- Output whose peer goes away ----

// In a child with the default SIGPIPE action: the IDE takes standard output
// over a loopback TCP connection and closes it; the app keeps writing and
// lives, and its output now goes to /dev/null.
void output_peer_goes_away(const char *command)
{
  signal(SIGPIPE, SIG_DFL);
  debug_log_sink = nullptr;
  brevane_log_level = 0;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = loopback(0);
  bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
  listen(listener, 1);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<struct sockaddr *>(&address), &length);
  int ide = connect_to_loopback(ntohs(address.sin_port));
  int host = accept(listener, nullptr, nullptr);
  std::string bytes = frame(command);
  if (write(ide, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    _exit(2);
  if (!tessarine_process_connection(host))
    _exit(3);
  if (write(STDOUT_FILENO, "before\n", 7) != 7 || read_available(ide, 2000) != "before\n")
    _exit(4);
  close(ide);
  for (int i = 0; i < 100; i++) {
    usleep(5000);
    (void)!write(STDOUT_FILENO, "line\n", 5);
  }
  struct stat out, null;
  stat("/dev/null", &null);
  fstat(STDOUT_FILENO, &out);
  _exit(out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode) ? 0 : 5);
}

TEST_F(HostilePeerTest, OutputWhosePeerGoesAwayIsDiscarded)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char *command : {"connect stdout", "connect output"}) {
    SCOPED_TRACE(command);
    EXPECT_EXIT(output_peer_goes_away(command), ::testing::ExitedWithCode(0), "");
  }
}

bool is_dev_null(int fd)
{
  struct stat stream, null;
  return stat("/dev/null", &null) == 0 && fstat(fd, &stream) == 0 && S_ISCHR(stream.st_mode) &&
         stream.st_rdev == null.st_rdev;
}

// In a child: the IDE closes a connection that carries both streams. Each
// stream says so once, and both go to /dev/null.
void both_streams_of_a_closed_connection_are_announced()
{
  brevane_log_level = 0;
  Pair pair;
  pair.send("connect output");
  if (!tessarine_process_connection(pair.host))
    _exit(2);
  {
    std::lock_guard<std::mutex> guard(debugtest::captured_lock());
    captured().clear();
  }
  if (write(STDERR_FILENO, "before\n", 7) != 7 || read_available(pair.ide, 2000) != "before\n")
    _exit(3);
  pair.close_ide();
  for (int tries = 0; tries < 1000 && !(is_dev_null(STDOUT_FILENO) && is_dev_null(STDERR_FILENO)); tries++)
    usleep(10000);
  if (!is_dev_null(STDOUT_FILENO) || !is_dev_null(STDERR_FILENO))
    _exit(4);
  const Strings announced = {"Brevane.iOS: The IDE closed the app's standard output; it is discarded from now on.",
                             "Brevane.iOS: The IDE closed the app's standard error; it is discarded from now on."};
  // The lines are written just after the streams are switched.
  for (int tries = 0; tries < 100; tries++) {
    {
      std::lock_guard<std::mutex> guard(debugtest::captured_lock());
      if (captured().size() >= 2)
        _exit(captured() == announced ? 0 : 5);
    }
    usleep(10000);
  }
  _exit(6);
}

TEST_F(HostilePeerTest, EachStreamOfAClosedConnectionSaysSoOnce)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(both_streams_of_a_closed_connection_are_announced(), ::testing::ExitedWithCode(0), "");
}

// This process's children, from every thread of it (ended ones included
// until they are reaped).
size_t own_children()
{
  size_t n = 0;
  DIR *dir = opendir("/proc/self/task");
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    FILE *list = fopen((std::string("/proc/self/task/") + entry->d_name + "/children").c_str(), "r");
    if (list == nullptr)
      continue;
    long pid;
    while (fscanf(list, "%ld", &pid) == 1)
      n++;
    fclose(list);
  }
  closedir(dir);
  return n;
}

// In a child: 60 redirections replace one another while their IDE ends stay
// open. Each replaced stream's relay ends and is reaped; only the relays of
// the two streams' last connections remain.
void replaced_relays_end()
{
  std::vector<std::unique_ptr<Pair>> pairs;
  const char *commands[] = {"connect output", "connect stdout", "connect stderr"};
  for (int i = 0; i < 60; i++) {
    pairs.push_back(std::make_unique<Pair>());
    pairs.back()->send(commands[i % 3]);
    if (!tessarine_process_connection(pairs.back()->host))
      _exit(2);
  }
  for (int tries = 0; tries < 1000 && own_children() > 2; tries++)
    usleep(10000);
  _exit(own_children() == 2 ? 0 : 3);
}

TEST_F(HostilePeerTest, ReplacedOutputRelaysEndAndAreReaped)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        discard_standard_streams();
        replaced_relays_end();
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// ---- Silent peers on the USB listener ----

// Peers that connect first and then say nothing, or stop inside a frame,
// hold only their own conversations: the IDE connecting after them is
// answered at once (the command limits are 30 and 5 seconds), and when it
// ends its conversation the phase ends without waiting for them. More
// silent peers than the transport serves at once do not lock the IDE out.
TEST_F(HostilePeerTest, SilentPeersDoNotHoldTheUsbListener)
{
  struct Case {
    const char *name;
    std::string opening; // what each silent peer sends before falling silent
    int peers;
  } cases[] = {
      {"silent", "", 1},
      {"inside a frame", std::string(1, '\x20') + "start", 1},
      {"more than served at once", "", 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    debug_reset_state();
    captured().clear();
    debug_log_sink = debugtest::capture_line;
    uint16_t port = free_port();
    tessarine_set_wendlescope_port(port);
    std::thread transport(tessarine_connect_usb);
    std::vector<int> silent;
    for (int i = 0; i < c.peers; i++) {
      int fd = connect_to_loopback(port);
      ASSERT_NE(fd, -1);
      if (!c.opening.empty())
        ASSERT_EQ(write(fd, c.opening.data(), c.opening.size()), static_cast<ssize_t>(c.opening.size()));
      silent.push_back(fd);
    }
    int ide = connect_to_loopback(port);
    ASSERT_NE(ide, -1);
    auto asked = std::chrono::steady_clock::now();
    std::string ping = frame("ping");
    ASSERT_EQ(write(ide, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    // Far less than the 5-second frame limit, let alone the 30-second one.
    EXPECT_EQ(read_available(ide, 2000), std::string("pong\0", 5));
    auto answered = std::chrono::steady_clock::now();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count(), 2000);
    shutdown(ide, SHUT_WR); // the IDE ends the phase
    transport.join();
    EXPECT_LT(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered).count(),
        2000)
        << "the phase waited for the silent peers";
    EXPECT_TRUE(logged("Brevane.iOS: Successfully talked to the IDE. Will continue startup now.\n"));
    EXPECT_EQ(logged_with_prefix("Brevane.iOS: Processing: "), 1u) << "the silent peers ran nothing";
    close(ide);
    for (int fd : silent)
      close(fd);
  }
}

// The IDE's own order holds: commands already sent on one connection run
// before another connection's end closes the phase, even when that end is
// seen first.
TEST_F(HostilePeerTest, AClosedConnectionEndsThePhaseOnlyAfterTheCommandsSentBeforeIt)
{
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    debug_reset_state();
    captured().clear();
    debug_log_sink = debugtest::capture_line;
    uint16_t port = free_port();
    tessarine_set_wendlescope_port(port);
    std::thread transport(tessarine_connect_usb);
    int control = connect_to_loopback(port);
    ASSERT_NE(control, -1);
    std::string commands = frame("start profiler: no") + frame("set heapshot port: 7") + frame("start debugger: sdb");
    ASSERT_EQ(write(control, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    int last = connect_to_loopback(port);
    ASSERT_NE(last, -1);
    shutdown(last, SHUT_WR);
    transport.join();
    EXPECT_EQ(debug_get_heapshot_port(), 7);
    EXPECT_EQ(logged_with_prefix("Brevane.iOS: Processing: "), 3u);
    EXPECT_NE(debug_get_sdb_fd(), -1);
    close(last);
    close(control);
  }
}

} // namespace
