// A stand-in Vision library for the look-up tests: one of the two
// functions, computing something checkable.
#include <CoreGraphics/CoreGraphics.h>
#include <simd/simd.h>

#include <stdint.h>

extern "C" __attribute__((visibility("default"))) CGPoint
VNImagePointForFaceLandmarkPoint(vector_float2 point, CGRect rect, uintptr_t width, uintptr_t height)
{
  return CGPoint{rect.origin.x + point[0] * rect.size.width + width,
                 rect.origin.y + point[1] * rect.size.height + height};
}
