// The HTTP tunnel end to end through the real launcher on a real app
// bundle: the IDE's variables in the environment choose the tunnel, and the
// IDE's HTTP peer runs here on loopback. Through the tunnel the test gets
// "pong", takes the app's output, and attaches a real soft-debugger client,
// which speaks TCP; the test bridges it onto the tunnel's download and
// uploads, as an IDE would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "process.h"
#include "tunnel-ide.h"

using httptest::Request;
using httptest::TunnelIde;
using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

std::string frame(const std::string &command)
{
  return std::string(1, static_cast<char>(command.size())) + command;
}

// The app with the tunnel chosen by the IDE's environment: a dead address
// first, then the IDE.
ProcessResult run_app(uint16_t ide_port)
{
  return run_process({DEBUGGEE_BUNDLE "/DebuggeeApp"},
                     {{"__BREVANE_DEBUG_MODE__", "http"},
                      {"__BREVANE_DEBUG_PORT__", std::to_string(ide_port)},
                      {"__BREVANE_DEBUG_HOSTS__", "127.0.0.2;127.0.0.1"}},
                     60);
}

// A copy of the debuggee bundle (hard links, in the working directory) that
// a test may add files to without touching the shared bundle.
class BundleCopy {
public:
  BundleCopy()
  {
    char pattern[] = "tunnel-bundle-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
      return;
    path_ = std::filesystem::absolute(pattern) / "DebuggeeApp.app";
    std::filesystem::copy(DEBUGGEE_BUNDLE, path_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links);
  }
  ~BundleCopy()
  {
    if (!path_.empty())
      std::filesystem::remove_all(path_.parent_path());
  }
  std::filesystem::path path() const { return path_; }

private:
  std::filesystem::path path_;
};

// A thread that is joined however the test ends, so that a failed
// assertion reports instead of ending the test binary.
struct Joined {
  std::thread thread;
  ~Joined()
  {
    if (thread.joinable())
      thread.join();
  }
};

// Waits for the IDE's download and returns its connection id, or -1.
int winning_download(TunnelIde &ide, size_t count)
{
  if (!ide.wait_downloads(count, 20000))
    return -1;
  return std::stoi(ide.downloads()[count - 1].query("id"));
}

// A TCP listener on loopback for the debugger client to reach the IDE.
class Listener {
public:
  Listener()
  {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    listen(fd_, 1);
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<struct sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }
  int accept_within(int ms)
  {
    struct pollfd ready = {fd_, POLLIN, 0};
    return poll(&ready, 1, ms) == 1 ? accept(fd_, nullptr, nullptr) : -1;
  }

private:
  int fd_;
  uint16_t port_;
};

// Joins a TCP client to tunnel connection `id`: the client's bytes go down
// the download, the uploads from `first_upload` on go to the client in
// their numbered order. stop() lets the last uploads through, then ends the
// client's connection.
class Bridge {
public:
  Bridge(TunnelIde &ide, int id, int client, int first_upload) : ide_(ide), id_(id), client_(client)
  {
    down_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        ssize_t got = recv(client_, buffer, sizeof(buffer), 0);
        if (got <= 0)
          return;
        ide_.send(id_, std::string(buffer, static_cast<size_t>(got)));
      }
    });
    up_ = std::thread([this, first_upload] {
      for (int number = first_upload;;) {
        std::string body;
        if (ide_.upload(id_, number, body, 200)) {
          if (send(client_, body.data(), body.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(body.size()))
            return;
          number++;
        } else if (stopping_) {
          return; // nothing more came after the app ended
        }
      }
    });
  }
  ~Bridge() { stop(); }
  void stop()
  {
    if (stopping_.exchange(true))
      return;
    up_.join();
    shutdown(client_, SHUT_RDWR);
    down_.join();
    close(client_);
  }

private:
  TunnelIde &ide_;
  int id_;
  int client_;
  std::atomic<bool> stopping_{false};
  std::thread down_, up_;
};

TEST(TunnelEndToEnd, PingThenTheSoftDebuggerThroughTheTunnel)
{
  TunnelIde ide;
  ASSERT_TRUE(ide.ok());
  Listener debugger_port;
  // The client is started first: it waits for the IDE's port, and its
  // designation and handshake wait in the bridge until the tunnel is up.
  ProcessResult client;
  Joined debugger{std::thread([&] {
    client = run_process({MONO_EXE, SDB_CLIENT, std::to_string(debugger_port.port())}, {}, 60);
  })};
  ProcessResult app;
  Joined launcher{std::thread([&] { app = run_app(ide.port()); })};

  int id = winning_download(ide, 1);
  ASSERT_NE(id, -1) << "no download reached the IDE";
  EXPECT_EQ(ide.downloads()[0].query("uniqueRequest"), "1");
  EXPECT_EQ(id, 2) << "the dead first address took connection 1";

  ide.send(id, frame("ping"));
  EXPECT_EQ(ide.received(id, 5), std::string("pong\0", 5));

  int client_fd = debugger_port.accept_within(30000);
  ASSERT_NE(client_fd, -1) << "the debugger client never connected";
  {
    Bridge bridge(ide, id, client_fd, 2);
    launcher.thread.join();
    bridge.stop();
  }
  debugger.thread.join();

  EXPECT_EQ(app.exit_code, 42) << app.out << app.err;
  EXPECT_TRUE(app.has_out_line("debuggee started")) << app.out;
  EXPECT_TRUE(app.has_out_line("debuggee result 42")) << app.out;
  EXPECT_NE(app.err.find("Connection to the debugger failed (id: 1 "), std::string::npos) << app.err;
  for (const char *line : {"attached", "vm start", "breakpoint set", "stopped in Compute", "argument 21",
                           "ran described 7", "disconnected"})
    EXPECT_TRUE(client.has_out_line(line)) << line << "\n" << client.out << client.err;
  EXPECT_TRUE(client.has_out_line("vm death")) << client.out << client.err;
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err;
  // Taken over by the debugger: the next pass goes to the winner only.
  ASSERT_EQ(ide.downloads().size(), 2u);
  EXPECT_EQ(ide.downloads()[1].query("id"), std::to_string(id + 1));
  EXPECT_EQ(ide.downloads()[1].query("uniqueRequest"), "0");
}

// The IDE takes the app's standard output through the first tunnel
// connection; the second pass goes to the winning address only, answers
// "ping", and ends the conversation; the app's lines then arrive as uploads.
TEST(TunnelEndToEnd, OutputThroughTheTunnel)
{
  TunnelIde ide;
  ASSERT_TRUE(ide.ok());
  ProcessResult app;
  Joined launcher{std::thread([&] { app = run_app(ide.port()); })};

  int first = winning_download(ide, 1);
  ASSERT_NE(first, -1);
  ide.send(first, frame("connect stdout"));
  int second = winning_download(ide, 2);
  ASSERT_NE(second, -1);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(ide.downloads()[1].query("uniqueRequest"), "0");
  ide.send(second, frame("ping"));
  EXPECT_EQ(ide.received(second, 5), std::string("pong\0", 5));
  ide.end(second);
  launcher.thread.join();

  EXPECT_EQ(app.exit_code, 42) << app.out << app.err;
  // Even the last line, written just before the app ends, leaves through
  // the tunnel before the process is gone.
  const std::string expected = "debuggee started\ndebuggee result 42\n";
  EXPECT_EQ(ide.received(first, expected.size(), 5000), expected);
  EXPECT_EQ(app.out.find("debuggee started"), std::string::npos) << "standard output went to the tunnel";
  EXPECT_EQ(ide.downloads().size(), 2u);
  for (const Request &r : ide.downloads())
    EXPECT_EQ(r.query("pid"), ide.downloads()[0].query("pid"));
}

// Only the mode comes from the environment; the IDE's address and port come
// from the configuration file in the bundle.
TEST(TunnelEndToEnd, TheBundlesConfigurationFileNamesTheIde)
{
  TunnelIde ide;
  ASSERT_TRUE(ide.ok());
  BundleCopy bundle;
  ASSERT_FALSE(bundle.path().empty());
  {
    std::ofstream file(bundle.path() / "TessarineDebugConfiguration.txt");
    file << "USB Debugging: 0\nIP: 127.0.0.1\r\nPort: " << ide.port() << "\n";
  }
  ProcessResult app;
  Joined launcher{std::thread([&] {
    app = run_process({(bundle.path() / "DebuggeeApp").string()}, {{"__BREVANE_DEBUG_MODE__", "http"}}, 60);
  })};
  int id = winning_download(ide, 1);
  ASSERT_NE(id, -1);
  EXPECT_EQ(id, 1) << "one address, from the file";
  ide.send(id, frame("ping"));
  EXPECT_EQ(ide.received(id, 5), std::string("pong\0", 5));
  ide.send(id, frame("start debugger: no"));
  ide.end(id);
  launcher.thread.join();
  EXPECT_EQ(app.exit_code, 42) << app.out << app.err;
  EXPECT_TRUE(app.has_out_line("debuggee result 42")) << app.out;
  EXPECT_EQ(ide.downloads().size(), 1u);
}

} // namespace
