// The debug connection. The IDE transports, the command channel and the
// debugger and profiler start-up are built on these entry points; until
// then the settings are kept and start-up attaches nothing.
#import <Foundation/Foundation.h>

#include "tessarine-debug.h"

static const char *connection_mode;
static int32_t wendlescope_port;

BREVANE_API void tessarine_set_connection_mode(const char *mode)
{
  connection_mode = mode;
}

BREVANE_API void tessarine_set_wendlescope_port(int32_t port)
{
  wendlescope_port = port;
}

BREVANE_API void tessarine_configure_debugging(void) {}

BREVANE_API void tessarine_start_debugging(void) {}

BREVANE_API void tessarine_start_profiling(void) {}

const char *tessarine_get_connection_mode(void)
{
  return connection_mode;
}

int32_t tessarine_get_wendlescope_port(void)
{
  return wendlescope_port;
}
