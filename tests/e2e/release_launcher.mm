// The launcher under a release build's set-up hook: without the debug mode,
// the launch never waits for the debug configuration, and the configuration
// reads no user settings.
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>

#include "brevane.h"
#include "registrar-generated.h"

BREVANE_API void brevane_setup_impl(void)
{
  brevane_create_classes_Brevane_iOS();
  brevane_marshal_managed_exception_mode = 4;
  brevane_marshal_objectivec_exception_mode = 1;
}

__attribute__((constructor)) static void brevane_initialize_callbacks(void)
{
  brevane_setup = brevane_setup_impl;
}

int main(int argc, char **argv)
{
  void *pool = objc_autoreleasePoolPush();
  int rv = brevane_main(argc, argv, LaunchModeApp);
  objc_autoreleasePoolPop(pool);
  return rv;
}
