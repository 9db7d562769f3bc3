/* The slice of GameplayKit whose value types travel through the
 * message-send wrappers. */
#ifndef BREVANE_PLATFORM_GAMEPLAYKIT_H
#define BREVANE_PLATFORM_GAMEPLAYKIT_H

#include <simd/simd.h>

typedef struct {
  vector_float3 boxMin;
  vector_float3 boxMax;
} GKBox;

typedef struct {
  vector_float2 quadMin;
  vector_float2 quadMax;
} GKQuad;

typedef struct {
  vector_float3 points[3];
} GKTriangle;

#endif
