// The debug connection to the IDE: configuration, transports, and the
// debugger and profiler start-up.
#ifndef BREVANE_TESSARINE_DEBUG_H
#define BREVANE_TESSARINE_DEBUG_H

#include "brevane.h"

// `mode` is stored, not copied: it must live for the whole process.
BREVANE_API void tessarine_set_connection_mode(const char *mode);
BREVANE_API void tessarine_set_wendlescope_port(int32_t port);
BREVANE_API void tessarine_configure_debugging(void);
BREVANE_API void tessarine_start_debugging(void);
BREVANE_API void tessarine_start_profiling(void);

// What the launch options set.
const char *tessarine_get_connection_mode(void);
int32_t tessarine_get_wendlescope_port(void);

#endif
