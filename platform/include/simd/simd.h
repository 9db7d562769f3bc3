/* The slice of the SIMD library the host converts to and from: clang
 * extended vectors and column-major matrices with the platform's sizes and
 * alignments. A three-lane vector takes the room (and alignment) of four
 * lanes; its fourth lane carries nothing. */
#ifndef BREVANE_PLATFORM_SIMD_H
#define BREVANE_PLATFORM_SIMD_H

#include <stdint.h>

#define BREVANE_SIMD_VECTOR(type, lanes) __attribute__((__ext_vector_type__(lanes))) type

typedef BREVANE_SIMD_VECTOR(float, 2) simd_float2;
typedef BREVANE_SIMD_VECTOR(float, 3) simd_float3;
typedef BREVANE_SIMD_VECTOR(float, 4) simd_float4;
typedef BREVANE_SIMD_VECTOR(int32_t, 2) simd_int2;
typedef BREVANE_SIMD_VECTOR(int32_t, 3) simd_int3;
typedef BREVANE_SIMD_VECTOR(int32_t, 4) simd_int4;
typedef BREVANE_SIMD_VECTOR(double, 2) simd_double2;
typedef BREVANE_SIMD_VECTOR(double, 3) simd_double3;
typedef BREVANE_SIMD_VECTOR(double, 4) simd_double4;

typedef simd_float2 vector_float2;
typedef simd_float3 vector_float3;
typedef simd_float4 vector_float4;
typedef simd_int2 vector_int2;
typedef simd_int3 vector_int3;
typedef simd_int4 vector_int4;
typedef simd_double2 vector_double2;
typedef simd_double3 vector_double3;
typedef simd_double4 vector_double4;

/* simd_floatCxR: C columns of R lanes each. */
typedef struct {
  simd_float2 columns[2];
} simd_float2x2;
typedef struct {
  simd_float3 columns[3];
} simd_float3x3;
typedef struct {
  simd_float3 columns[4];
} simd_float4x3;
typedef struct {
  simd_float4 columns[4];
} simd_float4x4;
typedef struct {
  simd_double4 columns[4];
} simd_double4x4;

typedef simd_float2x2 matrix_float2x2;
typedef simd_float3x3 matrix_float3x3;
typedef simd_float4x3 matrix_float4x3;
typedef simd_float4x4 matrix_float4x4;
typedef simd_double4x4 matrix_double4x4;

/* A quaternion: the imaginary parts in lanes 0-2, the real part in lane 3. */
typedef struct {
  simd_float4 vector;
} simd_quatf;

#ifdef __cplusplus
static_assert(sizeof(simd_float2) == 8 && alignof(simd_float2) == 8, "two float lanes");
static_assert(sizeof(simd_float3) == 16 && alignof(simd_float3) == 16, "three float lanes take four");
static_assert(sizeof(simd_int3) == 16 && alignof(simd_int3) == 16, "three int lanes take four");
static_assert(sizeof(simd_double2) == 16 && alignof(simd_double2) == 16, "two double lanes");
static_assert(sizeof(simd_double3) == 32 && alignof(simd_double3) == 32, "three double lanes take four");
static_assert(sizeof(simd_double4) == 32 && alignof(simd_double4) == 32, "four double lanes");
static_assert(sizeof(simd_float3x3) == 48 && sizeof(simd_float4x3) == 64, "three-lane columns");
static_assert(sizeof(simd_double4x4) == 128, "double columns");
#endif

#endif
