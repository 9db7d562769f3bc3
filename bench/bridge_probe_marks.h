// Timestamps taken by the module initializers that bracket the generated
// classes in a launch probe's link order.
#ifndef BREVANE_BRIDGE_PROBE_MARKS_H
#define BREVANE_BRIDGE_PROBE_MARKS_H

#include <time.h>

extern struct timespec bridge_probe_before_classes;
extern struct timespec bridge_probe_after_classes;

#endif
