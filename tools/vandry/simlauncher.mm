// The launcher: the process entry point and this launcher's set-up hook.
// Two variants of it are built for tests and benchmarks from this source:
// - BREVANE_LAUNCHER_RELEASE: no debug mode, as a release build: the launch
//   never waits for the debug configuration, which reads no user settings;
// - BREVANE_LAUNCHER_NO_AOT: Mono loads no AOT image at all, not even the
//   system's cached image of mscorlib: the launch on the JIT alone.
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>

#ifdef BREVANE_LAUNCHER_NO_AOT
#include <mono/jit/jit.h>
#endif

#include "brevane.h"
#include "registrar-generated.h"

BREVANE_API void brevane_setup_impl(void)
{
#ifndef BREVANE_LAUNCHER_RELEASE
  brevane_debug_mode = true;
#endif
#ifdef BREVANE_LAUNCHER_NO_AOT
  mono_jit_set_aot_mode(MONO_AOT_MODE_NONE);
#endif
  brevane_create_classes_Brevane_iOS();
  brevane_marshal_managed_exception_mode = 4;
  brevane_marshal_objectivec_exception_mode = 1;
}

// Runs from the executable's module-initializer list, before main.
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
