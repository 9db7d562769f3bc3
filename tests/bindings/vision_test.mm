// The Vision look-up: lazy load by path, the cached pointer, the constant
// messages, and a new attempt after a failure. The wrappers themselves run
// against the real (absent) framework path.
#include <gtest/gtest.h>

#include <string.h>

#include "bindings.h"

namespace {

const char *const lookup_error = "Could not obtain the address for VNImagePointForFaceLandmarkPoint";

TEST(VisionFunctions, AMissingFrameworkGivesTheOpenMessageAndZeroEveryTime)
{
  for (int attempt = 0; attempt < 2; attempt++) {
    const char *error = "not set";
    CGPoint p = brevane_CGPoint__VNImagePointForFaceLandmarkPoint_Vector2_CGRect_nuint_nuint_string(
        bindings::m_Vector2{{1, 2}}, CGRect{{1, 2}, {3, 4}}, 10, 20, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Could not open Vision Framework");
    EXPECT_EQ(p.x, 0);
    EXPECT_EQ(p.y, 0);
    const char *again = nullptr;
    brevane_CGPoint__VNNormalizedFaceBoundingBoxPointForLandmarkPoint_Vector2_CGRect_nuint_nuint_string(
        bindings::m_Vector2{{1, 2}}, CGRect{{1, 2}, {3, 4}}, 10, 20, &again);
    EXPECT_STREQ(again, "Could not open Vision Framework");
  }
}

TEST(VisionFunctions, AFailedLookUpLeavesTheCacheEmptyAndIsTriedAgain)
{
  void *cache = nullptr;
  const char *error = nullptr;
  EXPECT_EQ(bindings_vision_function(&cache, FAKE_VISION, "NoSuchFunction", lookup_error, &error), nullptr);
  EXPECT_EQ(error, lookup_error); // the constant itself
  EXPECT_EQ(cache, nullptr);
  error = nullptr;
  EXPECT_EQ(
      bindings_vision_function(&cache, "/nonexistent/Vision", "VNImagePointForFaceLandmarkPoint", lookup_error, &error),
      nullptr);
  EXPECT_STREQ(error, "Could not open Vision Framework");
}

TEST(VisionFunctions, AFoundFunctionIsCachedAndCalledWithoutLoadingAgain)
{
  void *cache = nullptr;
  const char *error = nullptr;
  void *found = bindings_vision_function(&cache, FAKE_VISION, "VNImagePointForFaceLandmarkPoint", lookup_error, &error);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(cache, found);
  // The cache answers from now on, whatever the path.
  EXPECT_EQ(
      bindings_vision_function(&cache, "/nonexistent/Vision", "VNImagePointForFaceLandmarkPoint", lookup_error, &error),
      found);
  auto function = reinterpret_cast<CGPoint (*)(vector_float2, CGRect, uintptr_t, uintptr_t)>(found);
  CGPoint p = function(vector_float2{0.5f, 0.25f}, CGRect{{1, 2}, {4, 8}}, 100, 200);
  EXPECT_EQ(p.x, 1 + 0.5 * 4 + 100);
  EXPECT_EQ(p.y, 2 + 0.25 * 8 + 200);
}

} // namespace
