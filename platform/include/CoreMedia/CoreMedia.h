// The slice of CoreMedia the host uses: the time value types.
#ifndef BREVANE_PLATFORM_COREMEDIA_H
#define BREVANE_PLATFORM_COREMEDIA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;

// A time in seconds is value / timescale: 3 over 2 is 1.5 s. The fields take 8 + 4 + 4 + 8 = 24
// bytes without padding, so a range takes 48.
typedef struct CMTime {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;

typedef struct CMTimeRange {
  CMTime start;
  CMTime duration;
} CMTimeRange;

typedef struct CMTimeMapping {
  CMTimeRange source;
  CMTimeRange target;
} CMTimeMapping;

#ifdef __cplusplus
}
#endif

#endif
