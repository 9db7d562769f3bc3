// The app's console on the IDE's connection, through the real launcher on a
// debug-enabled bundle; the test plays the IDE over USB. An IDE that closes
// the connection while the app writes must not end the app (hundreds of
// runs, several at a time); what the app wrote just before it crashed or was
// killed reaches the IDE in full, and the connection then closes; and
// nothing of the relay outlives the app by more than its drain.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "process.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string frame(const std::string &command)
{
  return std::string(1, static_cast<char>(command.size())) + command;
}

bool send_all(int fd, const std::string &bytes)
{
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A loopback port for one app's USB listener, never the same as that of
// another run going on at the same time.
class Ports {
public:
  uint16_t take()
  {
    std::lock_guard<std::mutex> hold(lock_);
    uint16_t port;
    do
      port = testsupport::free_port();
    while (!in_use_.insert(port).second);
    return port;
  }
  void give_back(uint16_t port)
  {
    std::lock_guard<std::mutex> hold(lock_);
    in_use_.erase(port);
  }

private:
  std::mutex lock_;
  std::set<uint16_t> in_use_;
};

Ports ports;

// The launcher on the bundle, listening for its IDE on its own port; its
// standard output and error (those the IDE does not take) go to files.
class App {
public:
  explicit App(const std::vector<std::string> &app_args) : port_(ports.take())
  {
    char out_path[] = "/tmp/brevane-relay-out-XXXXXX";
    char err_path[] = "/tmp/brevane-relay-err-XXXXXX";
    int out = mkstemp(out_path), err = mkstemp(err_path);
    out_path_ = out_path;
    err_path_ = err_path;
    std::vector<std::string> argv = {FLOOD_APP, "--connection-mode", "usb", "--wendlescope-port",
                                     std::to_string(port_)};
    for (const std::string &arg : app_args) {
      argv.push_back("--app-arg");
      argv.push_back(arg);
    }
    std::vector<char *> args;
    for (std::string &arg : argv)
      args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out);
    close(err);
  }
  ~App()
  {
    if (pid_ > 0 && status_ == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (control_ != -1)
      close(control_);
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
    ports.give_back(port_);
  }
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  pid_t pid() const { return pid_; }

  // A connection to the app that the IDE hands over with `command`.
  int take(const std::string &command)
  {
    int fd = connect_within(10000);
    if (fd != -1 && !send_all(fd, frame(command))) {
      close(fd);
      fd = -1;
    }
    return fd;
  }

  // The last conversation: no profiler, no debugger; start-up goes on once
  // the IDE ends it. The connection stays open until the app ends, since
  // the app refuses a peer it can no longer find on this machine.
  bool end_connection_phase()
  {
    control_ = connect_within(10000);
    return control_ != -1 && send_all(control_, frame("start profiler: no") + frame("start debugger: no")) &&
           shutdown(control_, SHUT_WR) == 0;
  }

  // The wait status, or -1 when the app did not end in time (it is killed).
  int wait(int seconds)
  {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid_, &status_, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -2;
        return -1;
      }
      usleep(2000);
    }
    return status_;
  }

  std::string err() const { return testsupport::read_file(err_path_); }

private:
  int connect_within(int ms)
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_in address = testsupport::loopback(port_);
      if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0)
        return fd;
      close(fd);
      usleep(2000);
    }
    return -1;
  }

  uint16_t port_;
  pid_t pid_ = -1;
  int status_ = -1;
  int control_ = -1;
  std::string out_path_, err_path_;
};

std::string describe(int status)
{
  if (status == -1)
    return "did not end";
  if (WIFEXITED(status))
    return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Reads until `wanted` has arrived; false after `ms` without it.
bool read_until(int fd, const std::string &wanted, int ms)
{
  std::string got;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.find(wanted) == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    struct pollfd ready = {fd, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, left) != 1)
      return false;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      return false;
    got.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Everything up to the end of the connection; `closed` says whether the end
// came within `ms`.
std::string read_to_end(int fd, int ms, bool *closed)
{
  std::string got;
  *closed = false;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    struct pollfd ready = {fd, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, left) != 1)
      return got;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      *closed = n == 0;
      return got;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
}

// The IDE goes away with a reset rather than a goodbye: the app's very next
// write on the connection itself would fail.
void close_abruptly(int fd)
{
  struct linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(fd);
}

// One run: the IDE takes the app's output, reads its first line and goes
// away while the app goes on writing; the app's own exit code is 7.
struct FloodRun {
  int status = -1;
  std::string err;
  std::string trouble; // what the IDE's side could not do
};

FloodRun flood_on_a_port(int run)
{
  FloodRun result;
  App app({"flood", "20000"});
  // The runs alternate between the two ways to take the output, and between
  // the IDE's two ways to close.
  int output = app.take(run % 2 == 0 ? "connect stdout" : "connect output");
  if (output == -1 || !app.end_connection_phase()) {
    result.trouble = "could not reach the app";
  } else if (!read_until(output, "flood started\n", 20000)) {
    result.trouble = "the first line never came";
  }
  if (output != -1) {
    if (run % 4 < 2)
      close_abruptly(output);
    else
      close(output);
  }
  result.status = app.wait(60);
  result.err = app.err();
  return result;
}

FloodRun flood_once(int run)
{
  FloodRun result;
  // A port free when chosen may be taken meanwhile by another process's
  // connection; such a run says so and is run again on another port.
  for (int attempt = 0; attempt < 5; attempt++) {
    result = flood_on_a_port(run);
    if (result.err.find("Brevane.iOS: Could not bind to address") == std::string::npos)
      break;
  }
  return result;
}

TEST(OutputRelayEndToEnd, AnIdeThatClosesTheOutputWhileTheAppWritesDoesNotEndTheApp)
{
  const int runs = 240, at_once = 8;
  std::vector<FloodRun> results(runs);
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < at_once; w++)
    workers.emplace_back([&] {
      for (int run; (run = next++) < runs;)
        results[static_cast<size_t>(run)] = flood_once(run);
    });
  for (std::thread &worker : workers)
    worker.join();
  int failed = 0;
  for (int run = 0; run < runs; run++) {
    const FloodRun &r = results[static_cast<size_t>(run)];
    bool ok = r.trouble.empty() && r.status != -1 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 7;
    if (!ok && failed++ < 3)
      ADD_FAILURE() << "run " << run << ": " << describe(r.status) << " " << r.trouble << "\n" << r.err;
  }
  EXPECT_EQ(failed, 0) << failed << " of " << runs << " runs did not end with their own code";
}

// ---- What the app wrote before it died ----

std::string numbered(const std::string &prefix, int count)
{
  std::string lines;
  for (int i = 0; i < count; i++)
    lines += prefix + " " + std::to_string(i) + "\n";
  return lines;
}

// The lines of `text` that start with `prefix` and a blank.
std::string lines_of(const std::string &text, const std::string &prefix)
{
  std::istringstream in(text);
  std::string line, kept;
  while (std::getline(in, line))
    if (line.compare(0, prefix.size() + 1, prefix + " ") == 0)
      kept += line + "\n";
  return kept;
}

// The IDE reads nothing until the app has died: what it wrote survives it,
// on each stream's connection in order, and every connection closes.
TEST(OutputRelayEndToEnd, WhatTheAppWroteBeforeItDiedReachesTheIde)
{
  const int lines = 2000;
  struct Case {
    const char *kind;
    bool one_connection;    // "connect output" rather than one per stream
    int signal;             // 0: ends with 5
    const char *last_words; // on standard error after the lines, or ""
  } cases[] = {
      {"throw", false, SIGABRT, "crash after the output"},
      {"abort", false, SIGABRT, ""},
      {"kill", false, SIGKILL, ""},
      {"flush", false, 0, ""},
      {"throw", true, SIGABRT, "crash after the output"},
      {"kill", true, SIGKILL, ""},
  };
  const std::string out_lines = numbered("out", lines), err_lines = numbered("err", lines);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.one_connection ? ", one connection" : ", a connection per stream"));
    App app({"crash", c.kind, std::to_string(lines)});
    int out = app.take(c.one_connection ? "connect output" : "connect stdout");
    int err = c.one_connection ? -1 : app.take("connect stderr");
    ASSERT_NE(out, -1);
    ASSERT_TRUE(c.one_connection || err != -1);
    ASSERT_TRUE(app.end_connection_phase());
    int status = app.wait(60);
    if (c.signal != 0)
      EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << describe(status);
    else
      EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 5) << describe(status);

    bool out_closed = false, err_closed = true;
    std::string on_out = read_to_end(out, 30000, &out_closed);
    std::string on_err = err == -1 ? on_out : read_to_end(err, 30000, &err_closed);
    EXPECT_TRUE(out_closed && err_closed) << "a connection stayed open after the app";
    if (c.one_connection) {
      EXPECT_EQ(lines_of(on_out, "out"), out_lines);
      EXPECT_EQ(lines_of(on_out, "err"), err_lines);
    } else if (c.signal == SIGABRT) {
      // The runtime's crash report, or the exception's, follows the lines.
      EXPECT_EQ(on_out.substr(0, out_lines.size()), out_lines);
      EXPECT_EQ(on_err.substr(0, err_lines.size()), err_lines);
    } else {
      EXPECT_EQ(on_out, out_lines);
      EXPECT_EQ(on_err, err_lines);
    }
    if (*c.last_words != '\0')
      EXPECT_NE(on_err.find(c.last_words), std::string::npos)
          << on_err.substr(on_err.size() > 2000 ? on_err.size() - 2000 : 0);
    close(out);
    if (err != -1)
      close(err);
  }
}

// ---- The relay's end ----

// The app's children, from every thread of it.
std::vector<pid_t> children_of(pid_t pid)
{
  std::vector<pid_t> children;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(tasks.c_str());
  if (dir == nullptr)
    return children;
  while (struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    pid_t child;
    while (in >> child)
      children.push_back(child);
  }
  closedir(dir);
  return children;
}

// Gone, or ended and waiting to be reaped by whoever adopted it.
bool ended(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text))
    return true;
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X';
}

// An IDE that takes the output and then reads nothing: the app blocks on its
// full stream, and is killed. The relay, which cannot deliver what it holds,
// gives up within its drain and closes the connection.
TEST(OutputRelayEndToEnd, ARelayThatCannotDeliverEndsSoonAfterTheApp)
{
  App app({"flood", "100000000"});
  int out = app.take("connect stdout");
  ASSERT_NE(out, -1);
  ASSERT_TRUE(app.end_connection_phase());
  std::vector<pid_t> relays;
  for (int tries = 0; tries < 1000 && relays.empty(); tries++) {
    relays = children_of(app.pid());
    usleep(10000);
  }
  ASSERT_EQ(relays.size(), 1u) << "one relay for the one connection";
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every buffer full
  kill(app.pid(), SIGKILL);
  EXPECT_TRUE(WIFSIGNALED(app.wait(30)));
  auto killed = Clock::now();
  while (!ended(relays[0]) && Clock::now() - killed < std::chrono::seconds(30))
    usleep(10000);
  auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
  EXPECT_TRUE(ended(relays[0])) << "the relay outlived the app by " << lasted << " ms";
  std::cout << "the relay ended " << lasted << " ms after the app" << std::endl;
  bool closed = false;
  std::string got = read_to_end(out, 30000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.compare(0, 14, "flood started\n"), 0);
  close(out);
}

} // namespace
