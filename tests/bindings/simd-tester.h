// The native side of the typed-wrapper tests: SimdTester and its subclass
// answer the generated test selectors (simd-tester-generated.mm). Each
// method records the lanes of its arguments in their natural native order
// (vector lanes, then column by column, then structure member by member),
// and returns a value whose lane k is S + k, where S is 7 plus the sum of
// the recorded lanes. Lanes that carry nothing get garbage, so a wrapper
// that reads them shows. A bool lane is (S + k + marker) & 1, with every
// other bit of its byte set.
// A `ref` argument is changed in place: numbers + 1000, bools flipped.
#ifndef BREVANE_TEST_SIMD_TESTER_H
#define BREVANE_TEST_SIMD_TESTER_H

#import <Foundation/Foundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <GameplayKit/GameplayKit.h>
#include <MetalPerformanceShaders/MetalPerformanceShaders.h>
#include <ModelIO/ModelIO.h>
#include <simd/simd.h>

#include <stdint.h>
#include <string.h>

#include <type_traits>

@interface SimdTester : NSObject
@end

@interface SimdTesterSub : SimdTester
@end

// Which implementation ran (1: SimdTester, 2: SimdTesterSub); clears the
// record.
void simdtest_begin(int marker);
void simdtest_push(double lane);
double simdtest_sum(void);
int simdtest_current_marker(void);

namespace simdtest {

struct Out {
  void operator()(double lane) { simdtest_push(lane); }
};

struct In {
  double s;
  int bool_bias; // the marker: the plain and Super sends of one signature give both bool values
  int k = 0;
  double next() { return s + k++; }
};

template <typename V> void vector_lanes(const V &v, int lanes, Out &out)
{
  for (int i = 0; i < lanes; i++)
    out(v[i]);
}

template <typename V> void vector_lanes(V &v, int lanes, In &in)
{
  for (int i = 0; i < lanes; i++)
    v[i] = in.next();
}

template <typename T> std::enable_if_t<std::is_arithmetic_v<T>> lanes(const T &v, Out &out)
{
  out(static_cast<double>(v));
}
template <typename T> std::enable_if_t<std::is_arithmetic_v<T>> lanes(T &v, In &in)
{
  v = static_cast<T>(in.next());
}
inline void lanes(void *const &v, Out &out)
{
  out(static_cast<double>(reinterpret_cast<uintptr_t>(v)));
}
inline void lanes(void *&v, In &in)
{
  v = reinterpret_cast<void *>(static_cast<uintptr_t>(in.next()));
}
// BOOL is unsigned char here: only the low bit is the value.
inline void bool_lane(BOOL &v, In &in)
{
  v = static_cast<BOOL>(0xfe | ((static_cast<int64_t>(in.next()) + in.bool_bias) & 1));
}
inline void lanes(const CGSize &v, Out &out)
{
  out(v.width);
  out(v.height);
}
inline void lanes(CGSize &v, In &in)
{
  v.width = in.next();
  v.height = in.next();
}
inline void lanes(const CGPoint &v, Out &out)
{
  out(v.x);
  out(v.y);
}
inline void lanes(CGPoint &v, In &in)
{
  v.x = in.next();
  v.y = in.next();
}

#define SIMDTEST_VECTOR(type, n)                                                                                       \
  inline void lanes(const type &v, Out &out)                                                                           \
  {                                                                                                                    \
    vector_lanes(v, n, out);                                                                                           \
  }                                                                                                                    \
  inline void lanes(type &v, In &in)                                                                                   \
  {                                                                                                                    \
    vector_lanes(v, n, in);                                                                                            \
  }
SIMDTEST_VECTOR(vector_float2, 2)
SIMDTEST_VECTOR(vector_float3, 3)
SIMDTEST_VECTOR(vector_float4, 4)
SIMDTEST_VECTOR(vector_int2, 2)
SIMDTEST_VECTOR(vector_int3, 3)
SIMDTEST_VECTOR(vector_int4, 4)
SIMDTEST_VECTOR(vector_double2, 2)
SIMDTEST_VECTOR(vector_double3, 3)
SIMDTEST_VECTOR(vector_double4, 4)
#undef SIMDTEST_VECTOR

// Matrices and structures of vectors: their vectors in order.
#define SIMDTEST_VECTORS(type, count, member)                                                                          \
  inline void lanes(const type &v, Out &out)                                                                           \
  {                                                                                                                    \
    for (int i = 0; i < count; i++)                                                                                    \
      lanes(v.member[i], out);                                                                                         \
  }                                                                                                                    \
  inline void lanes(type &v, In &in)                                                                                   \
  {                                                                                                                    \
    for (int i = 0; i < count; i++)                                                                                    \
      lanes(v.member[i], in);                                                                                          \
  }
SIMDTEST_VECTORS(matrix_float2x2, 2, columns)
SIMDTEST_VECTORS(matrix_float3x3, 3, columns)
SIMDTEST_VECTORS(matrix_float4x3, 4, columns)
SIMDTEST_VECTORS(matrix_float4x4, 4, columns)
SIMDTEST_VECTORS(matrix_double4x4, 4, columns)
SIMDTEST_VECTORS(GKTriangle, 3, points)
#undef SIMDTEST_VECTORS

#define SIMDTEST_PAIR(type, first, second)                                                                             \
  inline void lanes(const type &v, Out &out)                                                                           \
  {                                                                                                                    \
    lanes(v.first, out);                                                                                               \
    lanes(v.second, out);                                                                                              \
  }                                                                                                                    \
  inline void lanes(type &v, In &in)                                                                                   \
  {                                                                                                                    \
    lanes(v.first, in);                                                                                                \
    lanes(v.second, in);                                                                                               \
  }
SIMDTEST_PAIR(MDLAxisAlignedBoundingBox, maxBounds, minBounds)
SIMDTEST_PAIR(GKBox, boxMin, boxMax)
SIMDTEST_PAIR(GKQuad, quadMin, quadMax)
SIMDTEST_PAIR(MDLVoxelIndexExtent, minimumExtent, maximumExtent)
#undef SIMDTEST_PAIR

inline void lanes(const simd_quatf &v, Out &out)
{
  lanes(v.vector, out);
}
inline void lanes(simd_quatf &v, In &in)
{
  lanes(v.vector, in);
}

inline void lanes(const MPSImageHistogramInfo &v, Out &out)
{
  out(static_cast<double>(v.numberOfHistogramEntries));
  out(v.histogramForAlpha);
  lanes(v.minPixelValue, out);
  lanes(v.maxPixelValue, out);
}
inline void lanes(MPSImageHistogramInfo &v, In &in)
{
  v.numberOfHistogramEntries = static_cast<size_t>(in.next());
  bool_lane(v.histogramForAlpha, in);
  lanes(v.minPixelValue, in);
  lanes(v.maxPixelValue, in);
}

} // namespace simdtest

template <typename T> void simdtest_record(const T &value)
{
  simdtest::Out out;
  simdtest::lanes(value, out);
}

template <typename T> T simdtest_result()
{
  T value;
  memset(static_cast<void *>(&value), 0x47, sizeof value); // garbage in the lanes that carry nothing
  simdtest::In in{simdtest_sum(), simdtest_current_marker()};
  if constexpr (std::is_same_v<T, BOOL>)
    simdtest::bool_lane(value, in);
  else
    simdtest::lanes(value, in);
  return value;
}

inline void simdtest_mutate(void **value)
{
  *value = static_cast<char *>(*value) + 1000;
}

inline void simdtest_mutate(MPSImageHistogramInfo *value)
{
  value->numberOfHistogramEntries += 1000;
  value->histogramForAlpha = (value->histogramForAlpha & 1) != 0 ? 0xfe : 0x03;
  value->minPixelValue += 1000;
  value->maxPixelValue += 1000;
}

#endif
