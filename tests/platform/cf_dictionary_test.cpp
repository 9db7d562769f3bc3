// The no-callback dictionary keys and stores raw pointers by identity.
#include <CoreFoundation/CoreFoundation.h>

#include <gtest/gtest.h>

namespace {

TEST(CFDictionary, SetGetReplaceRemove)
{
  CFMutableDictionaryRef dict = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, nullptr, nullptr);
  ASSERT_NE(dict, nullptr);
  int k1, k2, v1, v2;
  EXPECT_EQ(CFDictionaryGetValue(dict, &k1), nullptr);
  CFDictionarySetValue(dict, &k1, &v1);
  CFDictionarySetValue(dict, &k2, &v2);
  EXPECT_EQ(CFDictionaryGetValue(dict, &k1), &v1);
  CFDictionarySetValue(dict, &k1, &v2);
  EXPECT_EQ(CFDictionaryGetValue(dict, &k1), &v2);
  EXPECT_EQ(CFDictionaryGetCount(dict), 2);
  CFDictionaryRemoveValue(dict, &k1);
  CFDictionaryRemoveValue(dict, &k1); // removing an absent key is harmless
  const void *out = nullptr;
  EXPECT_FALSE(CFDictionaryGetValueIfPresent(dict, &k1, &out));
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(dict, &k2, &out));
  EXPECT_EQ(out, &v2);
  // A null value is stored, and is distinct from an absent key.
  CFDictionarySetValue(dict, &k1, nullptr);
  EXPECT_TRUE(CFDictionaryGetValueIfPresent(dict, &k1, &out));
  EXPECT_EQ(out, nullptr);
}

TEST(CFDictionary, CallbacksAreNotSupported)
{
  CFDictionaryKeyCallBacks keys = {};
  EXPECT_EQ(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &keys, nullptr), nullptr);
}

} // namespace
