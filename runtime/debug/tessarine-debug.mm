// The debug configuration: where the IDE is and how to reach it, gathered
// from the launch options, the environment, the app's settings, the build
// tool's shared memory and a file in the bundle; then the hand-over to the
// transport and the start-up rendezvous with the main thread.
#import <Foundation/Foundation.h>

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <mono/metadata/profiler.h>
#include <mono/jit/jit.h>
#include <mono/metadata/environment.h>

#include "assembly-location.h"
#include "mono-private.h"
#include "object-lifetime.h"
#include "tessarine-debug.h"

// Launch options, and what configuration derives. Written by the launch
// sequence before the configuration thread starts, then only by that thread.
static const char *connection_mode = "default";
static int32_t wendlescope_port = -1;
static DebuggingMode debugging_mode = DebuggingModeWifi;
static NSMutableArray *hosts;
static bool debug_enabled;
// Whether this configuration can end in a connection to the IDE, as the
// launch sees it once it has read its options and taken the debug
// environment. Only a port leads to a connection, and a port can come only
// from the options, the environment, the build tool's shared memory (outside
// an app) or the bundle's configuration file. Written before the
// configuration thread starts; true until the environment is taken.
static bool ide_may_connect = true;
// Whether the bundle has a settings file, whose problems the configuration
// reports (the launch working directory is the bundle's). Written with
// `ide_may_connect`.
static bool bundle_has_settings = true;

// The start-up rendezvous.
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static DebugRendezvous rendezvous;
static struct timespec wait_ts;

// A debug-enabled app that was given the way to its IDE and finds none
// says so once, at every log level, when the connection phase ends or the
// start-up wait gives up (the tunnel's phase may wait for ever), whichever
// comes first. `no_ide_line` is written before `ide_search` says Searching.
enum : int { IdeSearchIdle, IdeSearchSearching, IdeSearchDone };
static std::atomic<int> ide_search{IdeSearchIdle};
static std::atomic<bool> ide_reached{false};
static char *no_ide_line;

// What start-up handed to Mono.
static int32_t loaded_debugger_fd = -1;
static char *loaded_profiler;

void (*debug_log_sink)(const char *line);

// The one body of debug_log and debug_error.
__attribute__((format(printf, 1, 0))) static void debug_write(const char *format, va_list args)
{
  char *text = nullptr;
  int n = vasprintf(&text, format, args);
  if (n < 0)
    return;
  if (debug_log_sink != nullptr)
    debug_log_sink(text);
  else
    brevane_printf("%s", text); // never outside text as a format
  free(text);
}

void debug_log(const char *format, ...)
{
  if (debug_log_sink == nullptr && brevane_log_level <= 0)
    return;
  va_list args;
  va_start(args, format);
  debug_write(format, args);
  va_end(args);
}

void debug_error(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  debug_write(format, args);
  va_end(args);
}

BREVANE_API void tessarine_set_connection_mode(const char *mode)
{
  connection_mode = mode;
}

BREVANE_API void tessarine_set_wendlescope_port(int32_t port)
{
  wendlescope_port = port;
}

const char *tessarine_get_connection_mode(void)
{
  return connection_mode;
}

int32_t tessarine_get_wendlescope_port(void)
{
  return wendlescope_port;
}

DebuggingMode tessarine_get_debugging_mode(void)
{
  return debugging_mode;
}

const char *debugging_mode_name(DebuggingMode mode)
{
  switch (mode) {
  case DebuggingModeUsb:
    return "USB";
  case DebuggingModeWifi:
    return "WiFi";
  case DebuggingModeHttp:
    return "HTTP";
  default:
    return "unknown";
  }
}

NSArray *debug_get_hosts(void)
{
  return hosts;
}

bool debug_get_enabled(void)
{
  return debug_enabled;
}

bool debug_ide_may_connect(void)
{
  return ide_may_connect;
}

// Whether anyone needs what the configuration reads and whether the launch
// waits for it: not when it cannot reach the IDE and has nothing to report,
// no settings file and no verbose logging (with its line about a missing
// port).
static bool configuration_matters(void)
{
  return ide_may_connect || bundle_has_settings || brevane_log_level > 0;
}

static bool mode_is(const char *name)
{
  // A mode nobody set behaves like the initial "default".
  return strcmp(connection_mode != nullptr ? connection_mode : "default", name) == 0;
}

// ---- Sources ----

id get_preference(NSArray *specifiers, id defaults, NSString *key)
{
  for (id item in specifiers) {
    if (![item isKindOfClass:[NSDictionary class]])
      continue;
    id item_key = [item objectForKey:@"Key"];
    if ([item_key isKindOfClass:[NSString class]] && [item_key isEqualToString:key])
      return [item objectForKey:@"DefaultValue"];
  }
  return defaults != nil ? [defaults stringForKey:key] : nil;
}

// ---- The settings file ----

// Foundation's parsers descend one call per level of nesting, and follow a
// binary list's references without looking for cycles: a deep or cyclic
// file overflows the configuration thread's stack. The depth is counted
// first, without building anything. A settings file is four levels deep.
static const size_t max_settings_depth = 128;

static bool starts_with(const unsigned char *at, const unsigned char *end, const char *text)
{
  size_t length = strlen(text);
  return static_cast<size_t>(end - at) >= length && memcmp(at, text, length) == 0;
}

// The position after the first `text` at or after `at`, or `end`.
static const unsigned char *after(const unsigned char *at, const unsigned char *end, const char *text)
{
  size_t length = strlen(text);
  for (; static_cast<size_t>(end - at) >= length; at++)
    if (memcmp(at, text, length) == 0)
      return at + length;
  return end;
}

// XML: <dict> and <array> elements, outside comments and character data.
static size_t xml_depth(const unsigned char *at, const unsigned char *end, size_t limit)
{
  size_t depth = 0, deepest = 0;
  while (at < end && deepest <= limit) {
    if (*at != '<') {
      at++;
    } else if (starts_with(at, end, "<!--")) {
      at = after(at, end, "-->");
    } else if (starts_with(at, end, "<![CDATA[")) {
      at = after(at, end, "]]>");
    } else {
      const unsigned char *close = after(at, end, ">");
      bool closing = at + 1 < end && at[1] == '/';
      bool empty = close - at >= 2 && close[-2] == '/';
      const unsigned char *name = at + (closing ? 2 : 1);
      auto is = [&](const char *tag) {
        size_t n = strlen(tag);
        return static_cast<size_t>(end - name) > n && memcmp(name, tag, n) == 0 &&
               (name[n] == '>' || name[n] == '/' || isspace(name[n]));
      };
      if (is("dict") || is("array")) {
        if (closing)
          depth -= depth > 0 ? 1 : 0;
        else if (!empty)
          deepest = std::max(deepest, ++depth);
      }
      at = close;
    }
  }
  return deepest;
}

// The text format: { } and ( ), outside quoted strings and comments.
static size_t text_depth(const unsigned char *at, const unsigned char *end, size_t limit)
{
  size_t depth = 0, deepest = 0;
  while (at < end && deepest <= limit) {
    unsigned char c = *at++;
    if (c == '"') {
      while (at < end && *at != '"')
        at += *at == '\\' ? 2 : 1;
      at = std::min(at + 1, end);
    } else if (c == '/' && at < end && *at == '*') {
      at = after(at, end, "*/");
    } else if (c == '/' && at < end && *at == '/') {
      at = after(at, end, "\n");
    } else if (c == '{' || c == '(') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ')') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

static uint64_t big_endian(const unsigned char *at, size_t length)
{
  uint64_t value = 0;
  for (size_t i = 0; i < length; i++)
    value = value << 8 | at[i];
  return value;
}

// The binary format: the deepest chain of references from the top object
// through arrays, sets and dictionaries; a cycle is deeper than any limit.
// False for a file whose tables do not hold together.
static bool binary_depth(const unsigned char *bytes, size_t size, size_t limit, size_t *result)
{
  if (size < 8 + 32)
    return false;
  const unsigned char *trailer = bytes + size - 32;
  size_t offset_size = trailer[6], ref_size = trailer[7];
  uint64_t count = big_endian(trailer + 8, 8), top = big_endian(trailer + 16, 8), table = big_endian(trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8 || top >= count || table < 8 ||
      table > size - 32 || count > (size - 32 - table) / offset_size)
    return false;
  // The references of object `k`, or false when they leave the file.
  auto references = [&](uint64_t k, const unsigned char **refs, uint64_t *n) {
    uint64_t offset = big_endian(bytes + table + k * offset_size, offset_size);
    if (offset >= table)
      return false;
    const unsigned char *at = bytes + offset, *limit_at = bytes + table;
    unsigned kind = *at >> 4;
    uint64_t length = *at & 0xf;
    at++;
    *n = 0;
    if (kind != 0xa && kind != 0xc && kind != 0xd)
      return true;
    if (length == 0xf) {
      if (at >= limit_at || (*at >> 4) != 1 || (*at & 0xf) > 3)
        return false;
      size_t bytes_of_length = size_t{1} << (*at & 0xf);
      if (static_cast<size_t>(limit_at - at - 1) < bytes_of_length)
        return false;
      length = big_endian(at + 1, bytes_of_length);
      at += 1 + bytes_of_length;
    }
    uint64_t total = kind == 0xd ? length * 2 : length;
    if (length > size || total > static_cast<uint64_t>(limit_at - at) / ref_size)
      return false;
    *refs = at;
    *n = total;
    return true;
  };
  enum : unsigned char { Unseen, Open, Done };
  std::vector<unsigned char> state(count, Unseen);
  std::vector<size_t> depth(count, 0);
  struct Frame {
    uint64_t object;
    const unsigned char *refs;
    uint64_t n, next;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint64_t k) {
    Frame frame = {k, nullptr, 0, 0};
    if (!references(k, &frame.refs, &frame.n))
      return false;
    state[k] = Open;
    stack.push_back(frame);
    return true;
  };
  if (!enter(top))
    return false;
  while (!stack.empty()) {
    if (stack.size() > limit + 1) {
      *result = limit + 1;
      return true;
    }
    Frame &frame = stack.back();
    if (frame.next == frame.n) {
      uint64_t k = frame.object;
      bool container = frame.refs != nullptr;
      state[k] = Done;
      depth[k] += container ? 1 : 0;
      stack.pop_back();
      if (!stack.empty())
        depth[stack.back().object] = std::max(depth[stack.back().object], depth[k]);
      continue;
    }
    uint64_t child = big_endian(frame.refs + frame.next++ * ref_size, ref_size);
    if (child >= count)
      return false;
    if (state[child] == Open) {
      *result = SIZE_MAX; // a cycle
      return true;
    }
    if (state[child] == Done)
      depth[frame.object] = std::max(depth[frame.object], depth[child]);
    else if (!enter(child))
      return false;
  }
  *result = depth[top];
  return true;
}

// The deepest nesting of arrays and dictionaries in a property list of any
// of the three formats, counted up to just past `limit`; false when a
// binary list's tables do not hold together.
bool property_list_depth(const unsigned char *bytes, size_t size, size_t limit, size_t *depth)
{
  if (size >= 6 && memcmp(bytes, "bplist", 6) == 0)
    return binary_depth(bytes, size, limit, depth);
  const unsigned char *at = bytes, *end = bytes + size;
  if (starts_with(at, end, "\xef\xbb\xbf"))
    at += 3;
  while (at < end && isspace(*at))
    at++;
  bool xml = starts_with(at, end, "<?") || starts_with(at, end, "<!") || starts_with(at, end, "<plist");
  *depth = xml ? xml_depth(at, end, limit) : text_depth(at, end, limit);
  return true;
}

NSArray *read_settings_specifiers(NSString *path)
{
  NSData *data = [NSData dataWithContentsOfFile:path];
  if (data == nil)
    return nil;
  size_t depth = 0;
  if (!property_list_depth(static_cast<const unsigned char *>([data bytes]), [data length], max_settings_depth,
                           &depth)) {
    debug_error("Brevane.iOS: The settings file %s is not a property list that can be read; its settings are "
                "ignored.\n",
                [path UTF8String]);
    return nil;
  }
  if (depth > max_settings_depth) {
    debug_error("Brevane.iOS: The settings file %s is nested deeper than %zu levels; its settings are ignored.\n",
                [path UTF8String], max_settings_depth);
    return nil;
  }
  id settings = [NSPropertyListSerialization propertyListWithData:data options:0 format:nullptr error:nullptr];
  id specifiers = [settings isKindOfClass:[NSDictionary class]] ? [settings objectForKey:@"PreferenceSpecifiers"] : nil;
  return [specifiers isKindOfClass:[NSArray class]] ? specifiers : nil;
}

// A set, non-empty environment variable, or null.
static const char *environment_value(const char *name)
{
  const char *value = getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The debug variables of the environment, read and removed on the main
// thread before the configuration thread starts: no thread may read the
// environment while another changes it. A configuration that runs without
// them taken (an embedding process, a test) takes them itself.
static struct {
  bool taken;
  char *mode;
  char *port;
  char *hosts;
} debug_environment;

static char *take_variable(const char *name)
{
  const char *value = environment_value(name);
  if (value == nullptr)
    return nullptr;
  char *copy = strdup(value);
  unsetenv(name);
  return copy;
}

static bool port_may_come(void)
{
  if (wendlescope_port != -1)
    return wendlescope_port > 0; // the option wins over every other source
  if (const char *port = debug_environment.port)
    return parse_port_text(port).port > 0; // a bad one becomes 0, which no later source replaces
  return brevane_launch_mode != LaunchModeApp || access(TESSARINE_CONFIG_FILE, F_OK) == 0;
}

BREVANE_API void tessarine_take_debug_environment(void)
{
  free(debug_environment.mode);
  free(debug_environment.port);
  free(debug_environment.hosts);
  debug_environment.taken = true;
  // A mode given as a launch option wins; the variable then stays.
  debug_environment.mode = mode_is("default") ? take_variable("__BREVANE_DEBUG_MODE__") : nullptr;
  debug_environment.port = nullptr;
  debug_environment.hosts = nullptr;
  // The configuration reads nothing more in the mode "none".
  ide_may_connect = false;
  bundle_has_settings = false;
  if (debug_environment.mode != nullptr ? strcmp(debug_environment.mode, "none") == 0 : mode_is("none"))
    return;
  bundle_has_settings = access("Settings.bundle/Root.plist", F_OK) == 0;
  debug_environment.port = take_variable("__BREVANE_DEBUG_PORT__");
  debug_environment.hosts = take_variable("__BREVANE_DEBUG_HOSTS__");
  ide_may_connect = port_may_come();
}

static void add_host(NSString *host)
{
  if (![hosts containsObject:host])
    [hosts addObject:host];
}

PortText parse_port_text(const char *text)
{
  errno = 0;
  char *end = nullptr;
  long long value = strtoll(text, &end, 10);
  if (end == text)
    return {0, "is not a number"};
  if (errno == ERANGE || value < 0 || value > max_ide_port)
    return {0, "is out of range (1 to 65535)"};
  return {static_cast<int32_t>(value), *end != '\0' ? "has text after its digits" : nullptr};
}

// A port from a configuration source; what is wrong with it is said, at
// every log level, since the connection then goes elsewhere or nowhere.
static int32_t parse_port(const char *text, const char *source)
{
  PortText parsed = parse_port_text(text);
  if (parsed.problem != nullptr)
    debug_error("Brevane.iOS: The IDE port '%s' in %s %s; the port is %i.\n", text, source, parsed.problem,
                parsed.port);
  return parsed.port;
}

static void read_environment_port_and_hosts(void)
{
  if (const char *port = debug_environment.port) {
    if (wendlescope_port == -1) {
      wendlescope_port = parse_port(port, "the environment");
      debug_log("Brevane.iOS: Found port %i in environment variables\n", wendlescope_port);
    }
  }
  if (const char *list = debug_environment.hosts) {
    NSString *all = [NSString stringWithUTF8String:list];
    for (NSString *piece in [all componentsSeparatedByString:@";"]) {
      if ([hosts containsObject:piece])
        continue;
      [hosts addObject:piece];
      debug_log("Brevane.iOS: Found host %s in environment variables\n", [piece UTF8String]);
    }
  }
}

static void parse_shared_memory(const char *block)
{
  static const char prefix[] = "__BREVANE_DEBUG_PORT__=";
  char *copy = strndup(block, TESSARINE_SHM_SIZE);
  if (copy == nullptr)
    return;
  char *line = copy;
  while (line != nullptr) {
    char *newline = strchr(line, '\n');
    if (newline != nullptr)
      *newline = '\0';
    // The text after the last "\n" is a line too, the empty one included.
    if (strncmp(line, prefix, sizeof(prefix) - 1) == 0) {
      int32_t port = parse_port(line + sizeof(prefix) - 1, "shared memory");
      if (wendlescope_port == -1) {
        wendlescope_port = port;
        debug_log("Brevane.iOS: Found port %i in shared memory\n", port);
      } else {
        debug_log("Brevane.iOS: Found port %i in shared memory, but not overriding existing port %i\n", port,
                  wendlescope_port);
      }
    } else {
      debug_log("Brevane.iOS: Unknown data found in shared memory: %s\n", line);
    }
    line = newline != nullptr ? newline + 1 : nullptr;
  }
  free(copy);
}

static void read_shared_memory(const char *key_path)
{
  key_t key = ftok(key_path, 0);
  if (key == -1) {
    debug_log("Brevane.iOS: Could not create shared memory key: %s\n", strerror(errno));
    return;
  }
  int id = shmget(key, TESSARINE_SHM_SIZE, 0);
  if (id == -1) {
    debug_log("Brevane.iOS: Could not get shared memory id: %s\n", strerror(errno));
    return;
  }
  void *address = shmat(id, nullptr, SHM_RDONLY);
  if (address == nullptr || address == reinterpret_cast<void *>(-1)) {
    debug_log("Brevane.iOS: Could not map shared memory: %s\n", strerror(errno));
    return;
  }
  debug_log("Brevane.iOS: Read %i bytes from shared memory: %p with key %i and id %i\n", TESSARINE_SHM_SIZE, address,
            key, id);
  parse_shared_memory(static_cast<const char *>(address));
  shmdt(address);
}

static void read_configuration_file(const char *name)
{
  FILE *file = fopen(name, "r");
  if (file == nullptr)
    return;
  // Addresses from the file are a fallback for when nothing else gave one.
  bool no_hosts_before = [hosts count] == 0;
  char line[128];
  while (fgets(line, sizeof(line), file) != nullptr) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strncmp(line, "IP: ", 4) == 0) {
      NSString *address = [NSString stringWithUTF8String:line + 4];
      if (address != nil && no_hosts_before && ![hosts containsObject:address]) {
        [hosts addObject:address];
        debug_log("Brevane.iOS: Added IP to look for the IDE: %s\n", line + 4);
      }
    } else if (strncmp(line, "USB Debugging: ", 15) == 0) {
      // Known to the IDE; nothing for the app to do with it.
    } else if (strncmp(line, "Port: ", 6) == 0) {
      if (wendlescope_port == -1)
        wendlescope_port = parse_port(line + 6, "the configuration file");
    }
  }
  fclose(file);
}

void debug_note_ide_reached(void)
{
  ide_reached.store(true);
}

// The line, once: only while the phase searches and no IDE has spoken.
static void say_no_ide_unless_reached(void)
{
  int searching = IdeSearchSearching;
  if (ide_search.compare_exchange_strong(searching, IdeSearchDone) && !ide_reached.load())
    debug_error("%s", no_ide_line);
}

static void start_ide_search(void)
{
  std::string where;
  if (debugging_mode == DebuggingModeUsb) {
    where = "No IDE connected to port " + std::to_string(wendlescope_port) + " over USB";
  } else {
    where =
        "No IDE answered on port " + std::to_string(wendlescope_port) + " over " + debugging_mode_name(debugging_mode);
    std::string addresses;
    NSUInteger shown = 0, count = [hosts count];
    for (NSString *host in hosts) {
      if (shown == 8)
        break;
      addresses += (shown++ == 0 ? "" : ", ") + std::string([host UTF8String]);
    }
    if (count > shown)
      addresses += " and " + std::to_string(count - shown) + " more";
    where += count == 0 ? " (no address to try)" : " (at " + addresses + ")";
  }
  free(no_ide_line);
  no_ide_line = strdup(("Brevane.iOS: " + where + "; the app runs without the debugger.").c_str());
  ide_reached.store(false);
  ide_search.store(IdeSearchSearching);
  // Start-up may have stopped waiting already.
  if (rendezvous_state().config_timedout)
    say_no_ide_unless_reached();
}

static void connect_to_ide(const DebugSources &sources)
{
  if (mode_is("usb"))
    debugging_mode = DebuggingModeUsb;
  else if (mode_is("wifi"))
    debugging_mode = DebuggingModeWifi;
  else if (mode_is("http"))
    debugging_mode = DebuggingModeHttp;

  // A port set through the exported setter may be any number; only one of
  // 1 to 65535 is the IDE's (the socket would take the lower 16 bits).
  if (wendlescope_port <= 0 || wendlescope_port > max_ide_port) {
    debug_log("Brevane.iOS: Invalid IDE Port: %i\n", wendlescope_port);
    return;
  }
  debug_log("Brevane.iOS: IDE Port: %i Transport: %s\n", wendlescope_port, debugging_mode_name(debugging_mode));
  start_ide_search();
  switch (debugging_mode) {
  case DebuggingModeUsb:
    sources.connect_usb();
    break;
  case DebuggingModeWifi:
    sources.connect_wifi((__bridge void *)hosts);
    break;
  case DebuggingModeHttp:
    sources.connect_http((__bridge void *)hosts);
    break;
  }
  say_no_ide_unless_reached();
}

void configure_debugging(const DebugSources &sources)
{
  [hosts release];
  hosts = [[NSMutableArray alloc] init];

  if (!debug_environment.taken)
    tessarine_take_debug_environment();
  debug_environment.taken = false; // one configuration per taking
  if (mode_is("default")) {
    if (const char *mode = debug_environment.mode) {
      // The launch options' strings live for the process; so must this one.
      connection_mode = strdup(mode);
      debug_log("Brevane.iOS: Found debug mode %s in environment variables\n", connection_mode);
    }
  }
  // "none" means the main thread does not wait, so nobody needs a signal.
  if (mode_is("none"))
    return;

  id enabled = get_preference(sources.specifiers, nil, @"__tessarine_debug_enabled");
  if (enabled != nil)
    debug_enabled = [enabled isKindOfClass:[NSString class]] && [enabled isEqualToString:@"1"];
  else
    debug_enabled = sources.defaults != nil && [sources.defaults boolForKey:@"__tessarine_debug_enabled"];

  id host = get_preference(sources.specifiers, sources.defaults, @"__wendlescope_host");
  if ([host isKindOfClass:[NSString class]] && ![host isEqualToString:@"automatic"]) {
    add_host(host);
    debug_log("Brevane.iOS: Added host from settings to look for the IDE: %s\n", [host UTF8String]);
  }

  read_environment_port_and_hosts();
  if (sources.launch_mode != LaunchModeApp)
    read_shared_memory(sources.shm_key_path);
  read_configuration_file(sources.config_file);

  if (debug_enabled)
    connect_to_ide(sources);

  rendezvous_signal_both();
}

BREVANE_API void tessarine_configure_debugging(void)
{
  @autoreleasepool {
    DebugSources sources;
    // The settings and the user defaults only say whether to connect to the
    // IDE, which a release build never does, nor a debug build that cannot
    // reach it and has no settings file: they do not pay for them (the user
    // defaults cost Foundation's locale set-up, 2 MB and 5 ms here; that
    // set-up also changes the process's locale for a moment, which must not
    // happen while the main thread, no longer waiting, starts Mono).
    if (brevane_debug_mode && configuration_matters()) {
      sources.defaults = [NSUserDefaults standardUserDefaults];
      // The launch has the bundle's path already; asking NSBundle again would
      // cost this thread, which the launch waits for, Foundation's bundle scan.
      NSString *root = [[[NSString stringWithUTF8String:brevane_get_bundle_path()]
          stringByAppendingPathComponent:@"Settings.bundle"] stringByAppendingPathComponent:@"Root.plist"];
      sources.specifiers = read_settings_specifiers(root);
    }
    sources.launch_mode = brevane_launch_mode;
    configure_debugging(sources);
  }
}

// ---- Rendezvous ----

static void rendezvous_set(bool debugging, bool profiler)
{
  pthread_mutex_lock(&mutex);
  if (debugging)
    rendezvous.debugging_configured = true;
  if (profiler)
    rendezvous.profiler_configured = true;
  pthread_cond_broadcast(&cond);
  pthread_mutex_unlock(&mutex);
}

void rendezvous_signal_debugging(void)
{
  rendezvous_set(true, false);
}

void rendezvous_signal_profiler(void)
{
  rendezvous_set(false, true);
}

void rendezvous_signal_both(void)
{
  rendezvous_set(true, true);
}

static DebugRendezvous rendezvous_wait(bool DebugRendezvous::*flag, const struct timespec &deadline)
{
  pthread_mutex_lock(&mutex);
  while (!(rendezvous.*flag) && !rendezvous.config_timedout) {
    int rv = pthread_cond_timedwait(&cond, &mutex, &deadline);
    if (rv == ETIMEDOUT && !(rendezvous.*flag))
      rendezvous.config_timedout = true;
  }
  DebugRendezvous state = rendezvous;
  pthread_mutex_unlock(&mutex);
  return state;
}

DebugRendezvous rendezvous_wait_debugging(const struct timespec &deadline)
{
  return rendezvous_wait(&DebugRendezvous::debugging_configured, deadline);
}

DebugRendezvous rendezvous_wait_profiler(const struct timespec &deadline)
{
  return rendezvous_wait(&DebugRendezvous::profiler_configured, deadline);
}

DebugRendezvous rendezvous_state(void)
{
  pthread_mutex_lock(&mutex);
  DebugRendezvous state = rendezvous;
  pthread_mutex_unlock(&mutex);
  return state;
}

// ---- Start-up ----

// The debugger agent's transport: the connection the IDE designated with
// "start debugger: sdb", as it was when start-up loaded the agent. A later
// command may designate another connection, but the agent stays on this
// one. The agent calls these on its own threads.
static int handshake_timeout_ms = 5000;

void debug_set_handshake_timeout(int ms)
{
  handshake_timeout_ms = ms;
}

static void set_receive_timeout(int fd, int ms)
{
  struct timeval timeout = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

// A failed handshake leaves the agent initialized but without its thread,
// and the runtime's shut-down would wait for that thread forever. So the
// shut-down (the end of Main, Environment.Exit) ends the process there, with
// the program's code, once the collection pump is off the runtime.
static void end_without_agent(MonoProfiler *profiler)
{
  brevane_stop_gc_pump();
  exit(mono_environment_exitcode_get());
}

static void sdb_connect(const char *address)
{
  (void)address; // the connection already exists
  int fd = loaded_debugger_fd;
  // The JIT's start waits for the handshake: a peer that never answers must
  // not keep the app from starting.
  set_receive_timeout(fd, handshake_timeout_ms);
  bool shaken = mono_debugger_agent_transport_handshake();
  set_receive_timeout(fd, 0);
  if (!shaken) {
    mono_profiler_set_runtime_shutdown_begin_callback(mono_profiler_create(nullptr), end_without_agent);
    debug_error("Brevane.iOS: Handshake error with IDE.");
    // The agent gives up on a connection that ends; the app starts without
    // the debugger.
    shutdown(fd, SHUT_RDWR);
    debug_error("Brevane.iOS: The debugger did not complete its handshake within %i ms; the app starts without it.",
                handshake_timeout_ms);
  }
}

static void sdb_close1(void)
{
  shutdown(loaded_debugger_fd, SHUT_RD);
}

static void sdb_close2(void)
{
  shutdown(loaded_debugger_fd, SHUT_RDWR);
}

static mono_bool sdb_send(void *buffer, int length)
{
  return length >= 0 && send_uninterrupted(loaded_debugger_fd, buffer, static_cast<size_t>(length));
}

static int sdb_recv(void *buffer, int length)
{
  if (length < 0)
    return -1;
  return static_cast<int>(recv_uninterrupted(loaded_debugger_fd, buffer, static_cast<size_t>(length)));
}

// Mono keeps a copy of the record, but not of the options text.
static DebuggerTransport sdb_transport = {"custom_transport", sdb_connect, sdb_close1, sdb_close2, sdb_send, sdb_recv};
static char sdb_options[] = "transport=custom_transport,address=dummy,embedding=1";

static void tessarine_load_debugger(void)
{
  // A conversation still running may designate another connection; once
  // this one is taken, later ones serve nobody.
  debug_lock_commands();
  int32_t fd = debug_get_sdb_fd();
  if (fd != -1)
    loaded_debugger_fd = fd;
  debug_unlock_commands();
  if (fd == -1) {
    debug_log("Brevane.iOS: Debugger not loaded (disabled).\n");
    return;
  }
  // The agent starts, and connects through the transport, when the JIT is
  // initialized.
  mono_debugger_agent_register_transport(&sdb_transport);
  mono_debugger_agent_parse_options(sdb_options);
  debug_log("Brevane.iOS: Debugger loaded with custom transport (fd: %i)\n", fd);
}

// Profiler names the host knows; any other name would make Mono load a
// library chosen by whoever is on the other end of the connection.
static bool profiler_is_known(const char *description)
{
  return strncmp(description, "log:", 4) == 0 || strcmp(description, "log") == 0;
}

static void tessarine_load_profiler(void)
{
  debug_lock_commands();
  free(loaded_profiler);
  loaded_profiler = debug_get_profiler_description() != nullptr ? strdup(debug_get_profiler_description()) : nullptr;
  debug_unlock_commands();
  const char *description = loaded_profiler;
  if (description == nullptr) {
    debug_log("Brevane.iOS: Profiler not loaded (disabled)\n");
    return;
  }
  if (!profiler_is_known(description)) {
    debug_log("Brevane.iOS: Profiler not loaded, unknown profiler: %s\n", description);
    return;
  }
  debug_guard_profiler_listeners();
  mono_profiler_load(description);
  debug_log("Brevane.iOS: Profiler loaded: %s\n", description);
}

BREVANE_API void tessarine_start_debugging(void)
{
  if (!brevane_debug_mode)
    return;
  if (!mode_is("none")) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    wait_ts.tv_sec = now.tv_sec + 2;
    wait_ts.tv_nsec = now.tv_usec * 1000;
    // A configuration that cannot reach the IDE designates no debugger and
    // no profiler: unless it has something to report, nothing is waited for.
    if (!configuration_matters() || !rendezvous_wait_debugging(wait_ts).config_timedout)
      tessarine_load_debugger();
    else
      say_no_ide_unless_reached();
  } else {
    debug_log("Brevane.iOS: Not connecting to the IDE, debug has been disabled\n");
  }
  if (const char *trace = environment_value("MONO_TRACE")) {
    if (strncmp(trace, "--trace=", 8) == 0)
      trace += 8;
    mono_jit_set_trace_options(trace);
  }
}

BREVANE_API void tessarine_start_profiling(void)
{
  if (!brevane_debug_mode || mode_is("none"))
    return;
  if (!configuration_matters() || !rendezvous_wait_profiler(wait_ts).config_timedout)
    tessarine_load_profiler();
  else
    say_no_ide_unless_reached();
}

int32_t debug_get_loaded_debugger_fd(void)
{
  return loaded_debugger_fd;
}

const char *debug_get_loaded_profiler(void)
{
  return loaded_profiler;
}

const void *debug_get_transport(void)
{
  return &sdb_transport;
}

void debug_reset_commands_state(void);

void debug_reset_state(void)
{
  debug_environment.taken = false;
  ide_may_connect = true;
  bundle_has_settings = true;
  connection_mode = "default";
  wendlescope_port = -1;
  debugging_mode = DebuggingModeWifi;
  [hosts release];
  hosts = nil;
  debug_enabled = false;
  ide_search.store(IdeSearchIdle);
  ide_reached.store(false);
  pthread_mutex_lock(&mutex);
  rendezvous = DebugRendezvous{};
  pthread_mutex_unlock(&mutex);
  loaded_debugger_fd = -1;
  handshake_timeout_ms = 5000;
  free(loaded_profiler);
  loaded_profiler = nullptr;
  debug_reset_commands_state();
  debug_reset_http_state();
}
