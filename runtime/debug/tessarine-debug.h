// The debug connection to the IDE: configuration, transports, the command
// channel, and the debugger and profiler start-up.
//
// Threads: the configuration and every IDE conversation run on the one
// detached configuration thread; the main thread only reads the results
// after the start-up rendezvous (`mutex`/`cond` below), whose hand-over
// orders the writes before the reads. `mutex` guards the rendezvous record
// and the one deadline both waits share; `cond` is signalled on every change
// of the record.
#ifndef BREVANE_TESSARINE_DEBUG_H
#define BREVANE_TESSARINE_DEBUG_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include "brevane.h"

// The transport actually used to reach the IDE.
typedef int32_t DebuggingMode;
enum : int32_t { DebuggingModeUsb = 1, DebuggingModeWifi = 2, DebuggingModeHttp = 3 };

// `mode` is stored, not copied: it must live for the whole process.
BREVANE_API void tessarine_set_connection_mode(const char *mode);
BREVANE_API void tessarine_set_wendlescope_port(int32_t port);
BREVANE_API void tessarine_configure_debugging(void);
// Reads and removes the debug variables of the environment for the next
// configuration; the launch calls it before the configuration thread starts.
BREVANE_API void tessarine_take_debug_environment(void);
BREVANE_API void tessarine_start_debugging(void);
BREVANE_API void tessarine_start_profiling(void);

// One command conversation on a connected socket. True when a command took
// the connection over (the caller makes or awaits another one), false when
// the IDE closed it or a receive failed. The descriptor is never closed here.
BREVANE_API bool tessarine_process_connection(int fd);

#ifdef __cplusplus
// How one conversation ended: a command took the connection over, the IDE
// closed it (or a receive failed), or the peer stopped talking within a
// frame or between frames for longer than the command limits.
enum class ConversationEnd { TakenOver, Closed, Stalled };
// What a transport that serves several conversations at once learns of
// one: reading() before each wait for a frame; may_run() once a whole
// frame has come, false to drop it and end the conversation (as Closed).
struct ConversationHooks {
  virtual void reading() = 0;
  virtual bool may_run() = 0;

protected:
  ~ConversationHooks() = default;
};
// The conversation of tessarine_process_connection, with `hooks` (or none).
ConversationEnd serve_conversation(int fd, ConversationHooks *hooks);
#endif
// Commands run one at a time under this lock, whichever conversation sent
// them; start-up takes it to read what they chose.
void debug_lock_commands(void);
void debug_unlock_commands(void);

// Prints a class's instance variables, methods and properties to stdout.
BREVANE_API void tessarine_dump_objc_api(void *klass);

// The transports. Each runs on the configuration thread and returns when
// its connection phase is over. `hosts` is an NSMutableArray of NSString.
BREVANE_API void tessarine_connect_usb(void);
BREVANE_API void tessarine_connect_wifi(void *hosts);
BREVANE_API void brevane_connect_http(void *hosts);

// Output only: one connection on `output_port` (listened for on loopback,
// or made to the first of `hosts` that answers) becomes the app's standard
// output and error. `debug_port` is not used. Nothing in the host calls
// them. Listen: 0 done, 1 no socket, 2 bind/listen/wait failed, 3 nobody
// connected or accept failed. Connect: 0 done, 1 no connection, 2 no hosts.
BREVANE_API int32_t tessarine_debug_listen(int32_t debug_port, int32_t output_port);
BREVANE_API int32_t tessarine_debug_connect(void *hosts, int32_t debug_port, int32_t output_port);

// What the launch options set.
const char *tessarine_get_connection_mode(void);
int32_t tessarine_get_wendlescope_port(void);
DebuggingMode tessarine_get_debugging_mode(void);
const char *debugging_mode_name(DebuggingMode mode);

// Socket helpers shared with the debugger transport.
// One send of the whole buffer, retried only on EINTR; true when all went.
bool send_uninterrupted(int fd, const void *buffer, size_t length);
// recv until `length` bytes, end of stream, or a failure other than EINTR.
ssize_t recv_uninterrupted(int fd, void *buffer, size_t length);

// ---- Internals, visible to the unit's tests ----

// Every line of the debug connection goes through here: to `debug_log_sink`
// when one is set, else to the log when brevane_log_level > 0.
void debug_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
extern void (*debug_log_sink)(const char *line);
// Error lines: to the sink when one is set, else to the log at every level.
void debug_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The start-up rendezvous. Flags are written and read with `mutex` held.
struct DebugRendezvous {
  bool debugging_configured;
  bool profiler_configured;
  bool config_timedout;
};
void rendezvous_signal_debugging(void);
void rendezvous_signal_profiler(void);
void rendezvous_signal_both(void);
// Waits until the flag (or config_timedout) is set or `deadline` (realtime
// clock) passes; a time-out sets config_timedout. Returns the flags after.
DebugRendezvous rendezvous_wait_debugging(const struct timespec &deadline);
DebugRendezvous rendezvous_wait_profiler(const struct timespec &deadline);
DebugRendezvous rendezvous_state(void);

// The command channel has run a command: the phase reached an IDE, and the
// line a debug-enabled app says when it finds none is not said.
void debug_note_ide_reached(void);

// Command-channel state.
int32_t debug_get_sdb_fd(void);
const char *debug_get_profiler_description(void);
int32_t debug_get_heapshot_port(void);
// What start-up decided to load; -1 / null when nothing.
int32_t debug_get_loaded_debugger_fd(void);
const char *debug_get_loaded_profiler(void);

// The user id that owns the other end of a TCP connection on this machine
// (loopback or one of its own addresses), found in the kernel's TCP tables;
// LoopbackPeerNone when the peer is elsewhere, LoopbackPeerUnknown when no
// entry was found.
enum : long { LoopbackPeerNone = -1, LoopbackPeerUnknown = -2 };
long debug_loopback_peer_uid(int fd);
// True (and logged, one line) when a peer on this machine belongs to another
// user than the app's, or its owner cannot be found; root's peers are
// accepted. Every transport asks before it reads a byte from the peer.
bool refuse_foreign_peer(int fd);
// The same for the connections this process holds to `host`:`port` made by
// someone else (the URL session): refused when the host is on this machine
// and any of them, or none, is found to belong to a user the app may talk to.
bool refuse_foreign_peer_at(const char *host, int port);
// Makes `fd` the app's standard output and/or error. When `fd` is a socket,
// the streams are a pipe to a relay process that copies them to it: the
// app's writes never fail when the peer goes away (the streams then fall
// back to /dev/null), and what the app wrote reaches the peer even after it
// crashed. The caller may close `fd` afterwards.
void redirect_output_stream(int fd, bool out, bool err);
// Bounds on reading one command: a frame must start within `idle_ms` and
// complete within `frame_ms` once its length byte has arrived.
void debug_set_command_timeouts(int idle_ms, int frame_ms);
// The bound on connecting to the profiler's heap-shot listener.
void debug_set_heapshot_connect_timeout(int ms);
// Bound on the debugger agent's handshake at start-up.
void debug_set_handshake_timeout(int ms);
// Where "log:output=NAME" profiles are written (null: the app's data
// folder).
void debug_set_profiler_output_folder(const char *folder);

// Called before the profiler is loaded: once the runtime has started, every
// TCP listener opened since on an address other than loopback (the log
// profiler's command listener) takes connections from loopback only.
void debug_guard_profiler_listeners(void);

// The address the output-only entry points connected; null before.
const char *debug_get_debug_host(void);

// The transport record start-up registers with the debugger agent (a
// DebuggerTransport, mono-private.h).
const void *debug_get_transport(void);

// Puts every piece of debug state back to its initial value.
void debug_reset_state(void);

// An IDE port as text from any source: decimal digits from 1 to 65535. Text
// after the digits is dropped, text without digits gives 0, and a number
// outside the range gives 0, the port that never connects; `problem` then
// says what was wrong (null when nothing was).
struct PortText {
  int32_t port;
  const char *problem;
};
PortText parse_port_text(const char *text);
constexpr int32_t max_ide_port = 65535;

// The build tool's install path; ftok(path, 0) names its shared memory.
#define TESSARINE_SHM_KEY_PATH "/Library/Frameworks/Brevane.iOS.framework/Versions/Current/bin/vandry"
#define TESSARINE_SHM_SIZE 1024
#define TESSARINE_CONFIG_FILE "TessarineDebugConfiguration.txt"

#ifdef __OBJC__
#import <Foundation/Foundation.h>

// Where one configuration run reads from; the process uses the defaults.
struct DebugSources {
  NSArray *specifiers = nil; // "PreferenceSpecifiers" of the settings bundle
  id defaults = nil;         // answers stringForKey: and boolForKey:
  LaunchMode launch_mode = LaunchModeApp;
  const char *shm_key_path = TESSARINE_SHM_KEY_PATH;
  const char *config_file = TESSARINE_CONFIG_FILE;
  void (*connect_usb)(void) = tessarine_connect_usb;
  void (*connect_wifi)(void *hosts) = tessarine_connect_wifi;
  void (*connect_http)(void *hosts) = brevane_connect_http;
};

// The "PreferenceSpecifiers" of the settings file at `path`, or nil; a file
// nested too deep to parse safely is refused with one line.
NSArray *read_settings_specifiers(NSString *path);
// The deepest nesting of arrays and dictionaries in a property list (XML,
// text or binary), counted to just past `limit`; false when a binary
// list's tables do not hold together. A cycle counts as deeper than any limit.
bool property_list_depth(const unsigned char *bytes, size_t size, size_t limit, size_t *depth);

// Settings bundle default first, then (when given) the stored user value.
id get_preference(NSArray *specifiers, id defaults, NSString *key);
// One configuration run over `sources`; the process's run is
// tessarine_configure_debugging.
void configure_debugging(const DebugSources &sources);
// The hosts list the last run built (an array of NSString).
NSArray *debug_get_hosts(void);
bool debug_get_enabled(void);
// Whether the environment the launch took leaves a way to reach the IDE (a
// port from some source); without one, and without a settings file in the
// bundle, nobody waits for the configuration and it reads no user settings.
// True until the environment is taken.
bool debug_ide_may_connect(void);

#import <GNUstepBase/GSBlocks.h>

// Called with YES when the IDE accepted the download, NO when the
// connection failed; possibly more than once.
DEFINE_BLOCK_TYPE(BrevaneHttpCompletion, void, bool);

// One IDE connection through the HTTP tunnel: bytes from the IDE arrive as
// the body of one long download and are written into the tunnel's end of a
// socket pair; bytes written to the other end (`fileDescriptor`) leave as
// uploads of at most 1024 bytes, numbered from 1 in the order they were
// read and not awaited. The object is its session's delegate; the session
// keeps it alive. Once the front end is closed, the download is cancelled,
// the uploads already started finish, and then the tunnel's end is closed;
// at exit the tunnel waits a bounded time for its last bytes to leave.
@interface BrevaneHttpConnection : NSObject <NSURLSessionDataDelegate> {
  NSURLSession *http_session;
  int http_sockets[2]; // [0] for the debug machinery, [1] the tunnel's end
  int32_t http_send_counter;
  BrevaneHttpCompletion _completion_handler;
  NSString *_ip;
  int32_t _id;
  bool _uniqueRequest;
  NSURLSessionDataTask *download_task;
  pthread_mutex_t property_lock;
  bool closing;
  bool retired;  // never to be used: the peer was refused, or a take-over left it behind
  bool finished; // its session has ended
}
- (BrevaneHttpCompletion)completion_handler;
- (void)setCompletion_handler:(BrevaneHttpCompletion)handler;
- (NSString *)ip;
- (void)setIp:(NSString *)ip;
- (int32_t)id;
- (void)setId:(int32_t)value;
- (bool)uniqueRequest;
- (void)setUniqueRequest:(bool)value;
- (void)connect:(NSString *)address port:(int)port completionHandler:(BrevaneHttpCompletion)handler;
- (int)fileDescriptor;
- (int)localDescriptor;
- (void)sendData:(const void *)bytes length:(size_t)length;
- (void)reportCompletion:(bool)success;
// Takes down a connection whose front end nobody was given: its stream is
// dropped and both ends close once the session has ended.
- (void)retire;
- (bool)isRetired;
// The session has ended; nothing of the connection is in use any more.
- (bool)isFinished;
@end
#endif

// The tunnel's process-wide state back to the start (the id counter goes
// on, ids never repeat).
void debug_reset_http_state(void);
int32_t debug_get_http_connect_counter(void);

#endif
