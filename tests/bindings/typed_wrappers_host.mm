// The launcher of the typed-wrapper tests: the app launcher with the
// SimdTester class linked in, and a set-up hook that takes the Objective-C
// exception mode and the log level from the environment (OBJC_EXCEPTION_MODE,
// default 0; LOG_LEVEL, default 0).
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>

#include <stdlib.h>

#include "brevane.h"

static int32_t env_int(const char *name, int32_t fallback)
{
  const char *value = getenv(name);
  return value != nullptr ? atoi(value) : fallback;
}

static void setup_from_environment(void)
{
  brevane_marshal_objectivec_exception_mode = env_int("OBJC_EXCEPTION_MODE", 0);
  brevane_marshal_managed_exception_mode = 4;
  brevane_log_level = env_int("LOG_LEVEL", 0);
}

__attribute__((constructor)) static void install_setup(void)
{
  brevane_setup = setup_from_environment;
}

int main(int argc, char **argv)
{
  void *pool = objc_autoreleasePoolPush();
  int rv = brevane_main(argc, argv, LaunchModeApp);
  objc_autoreleasePoolPop(pool);
  return rv;
}
