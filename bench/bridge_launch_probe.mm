// A launcher stand-in that only measures its own load: the time the
// executable's module initializers take (the Objective-C runtime registers
// every static class of the image there, before main) and the time the
// registration map's filling function takes. Built three times: without
// generated classes, with the binding's, and with the stress binding's.
#include <stdio.h>
#include <time.h>

#include "brevane.h"

static struct timespec start_time;

// Priority 101 runs before the default-priority initializers that register
// the image's classes.
__attribute__((constructor(101))) static void mark_start(void)
{
  clock_gettime(CLOCK_MONOTONIC, &start_time);
}

static long elapsed_ns(const struct timespec &from, const struct timespec &to)
{
  return (to.tv_sec - from.tv_sec) * 1000000000L + (to.tv_nsec - from.tv_nsec);
}

#ifdef BRIDGE_PROBE_CLASSES
BREVANE_EXTERN_C void brevane_create_classes_Brevane_iOS(void);
#endif

int main()
{
  struct timespec after_initializers, after_create;
  clock_gettime(CLOCK_MONOTONIC, &after_initializers);
#ifdef BRIDGE_PROBE_CLASSES
  brevane_create_classes_Brevane_iOS();
#endif
  clock_gettime(CLOCK_MONOTONIC, &after_create);
  printf("initializers_ns=%ld create_classes_ns=%ld\n", elapsed_ns(start_time, after_initializers),
         elapsed_ns(after_initializers, after_create));
  return 0;
}
