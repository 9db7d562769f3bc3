// The IDE command channel over a socketpair: every command, its reply and
// its effect, and malformed frames.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug-test-support.h"

// A class with one member of each kind, for the class dump.
@interface DumpedClass : NSObject {
  int counter;
}
@property(nonatomic, assign) int width;
- (void)tick;
@end

@implementation DumpedClass
@synthesize width = counter;
- (void)tick
{
}
@end

namespace {

using debugtest::captured;
using debugtest::logged;
using Strings = std::vector<std::string>;

using debugtest::frame;
using Pair = debugtest::SocketPair<debugtest::HostEnd::Closed>;

const std::string kEnded = "Brevane.iOS: Error while receiving command from the IDE (Success)\n";

class CommandChannelTest : public debugtest::DebugTest {};

struct ConversationCase {
  const char *name;
  Strings commands; // then the IDE closes, unless a command took the connection
  bool taken_over;
  std::string replies;
  Strings log;
};

TEST_F(CommandChannelTest, Conversations)
{
  const ConversationCase cases[] = {
      {"ping",
       {"ping", "ping"},
       false,
       std::string("pong\0pong\0", 10),
       {"Brevane.iOS: Processing: 'ping'\n", "Brevane.iOS: Processing: 'ping'\n", kEnded}},
      {"unknown commands",
       {"ping ", "start debugger:", "Connect output", "heapshot!"},
       false,
       "",
       {"Brevane.iOS: Processing: 'ping '\n", "Brevane.iOS: Unknown command received from the IDE: 'ping '\n",
        "Brevane.iOS: Processing: 'start debugger:'\n",
        "Brevane.iOS: Unknown command received from the IDE: 'start debugger:'\n",
        "Brevane.iOS: Processing: 'Connect output'\n",
        "Brevane.iOS: Unknown command received from the IDE: 'Connect output'\n",
        "Brevane.iOS: Processing: 'heapshot!'\n", "Brevane.iOS: Unknown command received from the IDE: 'heapshot!'\n",
        kEnded}},
      {"discard", {"discard", "ping"}, true, "", {"Brevane.iOS: Processing: 'discard'\n"}},
      {"start debugger: no",
       {"start debugger: no"},
       false,
       "",
       {"Brevane.iOS: Processing: 'start debugger: no'\n", kEnded}},
      {"start debugger: sdb stops reading",
       {"start debugger: sdb", "ping"},
       true,
       "",
       {"Brevane.iOS: Processing: 'start debugger: sdb'\n"}},
      {"heapshot port",
       {"set heapshot port: 0x2710"},
       false,
       "",
       {"Brevane.iOS: Processing: 'set heapshot port: 0x2710'\n", "Brevane.iOS: HeapShot port is now: 10000\n",
        kEnded}},
      {"unknown profiler",
       {"start profiler: mine"},
       false,
       "",
       {"Brevane.iOS: Processing: 'start profiler: mine'\n",
        "Brevane.iOS: Unknown profiler, expect unexpected behavior (mine)\n", kEnded}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    debug_reset_state();
    captured().clear();
    Pair pair;
    for (const auto &command : c.commands)
      pair.send(command);
    if (!c.taken_over)
      shutdown(pair.ide, SHUT_WR); // the IDE is done, but still reads replies
    EXPECT_EQ(tessarine_process_connection(pair.host), c.taken_over);
    EXPECT_EQ(pair.replies(), c.replies);
    EXPECT_EQ(captured(), c.log);
  }
}

TEST_F(CommandChannelTest, PingRepliesExactlyFiveBytes)
{
  Pair pair;
  pair.send("ping");
  pair.send("discard");
  EXPECT_TRUE(tessarine_process_connection(pair.host));
  EXPECT_EQ(pair.replies(), std::string("pong\0", 5));
}

TEST_F(CommandChannelTest, DebuggerChoice)
{
  {
    Pair pair;
    pair.send("start debugger: no");
    pair.close_ide();
    EXPECT_FALSE(tessarine_process_connection(pair.host));
    EXPECT_EQ(debug_get_sdb_fd(), -1);
    EXPECT_TRUE(rendezvous_state().debugging_configured);
    EXPECT_FALSE(rendezvous_state().profiler_configured);
  }
  debug_reset_state();
  Pair pair;
  pair.send("start debugger: sdb");
  pair.send("ping");
  EXPECT_TRUE(tessarine_process_connection(pair.host));
  EXPECT_EQ(debug_get_sdb_fd(), pair.host);
  EXPECT_TRUE(rendezvous_state().debugging_configured);
  char rest[5] = {};
  EXPECT_EQ(recv(pair.host, rest, sizeof(rest), MSG_DONTWAIT), 5) << "the next frame is left for the debugger";
  EXPECT_EQ(std::string(rest, 5), frame("ping"));
}

TEST_F(CommandChannelTest, ProfilerChoice)
{
  struct Row {
    const char *argument;
    const char *description; // null: none
    bool pump_after;
  };
  const Row rows[] = {{"no", nullptr, true},
                      {"log:heapshot=ondemand", "log:heapshot=ondemand,output=/documents/output.mlpd", false},
                      {"mine", "mine", true}};
  bool saved_pump = brevane_gc_pump;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.argument);
    debug_reset_state();
    debug_set_profiler_output_folder("/documents");
    brevane_gc_pump = true;
    Pair pair;
    pair.send(std::string("start profiler: ") + row.argument);
    pair.close_ide();
    EXPECT_FALSE(tessarine_process_connection(pair.host));
    if (row.description == nullptr)
      EXPECT_EQ(debug_get_profiler_description(), nullptr);
    else
      EXPECT_STREQ(debug_get_profiler_description(), row.description);
    EXPECT_EQ(brevane_gc_pump, row.pump_after);
    EXPECT_TRUE(rendezvous_state().profiler_configured);
    EXPECT_FALSE(rendezvous_state().debugging_configured);
  }
  brevane_gc_pump = saved_pump;

  // A second choice replaces the first.
  debug_reset_state();
  debug_set_profiler_output_folder("/documents");
  Pair pair;
  pair.send("start profiler: log:alloc");
  pair.send("start profiler: log:calls");
  pair.close_ide();
  tessarine_process_connection(pair.host);
  EXPECT_STREQ(debug_get_profiler_description(), "log:calls,output=/documents/output.mlpd");
  debug_set_profiler_output_folder(nullptr);
  brevane_gc_pump = saved_pump;
}

TEST_F(CommandChannelTest, HeapshotPortBases)
{
  const std::pair<const char *, int32_t> rows[] = {
      {"10000", 10000}, {"0x2710", 10000}, {"023420", 10000}, {"12abc", 12}, {"abc", 0}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.first);
    Pair pair;
    pair.send(std::string("set heapshot port: ") + row.first);
    pair.close_ide();
    tessarine_process_connection(pair.host);
    EXPECT_EQ(debug_get_heapshot_port(), row.second);
  }
}

struct Malformed {
  const char *name;
  std::string bytes;
};

TEST_F(CommandChannelTest, MalformedFramesEndTheConversation)
{
  const Malformed rows[] = {
      {"nothing at all", ""},
      {"zero length", std::string(1, '\0') + "ping"},
      {"shorter than announced", std::string(1, char(10)) + "abc"},
      {"255 announced, 254 sent", std::string(1, char(255)) + std::string(254, 'x')},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    captured().clear();
    Pair pair;
    pair.send_raw(row.bytes);
    pair.close_ide();
    EXPECT_FALSE(tessarine_process_connection(pair.host));
    EXPECT_EQ(captured(), Strings{kEnded}) << "the partial text is never processed";
  }

  // The longest frame is processed whole.
  captured().clear();
  Pair pair;
  pair.send(std::string(255, 'y'));
  pair.close_ide();
  EXPECT_FALSE(tessarine_process_connection(pair.host));
  EXPECT_TRUE(logged("Brevane.iOS: Unknown command received from the IDE: '" + std::string(255, 'y') + "'\n"));
}

// A loopback listener on a free port.
class Listener {
public:
  Listener()
  {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    listen(fd, 1);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener()
  {
    if (fd != -1)
      close(fd);
  }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;
  int fd = -1;
  int port = 0;
};

TEST_F(CommandChannelTest, HeapshotRequestsReuseOneConnection)
{
  Listener listener;
  Pair pair;
  pair.send("set heapshot port: " + std::to_string(listener.port));
  pair.send("heapshot");
  pair.send("heapshot");
  pair.close_ide();
  EXPECT_FALSE(tessarine_process_connection(pair.host));
  int profiler = accept(listener.fd, nullptr, nullptr);
  ASSERT_NE(profiler, -1);
  char buffer[18];
  EXPECT_EQ(recv_uninterrupted(profiler, buffer, sizeof(buffer)), 18);
  EXPECT_EQ(std::string(buffer, 18), "heapshot\nheapshot\n");
  close(profiler);
}

TEST_F(CommandChannelTest, HeapshotWithoutListenerIsLogged)
{
  int port;
  {
    Listener gone;
    port = gone.port;
  }
  Pair pair;
  pair.send("set heapshot port: " + std::to_string(port));
  pair.send("heapshot");
  pair.close_ide();
  EXPECT_FALSE(tessarine_process_connection(pair.host));
  EXPECT_TRUE(logged("Brevane.iOS: Failed to connect to profiler to request a heapshot: Connection refused\n"));
}

// Commands that change the process run in a child; the parent reads what
// the child then wrote through its standard streams, up to the end of the
// connection.
struct ChildResult {
  int status = -1;
  std::string received;
};

ChildResult run_in_child(const std::string &command)
{
  Pair pair;
  pair.send(command);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pair.ide);
    // Only what the command redirects may reach the pair.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    debug_log_sink = nullptr;
    brevane_log_level = 0;
    bool taken = tessarine_process_connection(pair.host);
    close(pair.host);
    (void)!write(STDOUT_FILENO, "out;", 4);
    (void)!write(STDERR_FILENO, "err;", 4);
    _exit(taken ? 3 : 4);
  }
  close(pair.host);
  pair.host = -1;
  ChildResult result;
  waitpid(pid, &result.status, 0);
  // The connection closes once what the child wrote has all arrived.
  char buffer[64];
  ssize_t n;
  struct pollfd ready = {pair.ide, POLLIN, 0};
  while (poll(&ready, 1, 10000) == 1 && (n = recv(pair.ide, buffer, sizeof(buffer), 0)) > 0)
    result.received.append(buffer, size_t(n));
  return result;
}

TEST_F(CommandChannelTest, OutputRedirection)
{
  const std::pair<const char *, const char *> rows[] = {
      {"connect output", "out;err;"}, {"connect stdout", "out;"}, {"connect stderr", "err;"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.first);
    ChildResult r = run_in_child(row.first);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3) << "taken over";
    EXPECT_EQ(r.received, row.second);
  }
}

// A reader inside the app that serves the other end of an output
// connection, as the HTTP tunnel does: it forwards what arrives, and at exit
// waits only for what has reached its end.
struct ServedEnd {
  int end = -1, forward = -1;
  std::mutex lock; // held while bytes leave the end and are forwarded
};
ServedEnd *served;

void forward_served_end()
{
  for (;;) {
    struct pollfd ready = {served->end, POLLIN, 0};
    if (poll(&ready, 1, -1) != 1)
      continue;
    std::lock_guard<std::mutex> hold(served->lock);
    char buffer[4096];
    ssize_t n = recv(served->end, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0)
      return;
    if (n > 0)
      (void)!write(served->forward, buffer, static_cast<size_t>(n));
  }
}

// The process ends as soon as this drain is done.
void drain_served_end_at_exit()
{
  for (int tries = 0; tries < 2000; tries++) {
    {
      std::lock_guard<std::mutex> hold(served->lock);
      int unread = 0;
      if (ioctl(served->end, FIONREAD, &unread) != 0 || unread == 0)
        _exit(0);
    }
    usleep(1000);
  }
  _exit(0);
}

pid_t only_child()
{
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/task/%d/children", static_cast<int>(getpid()));
  FILE *list = fopen(path, "r");
  int child = 0;
  if (list != nullptr) {
    if (fscanf(list, "%d", &child) != 1)
      child = 0;
    fclose(list);
  }
  return child;
}

// The app's last lines reach a connection that the app serves itself, even
// when its relay is behind as the app exits (here it is stopped while the
// lines are written): the exit passes them on before the reader's own drain
// (registered before the redirection, so run after it) looks.
TEST_F(CommandChannelTest, OutputServedInsideTheAppIsHandedOverAtExit)
{
  const int lines = 2000;
  std::string expected;
  for (int i = 0; i < lines; i++)
    expected += "last words " + std::to_string(i) + "\n";
  int forwarded[2];
  ASSERT_EQ(pipe(forwarded), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(forwarded[0]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    debug_log_sink = nullptr;
    brevane_log_level = 0;
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    served = new ServedEnd;
    served->end = pair[1];
    served->forward = forwarded[1];
    std::thread(forward_served_end).detach();
    atexit(drain_served_end_at_exit);
    std::string command = frame("connect stdout");
    (void)!write(pair[1], command.data(), command.size());
    // Redirected on this thread, which is the process's only parent.
    if (!tessarine_process_connection(pair[0]))
      _exit(2);
    pid_t relay = only_child();
    if (relay == 0 || kill(relay, SIGSTOP) != 0 || waitpid(relay, nullptr, WUNTRACED) != relay)
      _exit(3);
    for (int i = 0; i < lines; i++) {
      std::string line = "last words " + std::to_string(i) + "\n";
      (void)!write(STDOUT_FILENO, line.data(), line.size());
    }
    kill(relay, SIGCONT);
    exit(0);
  }
  close(forwarded[1]);
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = read(forwarded[0], buffer, sizeof(buffer))) > 0)
    got.append(buffer, static_cast<size_t>(n));
  close(forwarded[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the last bytes arrived: " << got.substr(got.size() > 60 ? got.size() - 60 : 0);
}

bool closed_within(int fd, int ms)
{
  struct pollfd ready = {fd, POLLIN | POLLRDHUP, 0};
  char byte;
  return poll(&ready, 1, ms) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// In a child: the app holds a connection it serves itself for as long as a
// stream is redirected to it, whatever becomes of the relay (a server in the
// app takes such a connection down once nobody holds its end), and lets go
// of it when the stream is redirected anew.
void local_connection_held_while_redirected()
{
  brevane_log_level = 0;
  Pair first;
  first.send("connect stdout");
  if (!tessarine_process_connection(first.host))
    _exit(2);
  first.host = -1; // the host closed its descriptor
  pid_t relay = only_child();
  if (relay == 0 || kill(relay, SIGKILL) != 0 || waitpid(relay, nullptr, 0) != relay)
    _exit(3);
  if (closed_within(first.ide, 300))
    _exit(4); // nobody held it any more
  Pair second;
  second.send("connect stdout");
  if (!tessarine_process_connection(second.host))
    _exit(5);
  second.host = -1;
  _exit(closed_within(first.ide, 5000) ? 0 : 6);
}

TEST_F(CommandChannelTest, ALocalConnectionIsHeldWhileAStreamIsRedirectedToIt)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
        local_connection_held_while_redirected();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CommandChannelTest, ExitProcess)
{
  ChildResult r = run_in_child("exit process");
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.received, "");
}

TEST_F(CommandChannelTest, ExitProcessLogsFirst)
{
  Pair pair;
  pair.send("exit process");
  EXPECT_EXIT(
      {
        debug_log_sink = nullptr;
        brevane_log_level = 1;
        tessarine_process_connection(pair.host);
      },
      ::testing::ExitedWithCode(0), "Brevane.iOS: The IDE requested an exit, will exit immediately.");
}

TEST_F(CommandChannelTest, StartProfilingRefusesUnknownProfilers)
{
  bool saved = brevane_debug_mode;
  brevane_debug_mode = true;
  Pair pair;
  pair.send("start profiler: mine");
  pair.close_ide();
  tessarine_process_connection(pair.host);
  captured().clear();
  tessarine_start_profiling();
  brevane_debug_mode = saved;
  EXPECT_STREQ(debug_get_loaded_profiler(), "mine");
  EXPECT_EQ(captured(), Strings{"Brevane.iOS: Profiler not loaded, unknown profiler: mine\n"});
}

TEST_F(CommandChannelTest, DumpObjcApi)
{
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    tessarine_dump_objc_api((__bridge void *)[DumpedClass class]);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
    text.append(buffer, size_t(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  char first[64];
  snprintf(first, sizeof(first), "Dumping class %p = DumpedClass\n", (__bridge void *)[DumpedClass class]);
  EXPECT_EQ(text, std::string(first) + "\t1 instance variables:\n\t\t#1: counter\n"
                                       "\t3 instance methods:\n\t\t#1: tick\n\t\t#2: width\n\t\t#3: setWidth:\n"
                                       "\t0 instance properties:\n")
      << "this runtime's compiler records no property metadata; the accessors are methods";
}

} // namespace
