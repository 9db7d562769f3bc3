// Linked right before the generated classes: default-priority module
// initializers run in link order, so this one runs just before theirs.
#include "bridge_probe_marks.h"

struct timespec bridge_probe_before_classes;

__attribute__((constructor)) static void mark_before_classes(void)
{
  clock_gettime(CLOCK_MONOTONIC, &bridge_probe_before_classes);
}
