// The app's standard output and error while they go to the IDE.
//
// A redirected stream is not the IDE's socket itself but a pipe to a relay:
// a small child process, forked when the stream is redirected, that copies
// the pipe to the socket. The app's writes therefore never fail when the IDE
// goes away (the relay keeps reading and discards from then on), and what
// the app wrote before it ended, crashed or was killed still reaches the IDE:
// the pipe outlives the app's write end, and the relay drains it before it
// closes the connection. The relay runs only async-signal-safe calls, since
// it is forked from a process whose other threads may hold any lock.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tessarine-debug.h"

namespace {

// How long a relay may go on draining once the app has ended, for an IDE
// that has stopped reading.
constexpr int kDrainMilliseconds = 5000;

// What a relay tells the app on the control channel, one message each.
enum class RelayEvent : int32_t { PeerGone = 1, Ended = 2 };
struct RelayNotice {
  pid_t relay;
  RelayEvent event;
};

// ---- The relay (in the child) ----

char relay_buffer[1 << 16];

long milliseconds_now()
{
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// The app's handlers must never run in the relay, and its blocked signals
// are the forking thread's. The raw calls bypass the host's own `sigaction`.
void reset_signals()
{
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
  } default_action = {SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < 65; signal++)
    if (signal != SIGKILL && signal != SIGSTOP)
      syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof(unsigned long));
  unsigned long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof(none));
}

// Closes `from` to `to`; `limit` bounds the one-by-one fallback of a kernel
// without close_range.
void close_between(int from, unsigned to, int limit)
{
  if (syscall(SYS_close_range, static_cast<unsigned>(from), to, 0) == 0)
    return;
  for (long fd = from; fd <= std::min(static_cast<long>(to), static_cast<long>(limit)); fd++)
    close(static_cast<int>(fd));
}

// Closes every descriptor but the `count` sorted ones in `keep`.
void close_all_but(const int *keep, int count, int limit)
{
  int from = 0;
  for (int i = 0; i < count; i++) {
    if (from < keep[i])
      close_between(from, static_cast<unsigned>(keep[i] - 1), limit);
    from = keep[i] + 1;
  }
  close_between(from, ~0U, limit);
}

// One relay's state: the pipe's read end, the IDE's socket (-1 once it is
// gone), the control channel, and what was read but not yet sent.
struct Relay {
  int data;
  int peer;
  int control;
  size_t begin = 0, end = 0;
  bool writers_gone = false; // every write end of the pipe has closed
  bool app_gone = false;     // the app's end of the control channel hung up
  long deadline = 0;         // when the drain after the app gives up

  bool pending() const { return begin < end; }

  void notify(RelayEvent event) const
  {
    RelayNotice notice = {getpid(), event};
    send(control, &notice, sizeof(notice), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  // Reads into the empty buffer, or drops what it reads once the IDE is
  // gone: the count, 0 at the end of the pipe, -1 when nothing is there now
  // (EAGAIN) or the read failed.
  ssize_t take_from_pipe()
  {
    ssize_t n;
    do
      n = read(data, relay_buffer, sizeof(relay_buffer));
    while (n == -1 && errno == EINTR);
    if (n > 0 && peer != -1) {
      begin = 0;
      end = static_cast<size_t>(n);
    }
    return n;
  }

  // From now on what arrives is dropped, so that no write of the app fails.
  void drop_ide()
  {
    close(peer);
    peer = -1;
    begin = end = 0;
    if (!app_gone)
      notify(RelayEvent::PeerGone);
  }

  void send_to_ide()
  {
    ssize_t sent = send(peer, relay_buffer + begin, end - begin, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0)
      begin += static_cast<size_t>(sent);
    else if (sent == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      drop_ide();
    if (begin == end)
      begin = end = 0;
  }

  // Waits for the pipe, the IDE's socket and the app; false when the drain
  // after the app is over.
  bool wait_and_act()
  {
    struct pollfd fds[3] = {
        {pending() || writers_gone ? -1 : data, POLLIN, 0},
        {peer, static_cast<short>(POLLRDHUP | (pending() ? POLLOUT : 0)), 0},
        {app_gone ? -1 : control, POLLRDHUP, 0},
    };
    int timeout = app_gone ? static_cast<int>(deadline - milliseconds_now()) : -1;
    if (app_gone && timeout <= 0)
      return false;
    int ready = poll(fds, 3, timeout);
    if (ready == -1)
      return errno == EINTR;
    if (ready == 0)
      return false;
    if (fds[2].revents != 0) {
      app_gone = true;
      deadline = milliseconds_now() + kDrainMilliseconds;
    }
    if ((fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
      drop_ide();
    else if ((fds[1].revents & POLLOUT) != 0)
      send_to_ide();
    if (fds[0].revents != 0) {
      ssize_t n = take_from_pipe();
      if (n == 0 || (n == -1 && errno != EAGAIN))
        writers_gone = true;
    }
    return true;
  }

  // Until every write end has closed and all is sent, or the app has ended
  // and the pipe is drained; without waiting, once the app is gone, for
  // writers it may have passed the stream to.
  void run()
  {
    for (;;) {
      if (!pending() && writers_gone)
        return;
      if (!pending() && app_gone) {
        if (take_from_pipe() <= 0)
          return;
        continue;
      }
      if (!wait_and_act())
        return;
    }
  }
};

// The relay's whole life, in the child: copies `data` (the pipe's read
// end) to `peer` (the IDE's socket) and tells the app on `control` when the
// IDE goes away and when it ends.
[[noreturn]] void relay_output(int data, int peer, int control, int fd_limit)
{
  reset_signals();
  // Out of the app's process group: a signal to the group (an interrupt at
  // the terminal) ends the app, whose last words the relay still delivers.
  setpgid(0, 0);
  int keep[3] = {data, peer, control};
  std::sort(keep, keep + 3);
  close_all_but(keep, 3, fd_limit);
  fcntl(data, F_SETFL, fcntl(data, F_GETFL) | O_NONBLOCK);
  Relay relay = {data, peer, control};
  relay.run();
  if (!relay.app_gone)
    relay.notify(RelayEvent::Ended);
  _exit(0);
}

// ---- The app's side ----

// A running relay. When this process serves the other end of its
// connection itself (a local socket: the HTTP tunnel's pair), it also keeps
// a copy of the socket while the relay carries a stream: the tunnel takes
// the connection down as soon as nobody holds that end, and at exit it must
// stay up until the tunnel's own drain has sent what the relay passed on.
struct RunningRelay {
  pid_t pid;
  bool served_here;
  int kept; // the copy, or -1
};

// How long the exit waits for relays whose connection this process serves.
constexpr int kHandOverMilliseconds = 2000;

// Guards everything below and every dup2 onto the two streams;
// `relay_ended` is signalled when a relay is forgotten.
pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t relay_ended = PTHREAD_COND_INITIALIZER;
pid_t stream_relay[3]; // by descriptor, 1 and 2: the relay that carries it, or 0
std::vector<RunningRelay> *running_relays;
bool exiting; // the exit's hand-over has begun: kept copies stay
// [0] the app's end, read by the watcher; [1] the relays' end. When the
// app's end closes, with the app, every relay sees it.
int control[2] = {-1, -1};

const char *stream_name(int stream)
{
  return stream == STDOUT_FILENO ? "standard output" : "standard error";
}

bool carries_a_stream_locked(pid_t relay)
{
  return stream_relay[STDOUT_FILENO] == relay || stream_relay[STDERR_FILENO] == relay;
}

// Lets go of the kept copies of relays that carry no stream any more.
void release_kept_copies_locked()
{
  if (exiting || running_relays == nullptr)
    return;
  for (RunningRelay &running : *running_relays)
    if (running.kept != -1 && !carries_a_stream_locked(running.pid)) {
      close(running.kept);
      running.kept = -1;
    }
}

void forget_locked(pid_t relay)
{
  for (const RunningRelay &running : *running_relays)
    if (running.pid == relay && running.kept != -1 && !exiting)
      close(running.kept);
  running_relays->erase(std::remove_if(running_relays->begin(), running_relays->end(),
                                       [relay](const RunningRelay &running) { return running.pid == relay; }),
                        running_relays->end());
  pthread_cond_broadcast(&relay_ended);
}

// A relay announces its end just before it; one not ended within moments
// is left to the next redirection's sweep.
void reap(pid_t relay)
{
  for (int tries = 0; tries < 100; tries++) {
    pid_t reaped = waitpid(relay, nullptr, WNOHANG);
    if (reaped == relay || (reaped == -1 && errno != EINTR)) {
      pthread_mutex_lock(&output_lock);
      forget_locked(relay);
      pthread_mutex_unlock(&output_lock);
      return;
    }
    usleep(1000);
  }
}

// Relays whose end was not announced (one killed, say) are reaped here.
void reap_ended_relays_locked()
{
  std::vector<pid_t> ended;
  for (const RunningRelay &running : *running_relays)
    if (waitpid(running.pid, nullptr, WNOHANG) != 0)
      ended.push_back(running.pid);
  for (pid_t relay : ended)
    forget_locked(relay);
}

void discard_stream_locked(int stream)
{
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null != -1) {
    dup2(null, stream);
    close(null);
  }
  stream_relay[stream] = 0;
}

// The IDE closed a relay's connection: its streams go to /dev/null, so
// that the app's writes cost nothing from now on and the relay can end.
void discard_streams_of(pid_t relay)
{
  bool discarded[3] = {};
  pthread_mutex_lock(&output_lock);
  for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    // The stream may have been redirected anew meanwhile.
    if (stream_relay[stream] != relay)
      continue;
    discard_stream_locked(stream);
    discarded[stream] = true;
  }
  release_kept_copies_locked();
  pthread_mutex_unlock(&output_lock);
  for (int stream : {STDOUT_FILENO, STDERR_FILENO})
    if (discarded[stream])
      debug_error("Brevane.iOS: The IDE closed the app's %s; it is discarded from now on.", stream_name(stream));
}

bool served_here_locked(pid_t relay)
{
  for (const RunningRelay &running : *running_relays)
    if (running.pid == relay)
      return running.served_here;
  return false;
}

bool any_served_here_locked()
{
  for (const RunningRelay &running : *running_relays)
    if (running.served_here)
      return true;
  return false;
}

// A connection this process serves itself ends with it, so at exit its
// relay must have passed everything on first: the streams it carries are
// closed (after the C library's buffers are written), and the exit waits,
// for a bounded time, until it has sent all and ended. The kept copy holds
// the connection up for the HTTP tunnel's own drain at exit, which,
// registered before this, runs after it.
void hand_over_at_exit()
{
  fflush(nullptr);
  pthread_mutex_lock(&output_lock);
  exiting = true;
  for (int stream : {STDOUT_FILENO, STDERR_FILENO})
    if (stream_relay[stream] != 0 && served_here_locked(stream_relay[stream]))
      discard_stream_locked(stream);
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  long long at = until.tv_sec * 1000000000LL + until.tv_nsec + kHandOverMilliseconds * 1000000LL;
  until.tv_sec = static_cast<time_t>(at / 1000000000LL);
  until.tv_nsec = static_cast<long>(at % 1000000000LL);
  while (any_served_here_locked() && pthread_cond_timedwait(&relay_ended, &output_lock, &until) != ETIMEDOUT) {
  }
  pthread_mutex_unlock(&output_lock);
}

void *watch_relays(void *)
{
  for (;;) {
    RelayNotice notice;
    ssize_t n = recv(control[0], &notice, sizeof(notice), 0);
    if (n == -1 && errno == EINTR)
      continue;
    if (n != sizeof(notice))
      return nullptr;
    if (notice.event == RelayEvent::PeerGone) {
      discard_streams_of(notice.relay);
    } else if (notice.event == RelayEvent::Ended) {
      reap(notice.relay);
    }
  }
}

// The control channel and its watcher, made with the first relay.
bool start_watching()
{
  if (control[0] != -1)
    return true;
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0)
    return false;
  pthread_t thread;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  bool started = pthread_create(&thread, &attributes, watch_relays, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    close(control[0]);
    close(control[1]);
    control[0] = control[1] = -1;
    return false;
  }
  running_relays = new std::vector<RunningRelay>(); // lives until exit, like the watcher
  return true;
}

bool is_local_socket(int fd)
{
  int domain = 0;
  socklen_t size = sizeof(domain);
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_UNIX;
}

// Puts a pipe to a new relay of `socket` on the chosen streams; false when
// no relay could be started.
bool relay_streams(int socket, bool out, bool err)
{
  if (!start_watching())
    return false;
  reap_ended_relays_locked();
  bool served_here = is_local_socket(socket);
  if (served_here) {
    static bool registered = false;
    if (!registered && atexit(hand_over_at_exit) == 0)
      registered = true;
  }
  int data[2];
  if (pipe2(data, O_CLOEXEC) != 0)
    return false;
  struct rlimit limit;
  int fd_limit = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                     : 1 << 20;
  // No fork handlers: the child must not run anything but the relay.
  pid_t relay = _Fork();
  if (relay == 0)
    relay_output(data[0], socket, control[1], fd_limit);
  close(data[0]);
  if (relay == -1) {
    close(data[1]);
    return false;
  }
  running_relays->push_back({relay, served_here, served_here ? fcntl(socket, F_DUPFD_CLOEXEC, 3) : -1});
  if (out) {
    dup2(data[1], STDOUT_FILENO);
    stream_relay[STDOUT_FILENO] = relay;
  }
  if (err) {
    dup2(data[1], STDERR_FILENO);
    stream_relay[STDERR_FILENO] = relay;
  }
  close(data[1]);
  release_kept_copies_locked();
  return true;
}

bool is_socket(int fd)
{
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

} // namespace

void redirect_output_stream(int fd, bool out, bool err)
{
  bool socket = is_socket(fd);
  pthread_mutex_lock(&output_lock);
  bool relayed = socket && relay_streams(fd, out, err);
  int error = errno;
  if (!relayed) {
    // Not a connection (or no relay): the stream is the descriptor itself.
    if (out) {
      dup2(fd, STDOUT_FILENO);
      stream_relay[STDOUT_FILENO] = 0;
    }
    if (err) {
      dup2(fd, STDERR_FILENO);
      stream_relay[STDERR_FILENO] = 0;
    }
    release_kept_copies_locked();
  }
  pthread_mutex_unlock(&output_lock);
  if (socket && !relayed)
    debug_error("Brevane.iOS: Could not start the relay of the app's output (%s); it goes to the IDE directly.",
                strerror(error));
}
