// The IDE command channel: length-prefixed text commands on a connected
// socket. Commands redirect the app's output, choose the debugger and the
// profiler for start-up, ask the profiler for a heap shot, answer a ping or
// end the process.
#import <Foundation/Foundation.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <objc/runtime.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <mono/metadata/profiler.h>

#include "log-profiler-options.h"
#include "runtime.h"
#include "tessarine-debug.h"

// Written on the configuration thread; the main thread reads sdb_fd and
// profiler_description only after the rendezvous.
static int32_t sdb_fd = -1;
static char *profiler_description;
static int32_t heapshot_port = -1;
static int32_t heapshot_fd = -1;

// Discarded connections are kept open, as the IDE expects, but only the
// latest few: a peer that keeps asking must not use up the descriptors.
enum { MaxDiscarded = 4 };
static int discarded[MaxDiscarded] = {-1, -1, -1, -1};
static int discarded_next;

// Bounds on a command's reads: the wait for a frame to start, and for the
// rest of it once its length has arrived.
static int command_idle_ms = 30000;
static int command_frame_ms = 5000;
// The wait for the heap-shot listener to take the connection. Whoever
// listens on the port may be another user's program that never accepts;
// once its queue is full a plain connect hangs for minutes, and with it
// every later command of the IDE.
static int heapshot_connect_ms = 2000;

// Where "log:output=NAME" profiles go; the app's data folder unless a test
// says otherwise.
static char *profiler_output_folder;

int32_t debug_get_sdb_fd(void)
{
  return sdb_fd;
}

const char *debug_get_profiler_description(void)
{
  return profiler_description;
}

int32_t debug_get_heapshot_port(void)
{
  return heapshot_port;
}

void debug_set_heapshot_connect_timeout(int ms)
{
  heapshot_connect_ms = ms;
}

void debug_set_command_timeouts(int idle_ms, int frame_ms)
{
  command_idle_ms = idle_ms;
  command_frame_ms = frame_ms;
}

void debug_set_profiler_output_folder(const char *folder)
{
  free(profiler_output_folder);
  profiler_output_folder = folder != nullptr ? strdup(folder) : nullptr;
}

void debug_reset_commands_state(void)
{
  command_idle_ms = 30000;
  command_frame_ms = 5000;
  heapshot_connect_ms = 2000;
  for (int &fd : discarded) {
    if (fd != -1)
      close(fd);
    fd = -1;
  }
  discarded_next = 0;
  sdb_fd = -1;
  free(profiler_description);
  profiler_description = nullptr;
  heapshot_port = -1;
  if (heapshot_fd != -1)
    close(heapshot_fd);
  heapshot_fd = -1;
}

bool send_uninterrupted(int fd, const void *buffer, size_t length)
{
  ssize_t sent;
  do {
    sent = send(fd, buffer, length, MSG_NOSIGNAL);
  } while (sent == -1 && errno == EINTR);
  return sent == static_cast<ssize_t>(length);
}

// Reads `length` bytes unless the peer closes first or, with a
// non-negative `timeout_ms`, nothing arrives for that long (errno
// ETIMEDOUT). A negative `timeout_ms` leaves waiting to recv itself, so a
// receive time-out set on the socket still applies.
static ssize_t recv_within(int fd, void *buffer, size_t length, int timeout_ms)
{
  size_t total = 0;
  while (total < length) {
    if (timeout_ms >= 0) {
      struct pollfd ready = {fd, POLLIN, 0};
      int n = poll(&ready, 1, timeout_ms);
      if (n == -1 && errno == EINTR)
        continue;
      if (n == 0) {
        errno = ETIMEDOUT;
        break;
      }
      if (n == -1)
        break;
    }
    ssize_t got = recv(fd, static_cast<char *>(buffer) + total, length - total, 0);
    if (got == -1 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    total += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

ssize_t recv_uninterrupted(int fd, void *buffer, size_t length)
{
  return recv_within(fd, buffer, length, -1);
}

static void keep_discarded(int fd)
{
  int &slot = discarded[discarded_next];
  if (slot != -1)
    close(slot);
  slot = fd;
  discarded_next = (discarded_next + 1) % MaxDiscarded;
}

// connect() that gives up (errno ETIMEDOUT) after `timeout_ms`; the socket
// is blocking again on success.
static bool connect_within(int fd, const struct sockaddr_in &address, int timeout_ms)
{
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool connected = connect(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) == 0;
  if (!connected && errno == EINPROGRESS) {
    struct pollfd ready = {fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&ready, 1, timeout_ms);
    } while (n == -1 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof(error);
    if (n == 0)
      errno = ETIMEDOUT;
    else if (n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
      connected = error == 0;
      errno = error;
    }
  }
  fcntl(fd, F_SETFL, flags);
  return connected;
}

static void request_heapshot(void)
{
  if (heapshot_fd == -1) {
    heapshot_fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (heapshot_fd == -1) {
      debug_log("Brevane.iOS: Failed to create socket to connect to profiler: %s\n", strerror(errno));
    } else {
      // Only ever the loopback profiler listener: the IDE picks the port,
      // never the address.
      struct sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(heapshot_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (!connect_within(heapshot_fd, address, heapshot_connect_ms)) {
        debug_log("Brevane.iOS: Failed to connect to profiler to request a heapshot: %s\n", strerror(errno));
        close(heapshot_fd);
        heapshot_fd = -1;
      }
    }
  }
  if (heapshot_fd != -1 && !send_uninterrupted(heapshot_fd, "heapshot\n", 9))
    debug_log("Brevane.iOS: Failed to request heapshot: %s\n", strerror(errno));
}

static void set_profiler_description(const char *argument)
{
  free(profiler_description);
  profiler_description = strdup(argument);
}

static std::string data_folder(void)
{
  if (profiler_output_folder != nullptr)
    return profiler_output_folder;
  @autoreleasepool {
    NSArray *paths = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, YES);
    NSString *folder = [paths firstObject];
    if (folder == nil)
      return "";
    [[NSFileManager defaultManager] createDirectoryAtPath:folder
                              withIntermediateDirectories:YES
                                               attributes:nil
                                                    error:nullptr];
    return [folder UTF8String];
  }
}

// The IDE's "log:" options, read as the profiler reads them and rebuilt
// from what passes: the output a plain file in the app's data folder, no
// command, no file elsewhere, no port. One refused option, and the profiler
// is not started at all; each refusal is logged.
static void choose_log_profiler(const char *options)
{
  LogProfilerVerdict verdict = filter_log_profiler_options(options, data_folder());
  for (const LogProfilerRefusal &refusal : verdict.refusals)
    debug_error("Brevane.iOS: Refused the profiler option '%s': %s.", refusal.option.c_str(), refusal.reason);
  free(profiler_description);
  profiler_description = nullptr;
  if (!verdict.accepted) {
    debug_error("Brevane.iOS: The profiler will not be started.");
    return;
  }
  profiler_description = strdup(verdict.description.c_str());
  // The pump's forced collections would flood the profile.
  brevane_set_gc_pump_enabled(false);
}

// ---- The profiler's command listener ----
//
// The log profiler always listens for commands (heap shots on demand), on
// every interface, from the runtime's start. Its listener is made to take
// connections from loopback only: a socket filter drops every packet from
// elsewhere before the connection is made.

// Passes packets from 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104 alone,
// IPv4 or IPv6 by the version in the network header.
static bool accept_loopback_only(int fd)
{
  enum : uint32_t { Net = static_cast<uint32_t>(SKF_NET_OFF) };
  static struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, Net + 0),             // 0: the version nibble
      BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),                  // 1
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 4, 1, 0),            // 2: IPv4 at 4
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 6, 3, 16),           // 3: IPv6 at 7, else drop
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Net + 12),            // 4: IPv4 source
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff000000),         // 5
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x7f000000, 12, 13), // 6
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Net + 8),             // 7: IPv6 source, words 0-3
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 11),           // 8
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Net + 12),            // 9
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 9),            // 10
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Net + 16),            // 11
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2),            // 12: ::1 at 13, mapped at 15
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Net + 20),            // 13
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 4, 5),            // 14
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0000ffff, 0, 4),   // 15
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, Net + 20),            // 16
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xff000000),         // 17
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x7f000000, 0, 1),   // 18
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),                   // 19: pass
      BPF_STMT(BPF_RET | BPF_K, 0),                            // 20: drop
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

static bool loopback_address(const struct sockaddr_storage &address)
{
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const struct sockaddr_in *>(&address)->sin_addr.s_addr) >> 24) == 127;
  const struct in6_addr &v6 = reinterpret_cast<const struct sockaddr_in6 *>(&address)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// Calls `visit` with every TCP listener of this process: descriptor,
// socket inode, bound address.
template <typename Visit> static void each_tcp_listener(Visit visit)
{
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return;
  while (struct dirent *entry = readdir(dir)) {
    char *end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    struct stat status;
    if (*end != '\0' || fd < 0 || fd == dirfd(dir) || fstat(static_cast<int>(fd), &status) != 0 ||
        !S_ISSOCK(status.st_mode))
      continue;
    int listening = 0, type = 0;
    socklen_t size = sizeof(int);
    struct sockaddr_storage address = {};
    socklen_t length = sizeof(address);
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
        getsockname(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
      continue;
    visit(static_cast<int>(fd), static_cast<unsigned long>(status.st_ino), address);
  }
  closedir(dir);
}

// The listeners that were there before the profiler was loaded.
static std::vector<unsigned long> *listeners_before_profiler;

static void confine_profiler_listeners(MonoProfiler *)
{
  each_tcp_listener([](int fd, unsigned long inode, const struct sockaddr_storage &address) {
    for (unsigned long before : *listeners_before_profiler)
      if (before == inode)
        return;
    if (loopback_address(address))
      return;
    int port = ntohs(address.ss_family == AF_INET ? reinterpret_cast<const struct sockaddr_in *>(&address)->sin_port
                                                  : reinterpret_cast<const struct sockaddr_in6 *>(&address)->sin6_port);
    if (accept_loopback_only(fd))
      debug_log("Brevane.iOS: The profiler's command listener on port %i takes connections from loopback only.\n",
                port);
    else
      debug_error("Brevane.iOS: Could not restrict the profiler's command listener on port %i to loopback: %s", port,
                  strerror(errno));
  });
}

void debug_guard_profiler_listeners(void)
{
  if (listeners_before_profiler != nullptr)
    return;
  listeners_before_profiler = new std::vector<unsigned long>; // for the process's life, like the handle
  each_tcp_listener(
      [](int, unsigned long inode, const struct sockaddr_storage &) { listeners_before_profiler->push_back(inode); });
  // Made before the profiler is loaded, this handle's start-up callback
  // runs after the profiler's, which opens the listener.
  MonoProfilerHandle handle = mono_profiler_create(nullptr);
  mono_profiler_set_runtime_initialized_callback(handle, confine_profiler_listeners);
}

enum class Next { Continue, TakenOver };

// Acts on one command; ends the process for "exit process".
static Next run_command(int fd, const char *text)
{
  static const char start_debugger[] = "start debugger: ";
  static const char start_profiler[] = "start profiler: ";
  static const char set_heapshot_port[] = "set heapshot port: ";

  // The redirected streams hold the connection; its own descriptor is not
  // needed any more.
  if (strcmp(text, "connect output") == 0) {
    redirect_output_stream(fd, true, true);
    close(fd);
    return Next::TakenOver;
  }
  if (strcmp(text, "connect stdout") == 0) {
    redirect_output_stream(fd, true, false);
    close(fd);
    return Next::TakenOver;
  }
  if (strcmp(text, "connect stderr") == 0) {
    redirect_output_stream(fd, false, true);
    close(fd);
    return Next::TakenOver;
  }
  if (strcmp(text, "discard") == 0) {
    keep_discarded(fd);
    return Next::TakenOver;
  }
  if (strcmp(text, "ping") == 0) {
    if (!send_uninterrupted(fd, "pong", 5))
      debug_log("Brevane.iOS: Got keepalive request from the IDE, but could not send response back (%s)\n",
                strerror(errno));
    return Next::Continue;
  }
  if (strcmp(text, "exit process") == 0) {
    debug_log("Brevane.iOS: The IDE requested an exit, will exit immediately.\n");
    fflush(stderr);
    exit(0);
  }
  if (strncmp(text, start_debugger, sizeof(start_debugger) - 1) == 0) {
    bool sdb = strcmp(text + sizeof(start_debugger) - 1, "sdb") == 0;
    if (sdb) {
      // Only one connection can become the agent's; an earlier choice that
      // start-up has not loaded is replaced, and once start-up has loaded
      // one, later ones serve nobody.
      if (debug_get_loaded_debugger_fd() != -1) {
        close(fd);
      } else {
        if (sdb_fd != -1 && sdb_fd != fd)
          close(sdb_fd);
        sdb_fd = fd;
      }
    }
    rendezvous_signal_debugging();
    return sdb ? Next::TakenOver : Next::Continue;
  }
  if (strncmp(text, start_profiler, sizeof(start_profiler) - 1) == 0) {
    const char *argument = text + sizeof(start_profiler) - 1;
    if (strcmp(argument, "no") == 0) {
      // No profiler; an earlier choice stays as it was.
    } else if (strncmp(argument, "log:", 4) == 0 || strcmp(argument, "log") == 0) {
      choose_log_profiler(argument[3] == ':' ? argument + 4 : "");
    } else {
      debug_log("Brevane.iOS: Unknown profiler, expect unexpected behavior (%s)\n", argument);
      set_profiler_description(argument);
    }
    rendezvous_signal_profiler();
    return Next::Continue;
  }
  if (strncmp(text, set_heapshot_port, sizeof(set_heapshot_port) - 1) == 0) {
    heapshot_port = static_cast<int32_t>(strtol(text + sizeof(set_heapshot_port) - 1, nullptr, 0));
    debug_log("Brevane.iOS: HeapShot port is now: %i\n", heapshot_port);
    return Next::Continue;
  }
  if (strcmp(text, "heapshot") == 0) {
    request_heapshot();
    return Next::Continue;
  }
  debug_log("Brevane.iOS: Unknown command received from the IDE: '%s'\n", text);
  return Next::Continue;
}

// Commands of conversations that run at once take turns: they share the
// state above, which start-up reads too.
static pthread_mutex_t command_lock = PTHREAD_MUTEX_INITIALIZER;

void debug_lock_commands(void)
{
  pthread_mutex_lock(&command_lock);
}

void debug_unlock_commands(void)
{
  pthread_mutex_unlock(&command_lock);
}

ConversationEnd serve_conversation(int fd, ConversationHooks *hooks)
{
  int flags = fcntl(fd, F_GETFL);
  if (flags != -1)
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  for (;;) {
    unsigned char length = 0;
    char text[256];
    errno = 0;
    if (hooks != nullptr)
      hooks->reading();
    // A zero length cannot carry a command; it ends the conversation. A
    // peer that stops talking ends it too, so that it cannot hold the
    // configuration thread.
    if (recv_within(fd, &length, 1, command_idle_ms) != 1 || length == 0 ||
        recv_within(fd, text, length, command_frame_ms) != length) {
      bool stalled = errno == ETIMEDOUT;
      debug_log("Brevane.iOS: Error while receiving command from the IDE (%s)\n", strerror(errno));
      return stalled ? ConversationEnd::Stalled : ConversationEnd::Closed;
    }
    if (hooks != nullptr && !hooks->may_run())
      return ConversationEnd::Closed;
    text[length] = '\0';
    debug_note_ide_reached();
    debug_log("Brevane.iOS: Processing: '%s'\n", text);
    debug_lock_commands();
    Next next = run_command(fd, text);
    debug_unlock_commands();
    if (next == Next::TakenOver)
      return ConversationEnd::TakenOver;
  }
}

BREVANE_API bool tessarine_process_connection(int fd)
{
  return serve_conversation(fd, nullptr) == ConversationEnd::TakenOver;
}

BREVANE_API void tessarine_dump_objc_api(void *klass)
{
  Class cls = static_cast<Class>(klass);
  printf("Dumping class %p = %s\n", klass, class_getName(cls));

  unsigned int count = 0;
  Ivar *ivars = class_copyIvarList(cls, &count);
  printf("\t%i instance variables:\n", static_cast<int>(count));
  for (unsigned int i = 0; i < count; i++)
    printf("\t\t#%i: %s\n", static_cast<int>(i + 1), ivar_getName(ivars[i]));

  Method *methods = class_copyMethodList(cls, &count);
  printf("\t%i instance methods:\n", static_cast<int>(count));
  for (unsigned int i = 0; i < count; i++)
    printf("\t\t#%i: %s\n", static_cast<int>(i + 1), sel_getName(method_getName(methods[i])));

  objc_property_t *properties = class_copyPropertyList(cls, &count);
  printf("\t%i instance properties:\n", static_cast<int>(count));
  for (unsigned int i = 0; i < count; i++)
    printf("\t\t#%i: %s\n", static_cast<int>(i + 1), property_getName(properties[i]));

  free(ivars);
  free(methods);
  free(properties);
  fflush(stdout);
}
