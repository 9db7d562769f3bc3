// The host's shared declarations: the export macro, the launch settings and
// the logging and formatting functions every unit uses.
#ifndef BREVANE_H
#define BREVANE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define BREVANE_EXTERN_C extern "C"
#else
#define BREVANE_EXTERN_C extern
#endif

// Exported from the launcher under the plain name, so generated code and
// managed [DllImport("__Internal")] calls reach it.
#define BREVANE_API BREVANE_EXTERN_C __attribute__((visibility("default")))

// Where the kit takes problem reports; fatal messages that ask for a bug
// report name it.
#define BREVANE_BUG_REPORT_URL "https://bugs.brevane.example/new"

// A 32-bit Mono GC handle naming a managed object; 0 is none.
typedef uint32_t GCHandle;

typedef int32_t LaunchMode;
enum : int32_t { LaunchModeApp = 0, LaunchModeExtension = 1, LaunchModeEmbedded = 2 };

// Launch settings: written by the generated set-up hook before brevane_main
// reads them, and by the option scan; read by every unit.
BREVANE_API void (*brevane_setup)(void);
BREVANE_API bool brevane_debug_mode;
BREVANE_API int32_t brevane_log_level;
BREVANE_API const char *brevane_executable_name;
BREVANE_API bool brevane_is_gc_coop;
BREVANE_API int32_t brevane_marshal_objectivec_exception_mode;
BREVANE_API int32_t brevane_marshal_managed_exception_mode;
BREVANE_API LaunchMode brevane_launch_mode;
BREVANE_API int32_t (*brevane_extension_main)(int32_t argc, char **argv);
BREVANE_API bool brevane_gc_pump;
BREVANE_API bool brevane_init_mono_debug;
BREVANE_API bool brevane_supports_dynamic_registration;
BREVANE_API const char *brevane_arch_name;

BREVANE_API int32_t brevane_main(int32_t argc, char **argv, LaunchMode mode);

// Logging and formatting. brevane_printf formats with the Foundation
// formatter ("%@" takes an object) and writes through NSLog; safe on any
// thread. brevane_assertion_message logs "Brevane.iOS: <text>" and aborts.
BREVANE_API void brevane_printf(const char *format, ...);
BREVANE_API void brevane_vprintf(const char *format, va_list args);
BREVANE_API void brevane_assertion_message(const char *format, ...) __attribute__((noreturn, format(printf, 1, 2)));
// Returns a malloc'd string (free with brevane_free), or null.
BREVANE_API char *brevane_strdup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
BREVANE_API void brevane_free(void *pointer);
BREVANE_API void *brevane_calloc(size_t size);
// `text`: null-terminated UTF-16LE code units.
BREVANE_API void brevane_log(const uint16_t *text);

// Verbose diagnostics: printed only when brevane_log_level > 0.
#define BREVANE_LOG_VERBOSE(...)                                                                                       \
  do {                                                                                                                 \
    if (brevane_log_level > 0)                                                                                         \
      brevane_printf(__VA_ARGS__);                                                                                     \
  } while (0)

#endif
