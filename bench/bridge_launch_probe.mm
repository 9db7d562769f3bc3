// A launcher stand-in that only measures its own load: the time the module
// initializers of the generated classes take (the Objective-C runtime
// registers every static class of the image there, before main; the
// initializers of bridge_probe_before and bridge_probe_after bracket them in
// link order), and the time the registration map's filling function takes.
// Built three times: without generated classes, with the binding's, and
// with the stress binding's.
#include <stdio.h>
#include <time.h>

#include "bridge_probe_marks.h"
#include "brevane.h"

static long elapsed_ns(const struct timespec &from, const struct timespec &to)
{
  return (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
}

#ifdef BRIDGE_PROBE_CLASSES
BREVANE_EXTERN_C void brevane_create_classes_Brevane_iOS(void);
#endif

int main()
{
  struct timespec before_create, after_create;
  clock_gettime(CLOCK_MONOTONIC, &before_create);
#ifdef BRIDGE_PROBE_CLASSES
  brevane_create_classes_Brevane_iOS();
#endif
  clock_gettime(CLOCK_MONOTONIC, &after_create);
  printf("initializers_ns=%ld create_classes_ns=%ld\n",
         elapsed_ns(bridge_probe_before_classes, bridge_probe_after_classes), elapsed_ns(before_create, after_create));
  return 0;
}
