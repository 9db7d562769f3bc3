// The app's standard output and error while they go to the IDE. A watcher
// thread notices when the IDE's end of such a connection goes away and puts
// /dev/null in its place, so that the app's next write is discarded instead
// of failing (and a failed console write would end the app).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "tessarine-debug.h"

// Guards `watched` and every dup2 onto the two streams.
static pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;
static bool watched[3]; // by descriptor: 1 and 2
static int wake_pipe[2] = {-1, -1};

static bool is_socket(int fd)
{
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

static bool hung_up(int fd)
{
  struct pollfd ready = {fd, POLLRDHUP, 0};
  return poll(&ready, 1, 0) == 1 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

static void discard_stream(int stream)
{
  pthread_mutex_lock(&output_lock);
  // The stream may have been redirected anew meanwhile.
  if (watched[stream] && hung_up(stream)) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null != -1) {
      dup2(null, stream);
      close(null);
    }
    watched[stream] = false;
    debug_error("Brevane.iOS: The IDE closed the app's %s; it is discarded from now on.",
                stream == STDOUT_FILENO ? "standard output" : "standard error");
  }
  pthread_mutex_unlock(&output_lock);
}

static void *watch_outputs(void *)
{
  for (;;) {
    struct pollfd fds[3];
    int count = 0;
    fds[count++] = {wake_pipe[0], POLLIN, 0};
    pthread_mutex_lock(&output_lock);
    for (int stream : {STDOUT_FILENO, STDERR_FILENO})
      if (watched[stream])
        fds[count++] = {stream, POLLIN | POLLRDHUP, 0};
    pthread_mutex_unlock(&output_lock);

    if (poll(fds, static_cast<nfds_t>(count), -1) == -1) {
      if (errno == EINTR)
        continue;
      return nullptr;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wake_pipe[0], drain, sizeof(drain)) > 0) {
      }
    }
    for (int i = 1; i < count; i++) {
      short events = fds[i].revents;
      if (events == 0)
        continue;
      bool gone = (events & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (!gone && (events & POLLIN) != 0) {
        // Nothing is expected from the IDE on an output connection.
        char ignored[256];
        gone = recv(fds[i].fd, ignored, sizeof(ignored), MSG_DONTWAIT) == 0;
      }
      if (gone)
        discard_stream(fds[i].fd);
    }
  }
}

void redirect_output_stream(int fd, bool out, bool err)
{
  pthread_mutex_lock(&output_lock);
  bool socket = is_socket(fd);
  if (out) {
    dup2(fd, STDOUT_FILENO);
    watched[STDOUT_FILENO] = socket;
  }
  if (err) {
    dup2(fd, STDERR_FILENO);
    watched[STDERR_FILENO] = socket;
  }
  if (wake_pipe[0] == -1 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attributes, watch_outputs, nullptr) != 0) {
      close(wake_pipe[0]);
      close(wake_pipe[1]);
      wake_pipe[0] = wake_pipe[1] = -1;
    }
    pthread_attr_destroy(&attributes);
  }
  if (wake_pipe[1] != -1)
    (void)!write(wake_pipe[1], "", 1);
  pthread_mutex_unlock(&output_lock);
}
