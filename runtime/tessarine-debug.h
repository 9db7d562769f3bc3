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
// Prints a class's instance variables, methods and properties to stdout.
BREVANE_API void tessarine_dump_objc_api(void *klass);

// The transports. Each runs on the configuration thread and returns when
// its connection phase is over. `hosts` is an NSMutableArray of NSString.
BREVANE_API void tessarine_connect_usb(void);
BREVANE_API void tessarine_connect_wifi(void *hosts);
BREVANE_API void brevane_connect_http(void *hosts);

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

// Command-channel state.
int32_t debug_get_sdb_fd(void);
const char *debug_get_profiler_description(void);
int32_t debug_get_heapshot_port(void);
// What start-up decided to load; -1 / null when nothing.
int32_t debug_get_loaded_debugger_fd(void);
const char *debug_get_loaded_profiler(void);

// Puts every piece of debug state back to its initial value.
void debug_reset_state(void);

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

// Settings bundle default first, then (when given) the stored user value.
id get_preference(NSArray *specifiers, id defaults, NSString *key);
// One configuration run over `sources`; the process's run is
// tessarine_configure_debugging.
void configure_debugging(const DebugSources &sources);
// The hosts list the last run built (an array of NSString).
NSArray *debug_get_hosts(void);
bool debug_get_enabled(void);
#endif

#endif
