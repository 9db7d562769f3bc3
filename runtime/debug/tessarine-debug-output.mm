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

// Closes every descriptor but the `count` sorted ones in `keep`.
void close_all_but(const int *keep, int count, int limit)
{
  int from = 0;
  for (int i = 0; i <= count; i++) {
    int to = i < count ? keep[i] - 1 : limit;
    if (from <= to && syscall(SYS_close_range, from, to, 0) != 0)
      for (int fd = from; fd <= to; fd++)
        close(fd);
    if (i < count)
      from = keep[i] + 1;
  }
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

// Guards everything below and every dup2 onto the two streams.
pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;
pid_t stream_relay[3]; // by descriptor, 1 and 2: the relay that carries it, or 0
std::vector<pid_t> *running_relays;
// [0] the app's end, read by the watcher; [1] the relays' end. When the
// app's end closes, with the app, every relay sees it.
int control[2] = {-1, -1};

const char *stream_name(int stream)
{
  return stream == STDOUT_FILENO ? "standard output" : "standard error";
}

void reap(pid_t relay)
{
  while (waitpid(relay, nullptr, 0) == -1 && errno == EINTR) {
  }
  running_relays->erase(std::remove(running_relays->begin(), running_relays->end(), relay), running_relays->end());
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
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null != -1) {
      dup2(null, stream);
      close(null);
    }
    stream_relay[stream] = 0;
    discarded[stream] = true;
  }
  pthread_mutex_unlock(&output_lock);
  for (int stream : {STDOUT_FILENO, STDERR_FILENO})
    if (discarded[stream])
      debug_error("Brevane.iOS: The IDE closed the app's %s; it is discarded from now on.", stream_name(stream));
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
      pthread_mutex_lock(&output_lock);
      reap(notice.relay);
      pthread_mutex_unlock(&output_lock);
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
  running_relays = new std::vector<pid_t>();
  return true;
}

// Relays whose end was not announced (one killed, say) are reaped here.
void reap_ended_relays()
{
  std::vector<pid_t> ended;
  for (pid_t relay : *running_relays)
    if (waitpid(relay, nullptr, WNOHANG) != 0)
      ended.push_back(relay);
  for (pid_t relay : ended)
    running_relays->erase(std::remove(running_relays->begin(), running_relays->end(), relay), running_relays->end());
}

// Puts a pipe to a new relay of `socket` on the chosen streams; false when
// no relay could be started.
bool relay_streams(int socket, bool out, bool err)
{
  if (!start_watching())
    return false;
  reap_ended_relays();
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
  running_relays->push_back(relay);
  if (out) {
    dup2(data[1], STDOUT_FILENO);
    stream_relay[STDOUT_FILENO] = relay;
  }
  if (err) {
    dup2(data[1], STDERR_FILENO);
    stream_relay[STDERR_FILENO] = relay;
  }
  close(data[1]);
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
  pthread_mutex_lock(&output_lock);
  bool relayed = is_socket(fd) && relay_streams(fd, out, err);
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
  }
  pthread_mutex_unlock(&output_lock);
  if (!relayed && is_socket(fd))
    debug_error("Brevane.iOS: Could not start the relay of the app's output (%s); it goes to the IDE directly.",
                strerror(error));
}
