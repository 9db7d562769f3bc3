// The hand-written part of the typed message-send wrappers: the converter
// pair of every converted token, the float and nfloat wrappers, the older
// tessarine_ names and the two Vision functions.
#import <Foundation/Foundation.h>

#include <dlfcn.h>

#include "bindings.h"

namespace bindings {
namespace {

// `lanes` elements of `m` from `first` on, into lanes 0.. of a native vector.
template <typename V, typename M> V vector_from(const M &m, size_t first, size_t lanes)
{
  V n = {};
  for (size_t i = 0; i < lanes; i++)
    n[i] = m.e[first + i];
  return n;
}

template <typename V, typename M> void vector_into(M &m, const V &n, size_t first, size_t lanes)
{
  for (size_t i = 0; i < lanes; i++)
    m.e[first + i] = n[i];
}

// Column c, lane r is element stride * c + r.
template <typename X, typename M> X matrix_from(const M &m, size_t columns, size_t lanes, size_t stride)
{
  X n = {};
  for (size_t c = 0; c < columns; c++)
    n.columns[c] = vector_from<decltype(n.columns[0] + 0)>(m, stride * c, lanes);
  return n;
}

template <typename M, typename X> M matrix_into(const X &n, size_t columns, size_t lanes, size_t stride)
{
  M m = {};
  for (size_t c = 0; c < columns; c++)
    vector_into(m, n.columns[c], stride * c, lanes);
  return m;
}

} // namespace

#define VECTOR_TOKEN(name, lanes)                                                                                      \
  tok_##name::native tok_##name::to_native(const managed &m)                                                           \
  {                                                                                                                    \
    return vector_from<native>(m, 0, lanes);                                                                           \
  }                                                                                                                    \
  tok_##name::managed tok_##name::to_managed(const native &n)                                                          \
  {                                                                                                                    \
    managed m = {};                                                                                                    \
    vector_into(m, n, 0, lanes);                                                                                       \
    return m;                                                                                                          \
  }

VECTOR_TOKEN(Vector2, 2)
VECTOR_TOKEN(Vector2i, 2)
VECTOR_TOKEN(Vector2d, 2)
VECTOR_TOKEN(Vector3, 3)
VECTOR_TOKEN(Vector3i, 3)
VECTOR_TOKEN(Vector3d, 3)
VECTOR_TOKEN(Vector4, 4)
VECTOR_TOKEN(Vector4i, 4)
VECTOR_TOKEN(Vector4d, 4)
VECTOR_TOKEN(NVector3, 3)
VECTOR_TOKEN(NVector3d, 3)
// The fourth element of the managed result is 0 (value-initialised above).
VECTOR_TOKEN(Vector4_float3, 3)

#undef VECTOR_TOKEN

#define MATRIX_TOKEN(name, columns, lanes, stride)                                                                     \
  tok_##name::native tok_##name::to_native(const managed &m)                                                           \
  {                                                                                                                    \
    return matrix_from<native>(m, columns, lanes, stride);                                                             \
  }                                                                                                                    \
  tok_##name::managed tok_##name::to_managed(const native &n)                                                          \
  {                                                                                                                    \
    return matrix_into<managed>(n, columns, lanes, stride);                                                            \
  }

MATRIX_TOKEN(Matrix2, 2, 2, 2)
MATRIX_TOKEN(NMatrix2, 2, 2, 2)
MATRIX_TOKEN(Matrix3, 3, 3, 3)
MATRIX_TOKEN(NMatrix3, 3, 3, 4)
MATRIX_TOKEN(Matrix4, 4, 4, 4)
MATRIX_TOKEN(NMatrix4, 4, 4, 4)
MATRIX_TOKEN(NMatrix4d, 4, 4, 4)
MATRIX_TOKEN(NMatrix4x3, 4, 3, 4)

#undef MATRIX_TOKEN

// Structures of vectors: vector v, lane i is element lanes * v + i.
#define PAIR_TOKEN(name, first, second, lanes)                                                                         \
  tok_##name::native tok_##name::to_native(const managed &m)                                                           \
  {                                                                                                                    \
    native n = {};                                                                                                     \
    n.first = vector_from<decltype(n.first + 0)>(m, 0, lanes);                                                         \
    n.second = vector_from<decltype(n.second + 0)>(m, lanes, lanes);                                                   \
    return n;                                                                                                          \
  }                                                                                                                    \
  tok_##name::managed tok_##name::to_managed(const native &n)                                                          \
  {                                                                                                                    \
    managed m = {};                                                                                                    \
    vector_into(m, n.first, 0, lanes);                                                                                 \
    vector_into(m, n.second, lanes, lanes);                                                                            \
    return m;                                                                                                          \
  }

PAIR_TOKEN(MDLAxisAlignedBoundingBox, maxBounds, minBounds, 3)
PAIR_TOKEN(GKBox, boxMin, boxMax, 3)
PAIR_TOKEN(GKQuad, quadMin, quadMax, 2)
PAIR_TOKEN(MDLVoxelIndexExtent2, minimumExtent, maximumExtent, 4)

#undef PAIR_TOKEN

tok_Quaternion::native tok_Quaternion::to_native(const managed &m)
{
  return native{vector_from<simd_float4>(m, 0, 4)};
}

tok_Quaternion::managed tok_Quaternion::to_managed(const native &n)
{
  managed m = {};
  vector_into(m, n.vector, 0, 4);
  return m;
}

tok_GKTriangle::native tok_GKTriangle::to_native(const managed &m)
{
  native n = {};
  for (size_t v = 0; v < 3; v++)
    n.points[v] = vector_from<vector_float3>(m, 3 * v, 3);
  return n;
}

tok_GKTriangle::managed tok_GKTriangle::to_managed(const native &n)
{
  managed m = {};
  for (size_t v = 0; v < 3; v++)
    vector_into(m, n.points[v], 3 * v, 3);
  return m;
}

tok_MPSImageHistogramInfo::native tok_MPSImageHistogramInfo::to_native(const managed &m)
{
  native n = {};
  n.numberOfHistogramEntries = m.number_of_histogram_entries;
  n.histogramForAlpha = m.histogram_for_alpha & 1;
  for (size_t i = 0; i < 4; i++) {
    n.minPixelValue[i] = m.min_pixel_value[i];
    n.maxPixelValue[i] = m.max_pixel_value[i];
  }
  return n;
}

tok_MPSImageHistogramInfo::managed tok_MPSImageHistogramInfo::to_managed(const native &n)
{
  managed m = {};
  m.number_of_histogram_entries = n.numberOfHistogramEntries;
  // Only the low bit counts and native code may leave anything in the rest
  // of the byte: read it as a plain byte, since a BOOL holding other than 0
  // or 1 is not a value the compiler lets one load.
  m.histogram_for_alpha = *reinterpret_cast<const uint8_t *>(&n.histogramForAlpha) & 1;
  for (size_t i = 0; i < 4; i++) {
    m.min_pixel_value[i] = n.minPixelValue[i];
    m.max_pixel_value[i] = n.maxPixelValue[i];
  }
  return m;
}

// The results the calling convention returns in registers are at most 16
// bytes; these are larger and come back through memory.
static_assert(sizeof(tok_Matrix3::native) > 16 && sizeof(tok_NMatrix4x3::native) > 16 &&
                  sizeof(tok_MDLAxisAlignedBoundingBox::native) > 16 && sizeof(tok_GKTriangle::native) > 16 &&
                  sizeof(tok_MDLVoxelIndexExtent2::native) > 16 && sizeof(tok_MPSImageHistogramInfo::native) > 16,
              "memory-returned structures");
static_assert(sizeof(tok_GKQuad::native) == 16 && sizeof(tok_Matrix2::native) == 16 &&
                  sizeof(tok_Quaternion::native) == 16,
              "register-returned structures");

} // namespace bindings

using namespace bindings;

BREVANE_API float brevane_float_objc_msgSend(id receiver, SEL selector)
{
  return send_plain<Catch::plain, tok_float>(receiver, selector);
}

BREVANE_API float brevane_float_objc_msgSendSuper(struct objc_super *super, SEL selector)
{
  return send_super<Catch::plain, tok_float>(super, selector);
}

BREVANE_API double brevane_nfloat_objc_msgSend(id receiver, SEL selector)
{
  return send_plain<Catch::plain, tok_nfloat>(receiver, selector);
}

BREVANE_API double brevane_nfloat_objc_msgSendSuper(struct objc_super *super, SEL selector)
{
  return send_super<Catch::plain, tok_nfloat>(super, selector);
}

BREVANE_API void *tessarine_IntPtr_objc_msgSend_IntPtr(id receiver, SEL selector, void *arg1)
{
  return brevane_IntPtr_objc_msgSend_IntPtr(receiver, selector, arg1);
}

BREVANE_API void *tessarine_IntPtr_objc_msgSendSuper_IntPtr(struct objc_super *super, SEL selector, void *arg1)
{
  return brevane_IntPtr_objc_msgSendSuper_IntPtr(super, selector, arg1);
}

// Vision: loaded on first use, by path. The handle is never closed; the
// function pointer is cached once found, and a failure is tried again on the
// next call. Two first calls at once both store the same address.
static const char *const vision_framework = "/System/Library/Frameworks/Vision.framework/Vision";

void *bindings_vision_function(void **cache, const char *framework, const char *name, const char *lookup_error,
                               const char **error)
{
  void *function = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (function != nullptr)
    return function;
  void *library = dlopen(framework, RTLD_LAZY);
  if (library == nullptr) {
    *error = "Could not open Vision Framework";
    return nullptr;
  }
  function = dlsym(library, name);
  __atomic_store_n(cache, function, __ATOMIC_RELEASE);
  if (function == nullptr)
    *error = lookup_error;
  return function;
}

typedef CGPoint (*VisionPointFunction)(vector_float2 point, CGRect rect, uintptr_t width, uintptr_t height);

static CGPoint vision_point(void **cache, const char *name, const char *lookup_error, m_Vector2 point, CGRect rect,
                            uintptr_t width, uintptr_t height, const char **error)
{
  *error = nullptr;
  auto function = reinterpret_cast<VisionPointFunction>(
      bindings_vision_function(cache, vision_framework, name, lookup_error, error));
  if (function == nullptr)
    return CGPoint{0, 0};
  return function(tok_Vector2::to_native(point), rect, width, height);
}

BREVANE_API CGPoint brevane_CGPoint__VNNormalizedFaceBoundingBoxPointForLandmarkPoint_Vector2_CGRect_nuint_nuint_string(
    m_Vector2 point, CGRect rect, uintptr_t width, uintptr_t height, const char **error)
{
  static void *cache;
  return vision_point(&cache, "VNNormalizedFaceBoundingBoxPointForLandmarkPoint",
                      "Could not obtain the address for VNNormalizedFaceBoundingBoxPointForLandmarkPoint", point, rect,
                      width, height, error);
}

BREVANE_API CGPoint brevane_CGPoint__VNImagePointForFaceLandmarkPoint_Vector2_CGRect_nuint_nuint_string(
    m_Vector2 point, CGRect rect, uintptr_t width, uintptr_t height, const char **error)
{
  static void *cache;
  return vision_point(&cache, "VNImagePointForFaceLandmarkPoint",
                      "Could not obtain the address for VNImagePointForFaceLandmarkPoint", point, rect, width, height,
                      error);
}
