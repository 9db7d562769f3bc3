/* The slice of ModelIO whose value types travel through the message-send
 * wrappers. */
#ifndef BREVANE_PLATFORM_MODELIO_H
#define BREVANE_PLATFORM_MODELIO_H

#include <simd/simd.h>

typedef struct {
  vector_float3 maxBounds;
  vector_float3 minBounds;
} MDLAxisAlignedBoundingBox;

typedef vector_int4 MDLVoxelIndex;

typedef struct {
  MDLVoxelIndex minimumExtent;
  MDLVoxelIndex maximumExtent;
} MDLVoxelIndexExtent;

#endif
