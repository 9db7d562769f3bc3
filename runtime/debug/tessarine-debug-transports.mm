// The IDE transports. The configuration hands over here once it has chosen
// a transport and a valid port. Over USB the IDE's port forwarding connects
// in, so the app listens; over Wi-Fi the app connects out to every address
// it knows at once and keeps the first that answers. Every connection made
// is served by the command channel; one that a command takes over stays
// open, and the next commands come on a new connection.
#import <Foundation/Foundation.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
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

// The owner of a connection's other end when it is on this machine, from
// the kernel's TCP tables: the entry whose local end is our peer and whose
// remote end is us. A peer that no process holds belongs to the owner of
// the listener at its address, or to no one known.
namespace {

struct TcpEnd {
  uint32_t words[4] = {}; // the address as the table prints it: words in memory order
  int count = 0;          // 1 for IPv4, 4 for IPv6
  unsigned port = 0;
};

bool parse_hex_words(const char *hex, uint32_t *words, int count)
{
  if (strlen(hex) != static_cast<size_t>(count) * 8)
    return false;
  for (int i = 0; i < count; i++) {
    char word[9];
    memcpy(word, hex + i * 8, 8);
    word[8] = '\0';
    words[i] = static_cast<uint32_t>(strtoul(word, nullptr, 16));
  }
  return true;
}

bool same_address(const uint32_t *a, const uint32_t *b, int count)
{
  return memcmp(a, b, static_cast<size_t>(count) * 4) == 0;
}

bool any_address(const uint32_t *a, int count)
{
  for (int i = 0; i < count; i++)
    if (a[i] != 0)
      return false;
  return true;
}

enum : unsigned { TcpListen = 0x0A };

long owner_in_table(const char *table, const TcpEnd &peer, const TcpEnd &self)
{
  FILE *file = fopen(table, "r");
  if (file == nullptr)
    return -1;
  char line[512];
  long owner = -1, listener_owner = -1;
  bool unowned = false;
  while (fgets(line, sizeof(line), file) != nullptr) {
    char local_hex[33], remote_hex[33];
    unsigned local_port, remote_port, state;
    long uid;
    unsigned long inode;
    if (sscanf(line, " %*d: %32[0-9A-Fa-f]:%X %32[0-9A-Fa-f]:%X %X %*X:%*X %*X:%*X %*X %ld %*d %lu", local_hex,
               &local_port, remote_hex, &remote_port, &state, &uid, &inode) != 7)
      continue;
    uint32_t local[4], remote[4];
    if (!parse_hex_words(local_hex, local, peer.count) || !parse_hex_words(remote_hex, remote, peer.count))
      continue;
    if (state == TcpListen) {
      if (local_port == peer.port && (same_address(local, peer.words, peer.count) || any_address(local, peer.count)))
        listener_owner = uid;
    } else if (local_port == peer.port && remote_port == self.port && same_address(local, peer.words, peer.count) &&
               same_address(remote, self.words, peer.count)) {
      owner = uid;
      unowned = inode == 0;
    }
  }
  fclose(file);
  // No process holds the peer's end: either it waits on a listener to be
  // accepted, or its owner closed it already (the table then names no one,
  // or root), perhaps right after writing its commands.
  if (owner >= 0 && unowned)
    return listener_owner;
  return owner;
}

// This machine's own addresses: a peer there can be looked up, and must be.
bool address_of_this_machine(const struct sockaddr *address)
{
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (struct ifaddrs *entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    const struct sockaddr *own = entry->ifa_addr;
    if (own == nullptr || own->sa_family != address->sa_family)
      continue;
    if (own->sa_family == AF_INET)
      found = reinterpret_cast<const struct sockaddr_in *>(own)->sin_addr.s_addr ==
              reinterpret_cast<const struct sockaddr_in *>(address)->sin_addr.s_addr;
    else if (own->sa_family == AF_INET6)
      found = memcmp(&reinterpret_cast<const struct sockaddr_in6 *>(own)->sin6_addr,
                     &reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_addr, 16) == 0;
  }
  freeifaddrs(list);
  return found;
}

// An IPv4 address seen through an IPv6 socket, back as IPv4.
void unmap(struct sockaddr_storage &address)
{
  auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
  if (address.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
    return;
  struct sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  v4.sin_port = v6->sin6_port;
  memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], 4);
  memset(&address, 0, sizeof(address));
  memcpy(&address, &v4, sizeof(v4));
}

bool on_this_machine(const struct sockaddr_storage &address)
{
  if (address.ss_family == AF_INET) {
    auto *v4 = reinterpret_cast<const struct sockaddr_in *>(&address);
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127)
      return true;
  } else if (address.ss_family == AF_INET6) {
    if (IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const struct sockaddr_in6 *>(&address)->sin6_addr))
      return true;
  } else {
    return false;
  }
  return address_of_this_machine(reinterpret_cast<const struct sockaddr *>(&address));
}

TcpEnd tcp_end(const struct sockaddr_storage &address)
{
  TcpEnd end;
  if (address.ss_family == AF_INET) {
    auto *v4 = reinterpret_cast<const struct sockaddr_in *>(&address);
    memcpy(end.words, &v4->sin_addr, 4);
    end.count = 1;
    end.port = ntohs(v4->sin_port);
  } else {
    auto *v6 = reinterpret_cast<const struct sockaddr_in6 *>(&address);
    memcpy(end.words, &v6->sin6_addr, 16);
    end.count = 4;
    end.port = ntohs(v6->sin6_port);
  }
  return end;
}

} // namespace

long debug_loopback_peer_uid(int fd)
{
  struct sockaddr_storage self = {}, peer = {};
  socklen_t self_length = sizeof(self), peer_length = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&self), &self_length) != 0 ||
      getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &peer_length) != 0)
    return LoopbackPeerNone;
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
    return LoopbackPeerNone;
  // The peer's own socket may be IPv4 or IPv6 whatever ours is: both tables.
  long owner = -1;
  if (peer.ss_family == AF_INET6)
    owner = owner_in_table("/proc/net/tcp6", tcp_end(peer), tcp_end(self));
  unmap(peer);
  unmap(self);
  if (!on_this_machine(peer))
    return LoopbackPeerNone;
  if (owner < 0 && peer.ss_family == AF_INET && self.ss_family == AF_INET)
    owner = owner_in_table("/proc/net/tcp", tcp_end(peer), tcp_end(self));
  return owner >= 0 ? owner : LoopbackPeerUnknown;
}

static bool refuse_owner(long owner)
{
  long self = static_cast<long>(getuid());
  if (owner == LoopbackPeerNone || owner == 0 || owner == self)
    return false;
  if (owner == LoopbackPeerUnknown)
    debug_error("Brevane.iOS: Refused a connection on this machine whose owner could not be found.");
  else
    debug_error("Brevane.iOS: Refused a connection from user %ld on this machine; the app runs as user %ld.", owner,
                self);
  return true;
}

bool refuse_foreign_peer(int fd)
{
  return refuse_owner(debug_loopback_peer_uid(fd));
}

bool refuse_foreign_peer_at(const char *host, int port)
{
  struct addrinfo hints = {}, *found = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  if (getaddrinfo(host, service, &hints, &found) != 0)
    return false; // nothing connected there
  std::vector<struct sockaddr_storage> targets;
  bool local = false;
  for (struct addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
    struct sockaddr_storage target = {};
    memcpy(&target, entry->ai_addr, entry->ai_addrlen);
    unmap(target);
    local = local || on_this_machine(target);
    targets.push_back(target);
  }
  freeaddrinfo(found);
  if (!local)
    return false;

  // Every socket of this process connected there must belong to a peer the
  // app may talk to.
  long verdict = LoopbackPeerUnknown;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return refuse_owner(verdict);
  while (struct dirent *entry = readdir(dir)) {
    char *end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    struct stat status;
    if (*end != '\0' || fd < 0 || fd == dirfd(dir) || fstat(static_cast<int>(fd), &status) != 0 ||
        !S_ISSOCK(status.st_mode))
      continue;
    struct sockaddr_storage peer = {};
    socklen_t length = sizeof(peer);
    if (getpeername(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&peer), &length) != 0)
      continue;
    unmap(peer);
    bool match = false;
    for (const auto &target : targets)
      match = match || (peer.ss_family == target.ss_family &&
                        (peer.ss_family == AF_INET
                             ? memcmp(&peer, &target, sizeof(struct sockaddr_in)) == 0
                             : memcmp(&reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr,
                                      &reinterpret_cast<const struct sockaddr_in6 *>(&target)->sin6_addr, 16) == 0 &&
                                   reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_port ==
                                       reinterpret_cast<const struct sockaddr_in6 *>(&target)->sin6_port));
    if (!match)
      continue;
    long owner = debug_loopback_peer_uid(static_cast<int>(fd));
    bool allowed = owner == 0 || owner == static_cast<long>(getuid());
    if (!allowed) {
      verdict = owner;
      break;
    }
    verdict = owner;
  }
  closedir(dir);
  return refuse_owner(verdict);
}

// Commands and debugger packets are small: send each at once.
static void set_no_delay(int fd)
{
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == -1)
    debug_error("Brevane.iOS: Could not set TCP_NODELAY on socket (%s)", strerror(errno));
}

// Opens `listener` on the loopback interface at `port`, non-blocking and
// selectable. Port forwarding delivers the IDE on the loopback interface;
// listening anywhere else would let any host on the network drive the app.
// Returns 0, or 1 when no socket could be made and 2 when it could not
// listen, each failure logged.
static int listen_on_loopback(Socket &listener, int32_t port)
{
  listener.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (listener.get() == -1) {
    debug_error("Brevane.iOS: Could not create socket for the IDE to connect to: %s", strerror(errno));
    return 1;
  }
  int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1)
    debug_error("Brevane.iOS: Could not set SO_REUSEADDR on the listening socket (%s)", strerror(errno));

  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == -1) {
    debug_error("Brevane.iOS: Could not bind to address: %s", strerror(errno));
    return 2;
  }
  if (!set_nonblocking(listener.get()) || listen(listener.get(), 1) == -1) {
    debug_error("Brevane.iOS: Could not listen for the IDE: %s", strerror(errno));
    return 2;
  }
  if (!selectable(listener.get())) {
    debug_error("Brevane.iOS: Could not listen for the IDE: %s", strerror(EMFILE));
    return 2;
  }
  return 0;
}

namespace {

// The USB transport serves each connection's conversation on a thread of its
// own while it goes on accepting: a peer that connects and says nothing
// holds only its own conversation, never the IDE's next connection. The
// conversations keep the order the IDE relies on: when one ends because the
// IDE closed it, the phase ends once the others have run what they were
// sent; those that have nothing to read then are cut off.
enum { MaxConversations = 8 };

struct UsbConversation {
  int fd;
  bool reading = false; // waiting for a frame, or for the rest of one
  bool cut = false;     // its reading side was shut down: it ends as soon as it looks
};

class UsbPhase {
public:
  UsbPhase()
  {
    if (pipe(wake_) == 0) {
      set_nonblocking(wake_[0]);
      set_nonblocking(wake_[1]);
    } else {
      wake_[0] = wake_[1] = -1;
    }
  }
  ~UsbPhase()
  {
    for (int fd : wake_)
      if (fd != -1)
        close(fd);
  }
  UsbPhase(const UsbPhase &) = delete;
  UsbPhase &operator=(const UsbPhase &) = delete;

  bool ok() const { return wake_[0] != -1 && selectable(wake_[0]); }
  int wake_fd() const { return wake_[0]; }
  void drain_wakes()
  {
    char buffer[64];
    while (read(wake_[0], buffer, sizeof(buffer)) > 0) {
    }
  }
  void wake()
  {
    char byte = 0;
    (void)!write(wake_[1], &byte, 1);
  }

  std::mutex lock;
  std::vector<std::shared_ptr<UsbConversation>> live; // under `lock`
  bool end_pending = false;                           // under `lock`: the IDE closed a conversation

  // Under `lock`: cuts off the conversations that wait for a frame with
  // nothing to read (all of them when `all`, else the oldest one). Returns
  // how many were cut.
  int cut_silent(bool all)
  {
    int count = 0;
    for (auto &conversation : live) {
      if (!conversation->reading || conversation->cut)
        continue;
      int unread = 0;
      if (ioctl(conversation->fd, FIONREAD, &unread) == 0 && unread > 0)
        continue;
      conversation->cut = true;
      shutdown(conversation->fd, SHUT_RD);
      count++;
      if (!all)
        break;
    }
    return count;
  }

private:
  int wake_[2];
};

class UsbHooks final : public ConversationHooks {
public:
  UsbHooks(std::shared_ptr<UsbPhase> phase, std::shared_ptr<UsbConversation> conversation)
      : phase_(std::move(phase)), conversation_(std::move(conversation))
  {
  }
  void reading() override
  {
    std::lock_guard<std::mutex> guard(phase_->lock);
    conversation_->reading = true;
    if (phase_->end_pending)
      phase_->wake(); // the phase waits to see whether this one has more
  }
  bool may_run() override
  {
    std::lock_guard<std::mutex> guard(phase_->lock);
    conversation_->reading = false;
    return !conversation_->cut;
  }

private:
  std::shared_ptr<UsbPhase> phase_;
  std::shared_ptr<UsbConversation> conversation_;
};

struct UsbJob {
  std::shared_ptr<UsbPhase> phase;
  std::shared_ptr<UsbConversation> conversation;
};

void *run_usb_conversation(void *context)
{
  std::unique_ptr<UsbJob> job(static_cast<UsbJob *>(context));
  UsbHooks hooks(job->phase, job->conversation);
  ConversationEnd end;
  @autoreleasepool {
    end = serve_conversation(job->conversation->fd, &hooks);
  }
  {
    std::lock_guard<std::mutex> guard(job->phase->lock);
    auto &live = job->phase->live;
    live.erase(std::find(live.begin(), live.end(), job->conversation));
    // A conversation cut off ends without the IDE having closed it.
    if (end == ConversationEnd::Closed && !job->conversation->cut)
      job->phase->end_pending = true;
    // Nothing took this connection over; it is ours to close. Closed under
    // the lock, so that no cut meets a descriptor number used again.
    if (end != ConversationEnd::TakenOver)
      close(job->conversation->fd);
  }
  job->phase->wake();
  return nullptr;
}

// Starts the conversation on `fd` on a thread of its own, or on this one
// when no thread can be made.
void start_usb_conversation(const std::shared_ptr<UsbPhase> &phase, int fd)
{
  auto conversation = std::make_shared<UsbConversation>();
  conversation->fd = fd;
  {
    std::lock_guard<std::mutex> guard(phase->lock);
    phase->live.push_back(conversation);
  }
  auto *job = new UsbJob{phase, conversation}; // owned by the thread
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, run_usb_conversation, job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started)
    run_usb_conversation(job);
}

} // namespace

BREVANE_API void tessarine_connect_usb(void)
{
  int32_t port = tessarine_get_wendlescope_port();

  Socket listener;
  if (listen_on_loopback(listener, port) != 0)
    return;
  auto phase = std::make_shared<UsbPhase>();
  if (!phase->ok()) {
    debug_error("Brevane.iOS: Could not listen for the IDE: %s", strerror(errno));
    return;
  }

  // One 2-second budget for the whole phase, spent only while no
  // conversation runs. A wait never shortens T by itself; only a
  // recomputation before the wait does, and once the deadline has passed T
  // keeps its last value.
  struct timespec deadline = monotonic_now();
  deadline.tv_sec += 2;
  struct timeval timeout = {2, 0};
  bool first_wait = true;

  for (;;) {
    size_t active;
    bool ending;
    {
      std::lock_guard<std::mutex> guard(phase->lock);
      ending = phase->end_pending;
      if (ending)
        phase->cut_silent(true);
      else if (phase->live.size() >= MaxConversations)
        phase->cut_silent(false); // room for the next peer, if one of them is silent
      active = phase->live.size();
    }
    if (ending && active == 0)
      break;

    int wait_ms = -1; // while conversations run, until one of them changes
    if (active == 0) {
      if (!first_wait) {
        struct timespec now = monotonic_now();
        if (now.tv_sec < deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec <= deadline.tv_nsec)) {
          long long left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
          timeout.tv_sec = static_cast<time_t>(left_ns / 1000000000LL);
          timeout.tv_usec = static_cast<suseconds_t>((left_ns % 1000000000LL) / 1000);
        }
      }
      first_wait = false;
      wait_ms = static_cast<int>(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
    }

    struct pollfd ready[2] = {
        {listener.get(), static_cast<short>(ending || active >= MaxConversations ? 0 : POLLIN), 0},
        {phase->wake_fd(), POLLIN, 0}};
    int n = poll(ready, 2, wait_ms);
    if (n == 0) {
      debug_log("Brevane.iOS: Listened for connections from the IDE for 2 seconds, nobody connected.\n");
      return;
    }
    if (n == -1) {
      if (errno == EINTR)
        continue;
      debug_error("Brevane.iOS: Failed while waiting for the IDE to connect: %s", strerror(errno));
      return;
    }
    if (ready[1].revents != 0)
      phase->drain_wakes();
    if ((ready[0].revents & POLLIN) == 0)
      continue;

    int fd = accept(listener.get(), nullptr, nullptr);
    if (fd == -1) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
        continue;
      debug_error("Brevane.iOS: Failed to accept connection from the IDE: %s", strerror(errno));
      return;
    }
    if (refuse_foreign_peer(fd)) {
      close(fd);
      continue;
    }
    set_no_delay(fd);
    debug_log("Brevane.iOS: Successfully received USB connection from the IDE on port %i, fd: %i\n", port, fd);
    start_usb_conversation(phase, fd);
  }
  debug_log("Brevane.iOS: Successfully talked to the IDE. Will continue startup now.\n");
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

namespace {

// Steps every pending attempt until one connects. Returns the winner, with
// every other socket closed, or null when none is left, the wait timed out
// or failed (all sockets closed then).
Attempt *race(std::vector<Attempt> &attempts, int32_t port, const char *socket_error_format)
{
  Attempt *winner = nullptr;
  int pending = 0;
  for (auto &attempt : attempts) {
    if (attempt.state == Dropped)
      continue;
    attempt.pending = false;
    if (start_attempt(attempt, port)) {
      if (refuse_foreign_peer(attempt.state)) {
        drop(attempt);
        continue;
      }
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
      return nullptr;
    }
    if (ready == -1) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      debug_error("Brevane.iOS: Error while waiting for connections: %s", strerror(errno));
      drop_all(attempts);
      return nullptr;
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
        debug_error(socket_error_format, attempt.address.c_str(), port, strerror(error));
        drop(attempt);
        pending--;
      } else if (refuse_foreign_peer(fd)) {
        drop(attempt);
        pending--;
      } else {
        winner = &attempt;
        break;
      }
    }
  }

  if (winner != nullptr)
    for (auto &attempt : attempts)
      if (&attempt != winner && attempt.state >= 0)
        drop(attempt);
  return winner;
}

std::vector<Attempt> attempts_for(NSArray *list)
{
  std::vector<Attempt> attempts;
  for (NSString *host in list) {
    Attempt attempt;
    attempt.address = [host UTF8String];
    attempts.push_back(attempt);
  }
  return attempts;
}

bool set_blocking(int fd)
{
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != -1;
}

// Where the output went; nothing in the host reads it.
char *debug_host;

void record_debug_host(const char *address)
{
  free(debug_host);
  debug_host = strdup(address);
}

// The app's output and errors go to `fd` from now on; the descriptor itself
// is not needed any more.
void redirect_output(int fd)
{
  set_blocking(fd);
  redirect_output_stream(fd, true, true);
  close(fd);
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
  std::vector<Attempt> attempts = attempts_for(list);

  for (;;) {
    Attempt *winner = race(attempts, port, "Brevane.iOS: Socket error while connecting to IDE on %s:%d: %s");
    if (winner == nullptr)
      return;
    int fd = winner->state;
    set_no_delay(fd);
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

BREVANE_API int32_t tessarine_debug_listen(int32_t debug_port, int32_t output_port)
{
  (void)debug_port;
  // Loopback only, as for the USB transport.
  Socket listener;
  if (int failure = listen_on_loopback(listener, output_port))
    return failure;

  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener.get(), &readable);
    struct timeval wait = {2, 0}; // every wait lasts 2 seconds
    int ready = select(listener.get() + 1, &readable, nullptr, nullptr, &wait);
    if (ready == 0) {
      debug_error("Brevane.iOS: Listened for connections from the IDE for 2 seconds, nobody connected.");
      return 3;
    }
    if (ready == -1) {
      if (errno == EINTR)
        continue;
      debug_error("Brevane.iOS: Failed while waiting for the IDE to connect: %s", strerror(errno));
      return 2;
    }
    int fd = accept(listener.get(), nullptr, nullptr);
    if (fd == -1) {
      debug_error("Brevane.iOS: Failed to accept connection from the IDE: %s", strerror(errno));
      return 3;
    }
    if (refuse_foreign_peer(fd)) {
      close(fd);
      continue;
    }
    set_no_delay(fd);
    debug_log("Brevane.iOS: Successfully received USB connection from the IDE on port %i.\n", output_port);
    redirect_output(fd);
    record_debug_host("127.0.0.1");
    return 0;
  }
}

BREVANE_API int32_t tessarine_debug_connect(void *hosts, int32_t debug_port, int32_t output_port)
{
  (void)debug_port;
  NSArray *list = (__bridge NSArray *)hosts;
  if ([list count] == 0) {
    debug_error("Brevane.iOS: No IPs to connect to.");
    return 2;
  }
  std::vector<Attempt> attempts = attempts_for(list);
  Attempt *winner = race(attempts, output_port, "Brevane.iOS: Socket error while connecting to the IDE on %s:%d: %s");
  if (winner == nullptr)
    return 1;
  int fd = winner->state;
  winner->state = NotTried; // handed over below
  debug_log("Brevane.iOS: Connected output to the IDE on %s:%d\n", winner->address.c_str(), output_port);
  redirect_output(fd);
  record_debug_host(winner->address.c_str());
  return 0;
}

const char *debug_get_debug_host(void)
{
  return debug_host;
}
