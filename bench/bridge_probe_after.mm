// Linked right after the generated classes; see bridge_probe_before.mm.
#include "bridge_probe_marks.h"

struct timespec bridge_probe_after_classes;

__attribute__((constructor)) static void mark_after_classes(void)
{
  clock_gettime(CLOCK_MONOTONIC, &bridge_probe_after_classes);
}
