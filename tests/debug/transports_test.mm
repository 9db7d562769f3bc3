// The USB and Wi-Fi transports against loopback peers: a client that speaks
// the command channel to the USB listener, a listener the Wi-Fi transport
// connects to, and the failures' messages.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "debug-test-support.h"
#include "loopback.h"

namespace {

using testsupport::connect_to_loopback;
using testsupport::free_port;
using testsupport::loopback;

using debugtest::captured;
using debugtest::logged;

class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd()
  {
    if (fd_ != -1)
      close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// A loopback listener on a port the system picked; `listening` false leaves
// it bound only, so nothing accepts and connects are refused.
int bound_socket(uint16_t *port, bool listening)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = loopback(0);
  if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
    return -1;
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
  *port = ntohs(address.sin_port);
  if (listening)
    listen(fd, 4);
  return fd;
}

bool send_frame(int fd, const std::string &command)
{
  std::string bytes(1, static_cast<char>(command.size()));
  bytes += command;
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// Up to `length` bytes, waiting at most 10 seconds for each read.
std::string read_bytes(int fd, size_t length)
{
  std::string got;
  while (got.size() < length) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
      break;
    char buffer[64];
    ssize_t n = read(fd, buffer, std::min(sizeof(buffer), length - got.size()));
    if (n <= 0)
      break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

int accept_within(int listener, int milliseconds)
{
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, milliseconds) != 1)
    return -1;
  return accept(listener, nullptr, nullptr);
}

size_t count_prefixed(const std::string &prefix)
{
  size_t n = 0;
  for (const auto &line : captured())
    if (line.compare(0, prefix.size(), prefix) == 0)
      n++;
  return n;
}

// The Wi-Fi tests' host lists are autoreleased.
using TransportTest = debugtest::PooledDebugTest;

TEST_F(TransportTest, UsbServesALoopbackClientAndEndsThePhase)
{
  uint16_t port = free_port();
  tessarine_set_wendlescope_port(port);
  std::thread transport(tessarine_connect_usb);

  Fd client(connect_to_loopback(port));
  ASSERT_NE(client.get(), -1);
  // The listener sits on the loopback interface.
  struct sockaddr_in peer = {};
  socklen_t length = sizeof(peer);
  getpeername(client.get(), reinterpret_cast<struct sockaddr *>(&peer), &length);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);

  EXPECT_TRUE(send_frame(client.get(), "ping"));
  EXPECT_EQ(read_bytes(client.get(), 5), std::string("pong\0", 5));
  shutdown(client.get(), SHUT_WR); // ends the conversation
  transport.join();

  std::string received =
      "Brevane.iOS: Successfully received USB connection from the IDE on port " + std::to_string(port) + ", fd: ";
  EXPECT_EQ(count_prefixed(received), 1u);
  EXPECT_TRUE(logged("Brevane.iOS: Successfully talked to the IDE. Will continue startup now.\n"));
  // The listening socket is gone with the phase.
  Fd again(socket(AF_INET, SOCK_STREAM, 0));
  struct sockaddr_in address = loopback(port);
  EXPECT_NE(connect(again.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
}

TEST_F(TransportTest, UsbAcceptsAnotherConnectionAfterATakeOver)
{
  uint16_t port = free_port();
  tessarine_set_wendlescope_port(port);
  std::thread transport(tessarine_connect_usb);

  Fd first(connect_to_loopback(port));
  ASSERT_NE(first.get(), -1);
  EXPECT_TRUE(send_frame(first.get(), "discard"));
  Fd second(connect_to_loopback(port));
  ASSERT_NE(second.get(), -1);
  EXPECT_TRUE(send_frame(second.get(), "ping"));
  EXPECT_EQ(read_bytes(second.get(), 5), std::string("pong\0", 5));
  shutdown(second.get(), SHUT_WR);
  transport.join();

  EXPECT_EQ(count_prefixed("Brevane.iOS: Successfully received USB connection from the IDE on port "), 2u);
  EXPECT_TRUE(logged("Brevane.iOS: Successfully talked to the IDE. Will continue startup now.\n"));
}

TEST_F(TransportTest, UsbGivesUpWhenNobodyConnects)
{
  tessarine_set_wendlescope_port(free_port());
  tessarine_connect_usb();
  EXPECT_EQ(captured(), (std::vector<std::string>{
                            "Brevane.iOS: Listened for connections from the IDE for 2 seconds, nobody connected.\n"}));
}

TEST_F(TransportTest, UsbReportsABusyPort)
{
  uint16_t port = 0;
  Fd taken(bound_socket(&port, true));
  tessarine_set_wendlescope_port(port);
  tessarine_connect_usb();
  EXPECT_EQ(captured(), (std::vector<std::string>{"Brevane.iOS: Could not bind to address: Address already in use"}));
}

TEST_F(TransportTest, WifiConnectsToALoopbackListener)
{
  uint16_t port = 0;
  Fd listener(bound_socket(&port, true));
  tessarine_set_wendlescope_port(port);
  NSArray *hosts = @[ @"nonsense", @"127.0.0.1" ];
  std::thread transport([hosts] { tessarine_connect_wifi((__bridge void *)hosts); });

  Fd ide(accept_within(listener.get(), 10000));
  ASSERT_NE(ide.get(), -1);
  EXPECT_TRUE(send_frame(ide.get(), "ping"));
  EXPECT_EQ(read_bytes(ide.get(), 5), std::string("pong\0", 5));
  shutdown(ide.get(), SHUT_WR);
  transport.join();

  EXPECT_TRUE(logged("Brevane.iOS: Error parsing 'nonsense': unsupported address type"));
  EXPECT_EQ(count_prefixed("Brevane.iOS: Established connection with the IDE (fd: "), 1u);
}

TEST_F(TransportTest, WifiConnectsAgainAfterATakeOver)
{
  uint16_t port = 0;
  Fd listener(bound_socket(&port, true));
  tessarine_set_wendlescope_port(port);
  NSArray *hosts = @[ @"127.0.0.1" ];
  std::thread transport([hosts] { tessarine_connect_wifi((__bridge void *)hosts); });

  Fd first(accept_within(listener.get(), 10000));
  ASSERT_NE(first.get(), -1);
  EXPECT_TRUE(send_frame(first.get(), "discard"));
  Fd second(accept_within(listener.get(), 10000));
  ASSERT_NE(second.get(), -1);
  shutdown(second.get(), SHUT_WR);
  transport.join();
  EXPECT_EQ(count_prefixed("Brevane.iOS: Established connection with the IDE (fd: "), 2u);
}

TEST_F(TransportTest, WifiReportsARefusedConnection)
{
  uint16_t port = 0;
  Fd closed(bound_socket(&port, false)); // bound, not listening: refused
  tessarine_set_wendlescope_port(port);
  NSArray *hosts = @[ @"127.0.0.1" ];
  tessarine_connect_wifi((__bridge void *)hosts);

  // Loopback may refuse at once or while the connect is in progress; either
  // way exactly one of the two lines, with the refusal's text.
  std::string p = std::to_string(port);
  std::vector<std::string> at_once = {"Brevane.iOS: Failed to connect to 127.0.0.1 on port " + p +
                                      ": Connection refused"};
  std::vector<std::string> in_progress = {"Brevane.iOS: Socket error while connecting to IDE on 127.0.0.1:" + p +
                                          ": Connection refused"};
  EXPECT_TRUE(captured() == at_once || captured() == in_progress) << ::testing::PrintToString(captured());
}

TEST_F(TransportTest, WifiWithoutHosts)
{
  NSArray *hosts = @[];
  tessarine_connect_wifi((__bridge void *)hosts);
  EXPECT_EQ(captured(), (std::vector<std::string>{"Brevane.iOS: No IPs to connect to."}));
}

} // namespace

namespace {

// Runs `body` in a child whose standard output and error start on
// /dev/null, and `parent` here meanwhile; returns the child's exit status.
// The parent's threads start only after the fork: a thread inside the
// allocator at the moment of the fork would leave the child's allocator
// locked for ever (seen under AddressSanitizer).
template <typename Body, typename Parent> int in_child(Body body, Parent parent)
{
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    debug_log_sink = nullptr;
    brevane_log_level = 0;
    _exit(body());
  }
  parent();
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// What the output-only entry points' child writes once redirected.
int write_both_and_exit(int32_t status, const char *expected_host)
{
  (void)!write(STDOUT_FILENO, "out;", 4);
  (void)!write(STDERR_FILENO, "err;", 4);
  const char *host = debug_get_debug_host();
  bool host_ok = host != nullptr && strcmp(host, expected_host) == 0;
  return status == 0 && host_ok ? 0 : 10 + status;
}

std::string read_until_closed(int fd)
{
  std::string got;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1)
      break;
    char buffer[64];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0)
      break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(TransportTest, DebugListenMakesTheConnectionTheOutput)
{
  uint16_t port = free_port();
  std::string got;
  int status = in_child([port] { return write_both_and_exit(tessarine_debug_listen(1, port), "127.0.0.1"); },
                        [&] {
                          Fd client(connect_to_loopback(port));
                          got = read_until_closed(client.get());
                        });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, "out;err;");
}

TEST_F(TransportTest, DebugListenStatuses)
{
  uint16_t port = free_port();
  EXPECT_EQ(tessarine_debug_listen(0, port), 3);
  EXPECT_EQ(captured(), (std::vector<std::string>{
                            "Brevane.iOS: Listened for connections from the IDE for 2 seconds, nobody connected."}));
  captured().clear();
  Fd taken(bound_socket(&port, true));
  EXPECT_EQ(tessarine_debug_listen(0, port), 2);
  EXPECT_EQ(captured(), (std::vector<std::string>{"Brevane.iOS: Could not bind to address: Address already in use"}));
}

TEST_F(TransportTest, DebugConnectMakesTheFirstAnswerTheOutput)
{
  uint16_t port = 0;
  Fd listener(bound_socket(&port, true));
  std::string got;
  int status = in_child(
      [port] {
        NSArray *hosts = @[ @"nonsense", @"127.0.0.1" ];
        return write_both_and_exit(tessarine_debug_connect((__bridge void *)hosts, 1, port), "127.0.0.1");
      },
      [&] {
        Fd client(accept_within(listener.get(), 10000));
        got = read_until_closed(client.get());
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(got, "out;err;");
}

TEST_F(TransportTest, DebugConnectStatuses)
{
  NSArray *none = @[];
  EXPECT_EQ(tessarine_debug_connect((__bridge void *)none, 0, 1), 2);
  uint16_t port = 0;
  Fd closed(bound_socket(&port, false));
  NSArray *hosts = @[ @"127.0.0.1" ];
  captured().clear();
  EXPECT_EQ(tessarine_debug_connect((__bridge void *)hosts, 0, port), 1);
  std::string p = std::to_string(port);
  std::vector<std::string> at_once = {"Brevane.iOS: Failed to connect to 127.0.0.1 on port " + p +
                                      ": Connection refused"};
  std::vector<std::string> in_progress = {"Brevane.iOS: Socket error while connecting to the IDE on 127.0.0.1:" + p +
                                          ": Connection refused"};
  EXPECT_TRUE(captured() == at_once || captured() == in_progress) << ::testing::PrintToString(captured());
}

TEST(LoopbackPeerOwner, FoundInTheKernelTable)
{
  for (const char *address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    bool v6 = strchr(address, ':') != nullptr;
    int family = v6 ? AF_INET6 : AF_INET;
    Fd listener(socket(family, SOCK_STREAM, 0));
    struct sockaddr_storage storage = {};
    socklen_t length;
    if (v6) {
      auto *a = reinterpret_cast<struct sockaddr_in6 *>(&storage);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a->sin6_addr);
      length = sizeof(*a);
    } else {
      auto *a = reinterpret_cast<struct sockaddr_in *>(&storage);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a->sin_addr);
      length = sizeof(*a);
    }
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<struct sockaddr *>(&storage), length), 0);
    listen(listener.get(), 1);
    getsockname(listener.get(), reinterpret_cast<struct sockaddr *>(&storage), &length);
    Fd client(socket(family, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client.get(), reinterpret_cast<struct sockaddr *>(&storage), length), 0);
    Fd accepted(accept(listener.get(), nullptr, nullptr));
    EXPECT_EQ(debug_loopback_peer_uid(accepted.get()), static_cast<long>(getuid()));
    EXPECT_EQ(debug_loopback_peer_uid(client.get()), static_cast<long>(getuid()));
    EXPECT_FALSE(refuse_foreign_peer(accepted.get()));
  }
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(debug_loopback_peer_uid(pair[0]), LoopbackPeerNone);
  close(pair[0]);
  close(pair[1]);
}

// A client that wrote and closed before its connection was accepted: no
// process holds its end any more, and no listener is on its port, so the
// accepted end has no owner to check, and is refused.
TEST(LoopbackPeerOwner, AClosedPeerNamesNoOwner)
{
  uint16_t port = 0;
  Fd listener(bound_socket(&port, true));
  int client = connect_to_loopback(port);
  ASSERT_NE(client, -1);
  EXPECT_TRUE(send_frame(client, "exit process"));
  close(client);
  Fd accepted(accept(listener.get(), nullptr, nullptr));
  ASSERT_NE(accepted.get(), -1);
  EXPECT_EQ(debug_loopback_peer_uid(accepted.get()), LoopbackPeerUnknown);
  EXPECT_TRUE(refuse_foreign_peer(accepted.get()));
}

using debugtest::exit_code;
using debugtest::fork_peer_as;
using debugtest::kOtherUser;

// A child running as another user connects, says "ping" and reports
// whether anything came back.
pid_t foreign_client(uint16_t port)
{
  return fork_peer_as(kOtherUser, [port](const auto &) {
    int fd = connect_to_loopback(port);
    if (fd == -1)
      return 3;
    if (!send_frame(fd, "ping"))
      return 0; // already closed
    return read_bytes(fd, 5).empty() ? 0 : 1;
  });
}

// A listener of another user that accepts one connection, says "ping" and
// reports whether anything came back (a refused app closes at once and
// never answers).
int ping_the_accepted(int listener)
{
  int fd = accept_within(listener, 10000);
  if (fd == -1)
    return 3;
  send_frame(fd, "ping");
  return read_bytes(fd, 5).empty() ? 0 : 1;
}

TEST_F(TransportTest, UsbRefusesPeersOfAnotherUser)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  uint16_t port = free_port();
  tessarine_set_wendlescope_port(port);
  std::thread transport(tessarine_connect_usb);
  EXPECT_EQ(exit_code(foreign_client(port)), 0) << "the other user's ping was answered";
  // The app's own user is served after the refusal.
  Fd client(connect_to_loopback(port));
  EXPECT_TRUE(send_frame(client.get(), "ping"));
  EXPECT_EQ(read_bytes(client.get(), 5), std::string("pong\0", 5));
  shutdown(client.get(), SHUT_WR);
  transport.join();
  EXPECT_TRUE(logged("Brevane.iOS: Refused a connection from user 65534 on this machine; the app runs as user 0."));
  EXPECT_EQ(count_prefixed("Brevane.iOS: Processing: "), 1u);
}

TEST_F(TransportTest, WifiRefusesAListenerOfAnotherUser)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to listen as another user";
  uint16_t port = 0;
  pid_t other = fork_peer_as(
      kOtherUser,
      [](const auto &announce) {
        uint16_t listening = 0;
        int listener = bound_socket(&listening, true);
        announce(listening);
        return ping_the_accepted(listener);
      },
      &port);
  ASSERT_NE(port, 0);
  tessarine_set_wendlescope_port(port);
  NSArray *hosts = @[ @"127.0.0.1" ];
  tessarine_connect_wifi((__bridge void *)hosts);
  EXPECT_EQ(exit_code(other), 0);
  EXPECT_TRUE(logged("Brevane.iOS: Refused a connection from user 65534 on this machine; the app runs as user 0."));
  EXPECT_EQ(count_prefixed("Brevane.iOS: Established connection with the IDE"), 0u);
}

// This machine's own address other than loopback, or "" when it has none.
std::string own_address()
{
  struct ifaddrs *list = nullptr;
  std::string found;
  if (getifaddrs(&list) != 0)
    return found;
  for (struct ifaddrs *entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
      continue;
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(entry->ifa_addr);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127)
      continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// The IDE's address is this machine's own, not loopback: the other user's
// listener there is refused all the same.
TEST_F(TransportTest, WifiRefusesAnotherUsersListenerOnThisMachinesOwnAddress)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to listen as another user";
  std::string address = own_address();
  if (address.empty())
    GTEST_SKIP() << "this machine has no address but loopback";
  uint16_t port = 0;
  pid_t other = fork_peer_as(
      kOtherUser,
      [](const auto &announce) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in any = {};
        any.sin_family = AF_INET;
        socklen_t length = sizeof(any);
        if (bind(listener, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)) != 0 || listen(listener, 4) != 0)
          return 4;
        getsockname(listener, reinterpret_cast<struct sockaddr *>(&any), &length);
        announce(ntohs(any.sin_port));
        return ping_the_accepted(listener);
      },
      &port);
  ASSERT_NE(port, 0);
  tessarine_set_wendlescope_port(port);
  NSArray *hosts = @[ [NSString stringWithUTF8String:address.c_str()] ];
  tessarine_connect_wifi((__bridge void *)hosts);
  EXPECT_EQ(exit_code(other), 0) << "the other user's ping was answered";
  EXPECT_TRUE(logged("Brevane.iOS: Refused a connection from user 65534 on this machine; the app runs as user 0."));
  EXPECT_EQ(count_prefixed("Brevane.iOS: Processing: "), 0u);
}

// Another user's client connects while the app talks to its IDE, writes a
// command and is gone at once. The listener accepts while the IDE's
// conversation runs, so it inspects the peer either before the close (its
// owner is that user) or after it (the closed end names no owner:
// LoopbackPeerOwner.AClosedPeerNamesNoOwner); refused unread either way.
TEST_F(TransportTest, UsbRefusesAPeerThatClosedBeforeItWasAccepted)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to run a client as another user";
  uint16_t port = free_port();
  tessarine_set_wendlescope_port(port);
  std::thread transport(tessarine_connect_usb);
  int connected = -1;
  for (int tries = 0; tries < 200 && connected == -1; tries++) {
    connected = connect_to_loopback(port);
    if (connected == -1)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Fd ide(connected);
  ASSERT_NE(ide.get(), -1);
  EXPECT_TRUE(send_frame(ide.get(), "ping"));
  EXPECT_EQ(read_bytes(ide.get(), 5), std::string("pong\0", 5)); // the IDE's conversation runs
  pid_t other = fork_peer_as(kOtherUser, [port](const auto &) {
    int fd = connect_to_loopback(port);
    if (fd == -1)
      return 3;
    send_frame(fd, "exit process");
    close(fd);
    return 0;
  });
  EXPECT_EQ(exit_code(other), 0);
  // The IDE hands its connection over; the queued one is next.
  EXPECT_TRUE(send_frame(ide.get(), "discard"));
  transport.join();
  EXPECT_TRUE(logged("Brevane.iOS: Refused a connection on this machine whose owner could not be found.") ||
              logged("Brevane.iOS: Refused a connection from user 65534 on this machine; the app runs as user 0."))
      << ::testing::PrintToString(captured());
  EXPECT_EQ(count_prefixed("Brevane.iOS: Refused a connection"), 1u);
  EXPECT_EQ(count_prefixed("Brevane.iOS: Processing: 'exit process'"), 0u);
}

// The app as an ordinary user, serving whoever connects until the first
// conversation ends.
pid_t serve_as_ordinary_user(uint16_t port)
{
  return fork_peer_as(kOtherUser - 1, [port](const auto &) {
    debug_log_sink = nullptr;
    brevane_log_level = 0;
    tessarine_set_wendlescope_port(port);
    std::thread transport(tessarine_connect_usb);
    transport.join();
    return 0;
  });
}

TEST_F(TransportTest, RootPeersAreAccepted)
{
  if (getuid() != 0)
    GTEST_SKIP() << "needs root to run the app as another user";
  uint16_t port = free_port();
  pid_t app = serve_as_ordinary_user(port);
  Fd client(connect_to_loopback(port)); // as root
  ASSERT_NE(client.get(), -1);
  EXPECT_TRUE(send_frame(client.get(), "ping"));
  EXPECT_EQ(read_bytes(client.get(), 5), std::string("pong\0", 5));
  shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(exit_code(app), 0);
}

} // namespace
