/* The slice of MetalPerformanceShaders whose value types travel through the
 * message-send wrappers. */
#ifndef BREVANE_PLATFORM_METALPERFORMANCESHADERS_H
#define BREVANE_PLATFORM_METALPERFORMANCESHADERS_H

#include <objc/objc.h>
#include <stddef.h>

#include <simd/simd.h>

typedef struct {
  size_t numberOfHistogramEntries; /* NSUInteger */
  BOOL histogramForAlpha;
  vector_float4 minPixelValue;
  vector_float4 maxPixelValue;
} MPSImageHistogramInfo;

#endif
