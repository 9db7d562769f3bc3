// The launcher's command-line options and the managed argument vector.
#ifndef BREVANE_LAUNCH_OPTIONS_H
#define BREVANE_LAUNCH_OPTIONS_H

#include <stdint.h>

// Element 0 is "tessarine"; "app-arg" values follow. The strings point into
// the process's argv. Always null-terminated: `args` has argc + 2 slots.
struct ManagedArguments {
  char **args;
  int32_t count;
};

// Scans every element of argv (the program path included) for the options
// "debugtrack", "wendlescope-port", "connection-mode", "app-arg", "setenv".
void parse_launch_options(int32_t argc, char **argv, ManagedArguments *managed);

#endif
