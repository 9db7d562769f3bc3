// Shared by the debug connection's tests: captured log lines, a clean slate
// of debug state for every test, and the IDE's end of a command connection.
#ifndef BREVANE_DEBUG_TEST_SUPPORT_H
#define BREVANE_DEBUG_TEST_SUPPORT_H

#import <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tessarine-debug.h"

namespace debugtest {

inline std::vector<std::string> &captured()
{
  static std::vector<std::string> lines;
  return lines;
}

// Lines may come from other threads (the tunnel's delegate queues).
inline std::mutex &captured_lock()
{
  static std::mutex lock;
  return lock;
}

inline void capture_line(const char *line)
{
  std::lock_guard<std::mutex> guard(captured_lock());
  captured().push_back(line);
}

inline bool logged(const std::string &line)
{
  std::lock_guard<std::mutex> guard(captured_lock());
  for (const auto &l : captured())
    if (l == line)
      return true;
  return false;
}

inline size_t logged_with_prefix(const std::string &prefix)
{
  std::lock_guard<std::mutex> guard(captured_lock());
  size_t n = 0;
  for (const auto &l : captured())
    if (l.compare(0, prefix.size(), prefix) == 0)
      n++;
  return n;
}

// Every test starts from the process's initial debug state, with the log
// captured and none of the IDE's variables in the environment.
class DebugTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    debug_reset_state();
    captured().clear();
    debug_log_sink = capture_line;
    for (const char *name : {"__BREVANE_DEBUG_MODE__", "__BREVANE_DEBUG_PORT__", "__BREVANE_DEBUG_HOSTS__"})
      unsetenv(name);
  }
  void TearDown() override
  {
    debug_log_sink = nullptr;
    debug_reset_state();
  }
};

// The same, inside an autorelease pool of the test's own (for what the
// code under test autoreleases: host lists, URL-session objects).
class PooledDebugTest : public DebugTest {
protected:
  void SetUp() override
  {
    DebugTest::SetUp();
    pool_ = [NSAutoreleasePool new];
  }
  void TearDown() override
  {
    [pool_ drain];
    DebugTest::TearDown();
  }

private:
  NSAutoreleasePool *pool_ = nil;
};

// A command as the IDE frames it: one length byte, then the text.
inline std::string frame(const std::string &text)
{
  return std::string(1, static_cast<char>(text.size())) + text;
}

// Whether the host's end of a SocketPair closes with the pair, or was
// handed to code under test that keeps or closes it itself.
enum class HostEnd { Closed, HandedOver };

// A connected pair of stream sockets: `host` is served by the code under
// test, `ide` plays the IDE.
template <HostEnd host_end> class SocketPair {
public:
  SocketPair()
  {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      host = fds[0];
      ide = fds[1];
    }
  }
  ~SocketPair()
  {
    close_ide();
    if (host_end == HostEnd::Closed && host != -1)
      close(host);
  }
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;

  void send_raw(const std::string &bytes) { ASSERT_EQ(write(ide, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void send(const std::string &text) { send_raw(frame(text)); }
  void close_ide()
  {
    if (ide != -1)
      close(ide);
    ide = -1;
  }
  // What the host sent back, without waiting for more.
  std::string replies()
  {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = recv(ide, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
      out.append(buffer, size_t(n));
    return out;
  }

  int host = -1;
  int ide = -1;
};

// The user hostile peers run as: another user of this machine.
constexpr uid_t kOtherUser = 65534;

// A peer in a child process of its own, run as `user`. `body` is the
// child's whole life and its result the child's exit code (2: the switch of
// user failed). A body that listens hands its port to `announce`, and
// `port` receives it before this returns (0 if the child ended first).
using PeerBody = std::function<int(const std::function<void(uint16_t)> &announce)>;
inline pid_t fork_peer_as(uid_t user, const PeerBody &body, uint16_t *port = nullptr)
{
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (setgid(user) != 0 || setuid(user) != 0)
      _exit(2);
    _exit(body([&](uint16_t announced) { (void)!write(ready[1], &announced, sizeof(announced)); }));
  }
  close(ready[1]);
  if (port != nullptr && (pid <= 0 || read(ready[0], port, sizeof(*port)) != static_cast<ssize_t>(sizeof(*port))))
    *port = 0;
  close(ready[0]);
  return pid;
}

// The child's exit code, or -1 if it did not exit.
inline int exit_code(pid_t pid)
{
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace debugtest

#endif
