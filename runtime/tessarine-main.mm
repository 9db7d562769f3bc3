// The launch sequence: brevane_main, the process-wide launch settings,
// BrevaneGCSupport, Mono's assembly preload and AOT data hooks, and the
// signal filter.
#import <Foundation/Foundation.h>
#import <UIKit/UIKit.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/mono-config.h>
#include <mono/metadata/mono-debug.h>
#include <mono/metadata/mono-gc.h>

#include "assembly-location.h"
#include "brevane.h"
#include "delegates.h"
#include "exceptions.h"
#include "launch-options.h"
#include "mono-private.h"
#include "object-lifetime.h"
#include "runtime.h"
#include "shared.h"
#include "tessarine-debug.h"
#include "tessarine-main.h"

void (*brevane_setup)(void) = nullptr;
bool brevane_debug_mode = false;
int32_t brevane_log_level = 0;
const char *brevane_executable_name = nullptr;
bool brevane_is_gc_coop = false;
int32_t brevane_marshal_objectivec_exception_mode = 0;
int32_t brevane_marshal_managed_exception_mode = 0;
LaunchMode brevane_launch_mode = LaunchModeApp;
int32_t (*brevane_extension_main)(int32_t argc, char **argv) = nullptr;
bool brevane_gc_pump = true;
bool brevane_init_mono_debug = true;
bool brevane_supports_dynamic_registration = true;
const char *brevane_arch_name = "x86_64";

// Forces a collection when the system warns that memory is low.
@interface BrevaneGCSupport : NSObject
- (id)init;
- (void)memoryWarning:(NSNotification *)notification;
@end

@implementation BrevaneGCSupport
- (id)init
{
  self = [super init];
  if (self != nil)
    [[NSNotificationCenter defaultCenter] addObserver:self
                                             selector:@selector(memoryWarning:)
                                                 name:UIApplicationDidReceiveMemoryWarningNotification
                                               object:nil];
  return self;
}
// The notification center does not retain its observers.
- (void)dealloc
{
  [[NSNotificationCenter defaultCenter] removeObserver:self];
  [super dealloc];
}
- (void)memoryWarning:(NSNotification *)notification
{
  mono_gc_collect(mono_gc_max_generation());
}
@end

// The signal filter. The runtime's one-shot registrations (no deferral,
// reset after the first delivery) of SIGFPE, SIGUSR1 and SIGUSR2 would
// disarm signals it needs again later, so they are made permanent. The
// system library cannot be patched in place here, so the launcher exports
// its own `sigaction`, which every library's calls reach first, and forwards
// to the system's. Until patch_sigaction runs, calls pass through unchanged.
using SigactionFunc = int (*)(int, const struct sigaction *, struct sigaction *);
static std::atomic<SigactionFunc> system_sigaction{nullptr};
static std::atomic<SigactionFunc> next_sigaction{nullptr};

static SigactionFunc resolve_next_sigaction(void)
{
  SigactionFunc next = next_sigaction.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = reinterpret_cast<SigactionFunc>(dlsym(RTLD_NEXT, "sigaction"));
    next_sigaction.store(next, std::memory_order_release);
  }
  return next;
}

// Not instrumented for addresses: the runtime's shut-down restores its saved
// handlers from records it has already freed, which the system call reads
// just the same; the filter must not turn that into a sanitizer abort.
__attribute__((no_sanitize("address"))) int my_sigaction(int signum, const struct sigaction *act,
                                                         struct sigaction *oldact)
{
  struct sigaction permanent;
  if (act != nullptr && act->sa_flags == static_cast<int>(SA_NODEFER | SA_RESETHAND) &&
      (signum == SIGFPE || signum == SIGUSR1 || signum == SIGUSR2)) {
    permanent = *act;
    permanent.sa_flags = 0;
    act = &permanent;
  }
  SigactionFunc system = system_sigaction.load(std::memory_order_acquire);
  if (system == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return system(signum, act, oldact);
}

BREVANE_API int sigaction(int signum, const struct sigaction *act, struct sigaction *oldact) noexcept
{
  if (system_sigaction.load(std::memory_order_acquire) != nullptr)
    return my_sigaction(signum, act, oldact);
  SigactionFunc next = resolve_next_sigaction();
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(signum, act, oldact);
}

void patch_sigaction(void)
{
  SigactionFunc next = resolve_next_sigaction();
  // The filter only works when this definition is the one the process
  // binds `sigaction` to, which needs the launcher's exported symbols.
  void *bound = dlsym(RTLD_DEFAULT, "sigaction");
  if (next == nullptr || bound != reinterpret_cast<void *>(static_cast<SigactionFunc>(sigaction))) {
    fputs("Tessarine: Could not install sigaction override, unexpected sigaction implementation.\n", stderr);
    return;
  }
  system_sigaction.store(next, std::memory_order_release);
}

bool sigaction_filter_installed(void)
{
  return system_sigaction.load(std::memory_order_acquire) != nullptr;
}

static bool has_assembly_extension(const char *name)
{
  size_t len = strlen(name);
  return len > 3 && name[len - 4] == '.' && (strcmp(name + len - 3, "exe") == 0 || strcmp(name + len - 3, "dll") == 0);
}

// Whether the requested name begins like the executable's name without its
// extension: such an assembly is looked for as an .exe.
static bool matches_executable_name(const char *name)
{
  size_t len = strlen(brevane_executable_name);
  if (len < 4)
    return strcmp(name, brevane_executable_name) == 0;
  return strncmp(name, brevane_executable_name, len - 4) == 0;
}

bool assembly_preload_file_name(const char *name, const char *culture, char *filename, size_t size)
{
  bool try_exe = false;
  snprintf(filename, size, "%s", name);
  if (!has_assembly_extension(name)) {
    const char *extension;
    if (brevane_executable_name == nullptr) {
      extension = ".dll";
      try_exe = true;
    } else if (culture != nullptr) {
      extension = ".dll";
    } else if (matches_executable_name(name)) {
      extension = ".exe";
    } else {
      extension = ".dll";
    }
    strncat(filename, extension, size - strlen(filename) - 1);
  }
  return try_exe;
}

MonoAssembly *assembly_preload_hook(MonoAssemblyName *aname, char **assemblies_path, void *user_data)
{
  const char *name = mono_assembly_name_get_name(aname);
  const char *culture = mono_assembly_name_get_culture(aname);
  char filename[1024];
  char path[1024];
  bool try_exe = assembly_preload_file_name(name, culture, filename, sizeof(filename));

  bool found = brevane_locate_assembly_resource_for_name(aname, filename, path, sizeof(path));
  if (!found && try_exe) {
    size_t len = strlen(filename);
    if (len >= 4) {
      filename[len - 4] = 0;
      strncat(filename, ".exe", sizeof(filename) - strlen(filename) - 1);
      found = brevane_locate_assembly_resource_for_name(aname, filename, path, sizeof(path));
    }
  }
  if (found) {
    check_aot_image(filename, culture, path);
    return mono_assembly_open(path, nullptr);
  }
  BREVANE_LOG_VERBOSE("Brevane.iOS: Unable to locate assembly '%s' (culture: '%s')\n", name,
                      culture == nullptr ? "" : culture);
  return nullptr;
}

namespace {

// Why an assembly's AOT data cannot be mapped, where it was looked for.
struct AotDataFile {
  enum Step { Mapped, Find, Open, Map };
  const char *name = nullptr; // the assembly's
  char file[1024] = {};       // NAME.aotdata
  char path[1024] = {};       // where it was found
  Step failed = Mapped;       // the step that failed
  std::string problem;        // what is wrong with the file
  int error = 0;              // errno of a failed open
};

} // namespace

// Mono reads the data at offsets of its own up to `size`, which the image
// records; it faults on a shorter file (the pages past its end) and reads
// another image's tables from a longer one.
static std::string aot_data_size_problem(const struct stat &st, int size)
{
  char text[128];
  if (!S_ISREG(st.st_mode))
    return "unreadable (not a regular file)";
  long long length = static_cast<long long>(st.st_size);
  if (length == 0)
    return "empty";
  if (length < size) {
    snprintf(text, sizeof(text), "truncated (%lld of %d bytes)", length, size);
    return text;
  }
  if (length != size) {
    snprintf(text, sizeof(text), "not the data of its AOT image (%lld bytes, the image needs %d)", length, size);
    return text;
  }
  return "";
}

static unsigned char *map_aot_data(MonoAssembly *assembly, int size, void **out_handle, AotDataFile &file)
{
  *out_handle = nullptr;
  MonoAssemblyName *aname = mono_assembly_get_name(assembly);
  file.name = mono_assembly_name_get_name(aname);
  char key[256];
  brevane_get_assembly_name_without_extension(file.name, key, sizeof(key));
  snprintf(file.file, sizeof(file.file), "%s.aotdata", key);

  if (!brevane_locate_assembly_resource_for_name(aname, file.file, file.path, sizeof(file.path))) {
    file.failed = AotDataFile::Find;
    return nullptr;
  }
  int fd = open(file.path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file.failed = AotDataFile::Open;
    file.error = errno;
    file.problem = std::string("unreadable (") + strerror(file.error) + ")";
    return nullptr;
  }
  struct stat st;
  file.problem =
      fstat(fd, &st) != 0 ? std::string("unreadable (") + strerror(errno) + ")" : aot_data_size_problem(st, size);
  void *data = MAP_FAILED;
  if (file.problem.empty()) {
    data = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED)
      file.problem = std::string("unreadable (") + strerror(errno) + ")";
  }
  close(fd); // the mapping stays
  if (data == MAP_FAILED) {
    file.failed = AotDataFile::Map;
    return nullptr;
  }
  *out_handle = data;
  return static_cast<unsigned char *>(data);
}

unsigned char *brevane_load_aot_data(MonoAssembly *assembly, int size, void *user_data, void **out_handle)
{
  AotDataFile file;
  unsigned char *data = map_aot_data(assembly, size, out_handle, file);
  if (data != nullptr)
    return data;
  if (file.failed == AotDataFile::Find)
    BREVANE_LOG_VERBOSE("Brevane.iOS: Could not find the aot data for %s.\n", file.name);
  else if (file.failed == AotDataFile::Open)
    BREVANE_LOG_VERBOSE("Brevane.iOS: Could not load the aot data for %s from %s: %s\n", file.name, file.path,
                        strerror(file.error));
  else
    BREVANE_LOG_VERBOSE("Brevane.iOS: Could not map the aot file for %s: %s\n", file.name, file.problem.c_str());
  return nullptr;
}

// The launcher's data hook. Mono asks for the data only of an image that
// keeps it apart, and without it stops on an assertion or faults: data it
// cannot have ends the launch here, with the file named.
static unsigned char *load_aot_data_or_end(MonoAssembly *assembly, int size, void *user_data, void **out_handle)
{
  AotDataFile file;
  unsigned char *data = map_aot_data(assembly, size, out_handle, file);
  if (data != nullptr)
    return data;
  if (file.failed == AotDataFile::Find)
    bundle_fatal(
        "Could not find the AOT data '%s' of the assembly '%s' in the app (%s). This is usually fixed by "
        "cleaning and rebuilding your project; if that doesn't work, please file a bug report: " BREVANE_BUG_REPORT_URL,
        file.file, file.name, brevane_get_bundle_path());
  bundle_file_fatal("AOT data", file.file, file.problem.c_str(), file.path);
}

void brevane_free_aot_data(MonoAssembly *assembly, int size, void *user_data, void *handle)
{
  munmap(handle, static_cast<size_t>(size));
}

static int64_t launch_trace_origin = -1;

void launch_trace_start(void)
{
  const char *origin = getenv("BREVANE_LAUNCH_TRACE");
  if (origin != nullptr && *origin != 0)
    launch_trace_origin = strtoll(origin, nullptr, 10);
}

void launch_step(const char *name)
{
  if (launch_trace_origin < 0)
    return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - launch_trace_origin;
  char line[128];
  int n = snprintf(line, sizeof(line), "launch-step %s %.3f\n", name, static_cast<double>(ns) / 1e6);
  if (n > 0)
    write(2, line, static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1);
}

// The first of the executable's initializers: every library is loaded,
// relocated and initialized; the executable's own initializers (its
// Objective-C modules among them) run after this one.
__attribute__((constructor(101))) static void launch_trace_libraries_loaded(void)
{
  launch_trace_start();
  launch_step("libraries-loaded");
}

// Steps this platform needs and the device does not:
// - Mono's system configuration maps the class library's native helpers
//   (System.Native) to the system's libraries; it must be read before the
//   JIT starts.
// - The device's Objective-C runtime library path, which the binding
//   assembly imports, is this launcher itself.
// - This Mono suspends threads for a collection in its hybrid mode unless
//   told otherwise, and then waits for every attached thread that sits in
//   native code (the collection pump's sleep, a native thread that retains a
//   peer) to reach a safe point. The host is written for the collector's
//   preemptive suspension, or for full co-operation when the GC is
//   cooperative; an explicit setting in the environment still wins. Like
//   every environment change of the launch, it is made before the first
//   other thread starts.
// - The character-type locale comes from the environment, as the stock
//   runtime's command sets it: Mono's console encoding follows it. Foundation
//   would set it too, as a side effect of starting the user defaults on the
//   debug configuration thread, at a moment a release build does not wait
//   for and after it reads no user defaults at all; set here, every build
//   sees the same locale before any other thread runs.
static void prepare_platform_environment(void)
{
  setenv("MONO_THREADS_SUSPEND", brevane_is_gc_coop ? "coop" : "preemptive", 0);
  setlocale(LC_CTYPE, "");
}

static void prepare_platform(void)
{
  mono_config_parse(nullptr);
  mono_dllmap_insert(nullptr, "/usr/lib/libobjc.dylib", nullptr, "__Internal", nullptr);
}

// A launcher started through a symbolic link is the app the link points
// to: its bundle is the target's directory, and so is its name.
static char *executable_assembly_name(const char *argv0)
{
  if (brevane_executable_name != nullptr)
    return strdup(brevane_executable_name);
  struct stat st;
  char *target = lstat(argv0, &st) == 0 && S_ISLNK(st.st_mode) ? realpath(argv0, nullptr) : nullptr;
  const char *path = target != nullptr ? target : argv0;
  const char *slash = strrchr(path, '/');
  char *name = brevane_strdup_printf("%s.exe", slash != nullptr ? slash + 1 : path);
  free(target);
  return name;
}

BREVANE_API int32_t brevane_main(int32_t argc, char **argv, LaunchMode mode)
{
  launch_trace_start();
  launch_step("main");
  patch_sigaction();
  brevane_launch_mode = mode;

  std::vector<char *> managed_args(static_cast<size_t>(argc) + 2, nullptr);
  ManagedArguments managed = {managed_args.data(), 1};
  managed.args[0] = const_cast<char *>("tessarine");

  if (brevane_setup != nullptr)
    brevane_setup();
  launch_step("setup-hook");

  const char *bundle = brevane_get_bundle_path();
  launch_step("bundle-path");
  chdir(bundle);
  setenv("MONO_PATH", bundle, 1);
  setenv("MONO_XMLSERIALIZER_THS", "no", 1);
  setenv("DYLD_BIND_AT_LAUNCH", "1", 1);
  setenv("MONO_REFLECTION_SERIALIZER", "yes", 1);

  mini_parse_debug_option("no-gdb-backtrace");
  parse_launch_options(argc, argv, &managed);
  // The last changes of the environment: from here on other threads run,
  // and every thread may read it.
  prepare_platform_environment();
  tessarine_take_debug_environment();
  launch_step("options-and-environment");

  initialize_cocoa_threads(tessarine_configure_debugging);
  // Platform steps that need no debug setting run while the configuration
  // thread works, before the wait for it.
  prepare_platform();
  check_core_library();
  launch_step("platform-prepared");
  tessarine_start_debugging();
  launch_step("debug-configuration");

  if (brevane_init_mono_debug)
    mono_debug_init(MONO_DEBUG_FORMAT_MONO);
  mono_install_assembly_preload_hook(assembly_preload_hook, nullptr);
  mono_install_load_aot_data_hook(load_aot_data_or_end, brevane_free_aot_data, nullptr);
  tessarine_start_profiling();
  mono_set_signal_chaining(true);
  mono_set_crash_chaining(true);
  mono_install_unhandled_exception_hook(brevane_unhandled_exception_handler, nullptr);
  mono_install_ftnptr_eh_callback(brevane_ftnptr_exception_handler);

  launch_step("mono-hooks");
  mono_jit_init_version("Tessarine", "mobile");
  launch_step("jit-started");
  // Again: the JIT's start installs Mono's own domain preload hook, and the
  // hook installed last is asked first, so the bundle's assemblies win again.
  mono_install_assembly_preload_hook(assembly_preload_hook, nullptr);
  brevane_initialize();
  launch_step("runtime-initialized");

  GCHandle exception = 0;
  char *name = executable_assembly_name(argv[0]);
  MonoAssembly *assembly = brevane_open_and_register(name, &exception);
  brevane_process_managed_exception_gchandle(exception);
  launch_step("executable-registered");

  if (brevane_supports_dynamic_registration) {
    exception = 0;
    brevane_register_entry_assembly(mono_assembly_get_object(mono_domain_get(), assembly), &exception);
    brevane_process_managed_exception_gchandle(exception);
  }

  [[[BrevaneGCSupport alloc] init] autorelease];
  launch_step("managed-main");

  int32_t rv = 0;
  switch (mode) {
  case LaunchModeApp:
    rv = mono_jit_exec(mono_domain_get(), assembly, managed.count, managed.args);
    // An orderly end of the runtime: an attached debugger sees the VM's
    // death instead of a dropped connection. Nothing may reach the runtime
    // after it (the caller's autorelease pool would release objects whose
    // deallocation calls in), so the process ends here, with Main's code,
    // as it does when managed code calls Environment.Exit.
    brevane_stop_gc_pump();
    mono_jit_cleanup(mono_domain_get());
    exit(rv);
  case LaunchModeExtension: {
    // An extension build's set-up hook sets both; without them there is no
    // entry point to run, and the executable's name is the one opened above.
    if (brevane_extension_main == nullptr)
      brevane_assertion_message("Extension launch without an entry point: brevane_extension_main is not set.");
    char base_dir[1024];
    char config_file[1024];
    snprintf(base_dir, sizeof(base_dir), "%s/.tessarine-64", bundle);
    snprintf(config_file, sizeof(config_file), "%s/%s.config", base_dir, name);
    mono_domain_set_config(mono_domain_get(), base_dir, config_file);
    rv = brevane_extension_main(argc, argv);
    break;
  }
  case LaunchModeEmbedded:
    break;
  default:
    brevane_assertion_message("Invalid launch mode: %i.", mode);
  }
  brevane_free(name);
  return rv;
}
