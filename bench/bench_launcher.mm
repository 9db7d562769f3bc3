// Variants of the launcher for the launch benchmark, each the app launcher
// with one difference in its set-up hook:
// - BENCH_RELEASE: no debug mode, as a release build: the launch does not
//   wait for the debug configuration;
// - BENCH_NO_AOT: Mono loads no AOT image at all, not even the system's
//   cached image of mscorlib, which the stock mono command uses: the launch
//   of a JIT-only bundle on the JIT alone.
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>

#include <mono/jit/jit.h>

#include "brevane.h"
#include "registrar-generated.h"

BREVANE_API void brevane_setup_impl(void)
{
#ifndef BENCH_RELEASE
  brevane_debug_mode = true;
#endif
#ifdef BENCH_NO_AOT
  mono_jit_set_aot_mode(MONO_AOT_MODE_NONE);
#endif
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
