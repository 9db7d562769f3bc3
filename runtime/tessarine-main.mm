// The launch sequence: brevane_main and the process-wide launch settings.
#import <Foundation/Foundation.h>

#include "brevane.h"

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

BREVANE_API int32_t brevane_main(int32_t argc, char **argv, LaunchMode mode)
{
  brevane_launch_mode = mode;
  if (brevane_setup != nullptr)
    brevane_setup();
  brevane_printf("Brevane.iOS: the launch sequence is not built yet");
  return 1;
}
