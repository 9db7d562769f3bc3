// The IDE transports. The configuration hands over here once it has chosen
// a transport and a valid port. Over USB the IDE's port forwarding connects
// in, so the app listens; over Wi-Fi the app connects out to every address
// it knows at once and keeps the first that answers. Every connection made
// is served by the command channel; one that a command takes over stays
// open, and the next commands come on a new connection.
#import <Foundation/Foundation.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tessarine-debug.h"

namespace {

// Owns a descriptor; closes it unless released.
class Socket {
public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1)
  {
    if (fd_ != -1)
      close(fd_);
    fd_ = fd;
  }

private:
  int fd_;
};

bool set_nonblocking(int fd)
{
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

struct timespec monotonic_now()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// select() cannot watch descriptors at or above FD_SETSIZE.
bool selectable(int fd)
{
  return fd >= 0 && fd < FD_SETSIZE;
}

} // namespace

BREVANE_API void tessarine_connect_usb(void)
{
  int32_t port = tessarine_get_wendlescope_port();

  Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (listener.get() == -1) {
    debug_error("Brevane.iOS: Could not create socket for the IDE to connect to: %s", strerror(errno));
    return;
  }
  int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1)
    debug_error("Brevane.iOS: Could not set SO_REUSEADDR on the listening socket (%s)", strerror(errno));

  // Port forwarding delivers the IDE on the loopback interface; listening
  // anywhere else would let any host on the network drive the app.
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == -1) {
    debug_error("Brevane.iOS: Could not bind to address: %s", strerror(errno));
    return;
  }
  if (!set_nonblocking(listener.get()) || listen(listener.get(), 1) == -1) {
    debug_error("Brevane.iOS: Could not listen for the IDE: %s", strerror(errno));
    return;
  }
  if (!selectable(listener.get())) {
    debug_error("Brevane.iOS: Could not listen for the IDE: %s", strerror(EMFILE));
    return;
  }

  // One 2-second budget for the whole phase. A wait never shortens T by
  // itself; only a recomputation before the wait does, and once the
  // deadline has passed T keeps its last value.
  struct timespec deadline = monotonic_now();
  deadline.tv_sec += 2;
  struct timeval timeout = {2, 0};
  bool first_wait = true;

  for (;;) {
    if (!first_wait) {
      struct timespec now = monotonic_now();
      if (now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec <= deadline.tv_nsec)) {
        long long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        timeout.tv_sec = static_cast<time_t>(left_ns / 1000000000LL);
        timeout.tv_usec = static_cast<suseconds_t>((left_ns % 1000000000LL) / 1000);
      }
    }
    first_wait = false;

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener.get(), &readable);
    struct timeval wait = timeout; // Linux's select writes the time left here
    int ready = select(listener.get() + 1, &readable, nullptr, nullptr, &wait);
    if (ready == 0) {
      debug_log("Brevane.iOS: Listened for connections from the IDE for 2 seconds, nobody connected.\n");
      return;
    }
    if (ready == -1) {
      if (errno == EINTR)
        continue;
      debug_error("Brevane.iOS: Failed while waiting for the IDE to connect: %s", strerror(errno));
      return;
    }

    int fd = accept(listener.get(), nullptr, nullptr);
    if (fd == -1) {
      debug_error("Brevane.iOS: Failed to accept connection from the IDE: %s", strerror(errno));
      return;
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == -1)
      debug_error("Brevane.iOS: Could not set TCP_NODELAY on socket (%s)", strerror(errno));
    debug_log("Brevane.iOS: Successfully received USB connection from the IDE on port %i, fd: %i\n", port, fd);

    if (!tessarine_process_connection(fd)) {
      // Nothing took this connection over; it is ours to close.
      close(fd);
      debug_log("Brevane.iOS: Successfully talked to the IDE. Will continue startup now.\n");
      return;
    }
  }
}

namespace {

// One entry per address of the hosts list, in its order.
enum : int32_t { NotTried = -2, Dropped = -1 };

struct Attempt {
  std::string address;
  int32_t state = NotTried; // NotTried, Dropped, or the socket
  bool pending = false;
};

void drop(Attempt &attempt)
{
  if (attempt.state >= 0)
    close(attempt.state);
  attempt.state = Dropped;
  attempt.pending = false;
}

void drop_all(std::vector<Attempt> &attempts)
{
  for (auto &attempt : attempts)
    drop(attempt);
}

// Starts a non-blocking connect for one entry. True when it connected at
// once; otherwise the entry is pending or dropped.
bool start_attempt(Attempt &attempt, int32_t port)
{
  const char *text = attempt.address.c_str();
  struct sockaddr_storage storage = {};
  socklen_t length = 0;
  errno = 0;
  int parsed = inet_pton(AF_INET, text, &reinterpret_cast<struct sockaddr_in *>(&storage)->sin_addr);
  if (parsed == 1) {
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(struct sockaddr_in);
  } else if (parsed == 0 &&
             inet_pton(AF_INET6, text, &reinterpret_cast<struct sockaddr_in6 *>(&storage)->sin6_addr) == 1) {
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(struct sockaddr_in6);
  } else {
    debug_error("Brevane.iOS: Error parsing '%s': %s", text, errno == 0 ? "unsupported address type" : strerror(errno));
    attempt.state = Dropped;
    return false;
  }

  int family = storage.ss_family;
  int fd = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (fd == -1) {
    debug_error("Brevane.iOS: Failed to create %s socket: %s", family == AF_INET ? "IPv4" : "IPv6", strerror(errno));
    attempt.state = Dropped;
    return false;
  }
  attempt.state = fd;
  if (!selectable(fd) || !set_nonblocking(fd)) {
    debug_error("Brevane.iOS: Failed to connect to %s on port %d: %s", text, port,
                strerror(selectable(fd) ? errno : EMFILE));
    drop(attempt);
    return false;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&storage), length) == 0)
    return true;
  if (errno == EINPROGRESS) {
    attempt.pending = true;
    return false;
  }
  debug_error("Brevane.iOS: Failed to connect to %s on port %d: %s", text, port, strerror(errno));
  drop(attempt);
  return false;
}

} // namespace

BREVANE_API void tessarine_connect_wifi(void *hosts)
{
  NSArray *list = (__bridge NSArray *)hosts;
  if ([list count] == 0) {
    debug_error("Brevane.iOS: No IPs to connect to.");
    return;
  }
  int32_t port = tessarine_get_wendlescope_port();
  std::vector<Attempt> attempts;
  for (NSString *host in list) {
    Attempt attempt;
    attempt.address = [host UTF8String];
    attempts.push_back(attempt);
  }

  for (;;) {
    Attempt *winner = nullptr;
    int pending = 0;
    for (auto &attempt : attempts) {
      if (attempt.state == Dropped)
        continue;
      attempt.pending = false;
      if (start_attempt(attempt, port)) {
        winner = &attempt;
        break;
      }
      if (attempt.pending)
        pending++;
    }

    while (winner == nullptr && pending > 0) {
      fd_set readable, writable, exceptional;
      FD_ZERO(&readable);
      FD_ZERO(&writable);
      FD_ZERO(&exceptional);
      int highest = -1;
      for (auto &attempt : attempts) {
        if (attempt.state < 0)
          continue;
        FD_SET(attempt.state, &readable);
        FD_SET(attempt.state, &writable);
        FD_SET(attempt.state, &exceptional);
        if (attempt.state > highest)
          highest = attempt.state;
      }
      struct timeval timeout = {2, 0};
      int ready = select(highest + 1, &readable, &writable, &exceptional, &timeout);
      if (ready == 0) {
        drop_all(attempts);
        return;
      }
      if (ready == -1) {
        if (errno == EINTR || errno == EAGAIN)
          continue;
        debug_error("Brevane.iOS: Error while waiting for connections: %s", strerror(errno));
        drop_all(attempts);
        return;
      }
      for (auto &attempt : attempts) {
        if (attempt.state < 0)
          continue;
        int fd = attempt.state;
        if (FD_ISSET(fd, &exceptional)) {
          drop(attempt);
          pending--;
          continue;
        }
        if (!FD_ISSET(fd, &readable) && !FD_ISSET(fd, &writable))
          continue;
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == -1) {
          debug_error("Brevane.iOS: Error while trying to get socket options for %s: %s", attempt.address.c_str(),
                      strerror(errno));
          drop(attempt);
          pending--;
        } else if (error != 0) {
          debug_error("Brevane.iOS: Socket error while connecting to IDE on %s:%d: %s", attempt.address.c_str(), port,
                      strerror(error));
          drop(attempt);
          pending--;
        } else {
          winner = &attempt;
          break;
        }
      }
    }

    if (winner == nullptr)
      return;
    for (auto &attempt : attempts)
      if (&attempt != winner && attempt.state >= 0)
        drop(attempt);
    int fd = winner->state;
    debug_log("Brevane.iOS: Established connection with the IDE (fd: %i)\n", fd);

    bool taken_over = tessarine_process_connection(fd);
    // A taken-over socket now belongs to its new user; the winner's address
    // is tried again for the next conversation.
    winner->state = NotTried;
    winner->pending = false;
    if (!taken_over) {
      close(fd);
      return;
    }
  }
}
