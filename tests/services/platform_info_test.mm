// The platform information services against what Foundation itself reports,
// and the documented results for unknown names and folders.
#import <Foundation/Foundation.h>

#include "brevane-support.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Freed {
  void operator()(void *p) const { free(p); }
};
using Owned = std::unique_ptr<char, Freed>;

TEST(TimeZoneData, MatchesFoundationsZones)
{
  @autoreleasepool {
    // Foundation keeps "UTC" as a fixed offset without database data.
    const struct {
      const char *name;
      bool has_data;
    } zones[] = {{nullptr, true},        {"Europe/Paris", true}, {"America/New_York", true},
                 {"Asia/Kolkata", true}, {"Etc/UTC", true},      {"UTC", false}};
    for (auto [name, has_data] : zones) {
      NSTimeZone *zone = name == nullptr ? [NSTimeZone localTimeZone]
                                         : [NSTimeZone timeZoneWithName:[NSString stringWithUTF8String:name]];
      ASSERT_NE(zone, nil) << (name ? name : "local");
      NSData *expected = [zone data];
      int32_t length = -1;
      std::unique_ptr<uint8_t, Freed> data(brevane_timezone_get_data(name, &length));
      ASSERT_NE(data, nullptr);
      ASSERT_EQ(length, static_cast<int32_t>([expected length])) << (name ? name : "local");
      EXPECT_EQ(length > 0, has_data) << (name ? name : "local");
      if (length > 0) // an empty NSData has no bytes pointer
        EXPECT_EQ(memcmp(data.get(), [expected bytes], length), 0);
    }
  }
}

TEST(TimeZoneData, UnknownNamesGiveAnEmptyBuffer)
{
  const char *names[] = {"No/Such_Zone", "", "\xff\xfe not UTF-8", "../../etc/passwd"};
  for (const char *name : names) {
    int32_t length = -1;
    std::unique_ptr<uint8_t, Freed> data(brevane_timezone_get_data(name, &length));
    EXPECT_NE(data, nullptr) << name;
    EXPECT_EQ(length, 0) << name;
  }
  // No length wanted: the buffer is still returned.
  std::unique_ptr<uint8_t, Freed> data(brevane_timezone_get_data("Europe/Paris", nullptr));
  EXPECT_NE(data, nullptr);
}

TEST(TimeZoneNames, AreFoundationsInItsOrder)
{
  @autoreleasepool {
    NSArray *expected = [NSTimeZone knownTimeZoneNames];
    int32_t count = -1;
    char **names = brevane_timezone_get_names(&count);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(count, static_cast<int32_t>([expected count]));
    EXPECT_GT(count, 0);
    for (int32_t i = 0; i < count; i++) {
      EXPECT_STREQ(names[i], [[expected objectAtIndex:i] UTF8String]) << i;
      free(names[i]);
    }
    free(names);
  }
}

TEST(LocaleCountryCode, IsFoundations)
{
  @autoreleasepool {
    NSString *expected = [[NSLocale currentLocale] objectForKey:NSLocaleCountryCode];
    Owned code(brevane_get_locale_country_code());
    if (expected == nil)
      EXPECT_EQ(code, nullptr);
    else
      EXPECT_STREQ(code.get(), [expected UTF8String]);
  }
}

TEST(FolderPath, IsTheUserDomainsFolder)
{
  @autoreleasepool {
    const NSSearchPathDirectory folders[] = {NSDocumentDirectory, NSLibraryDirectory,
                                             NSCachesDirectory,   NSApplicationSupportDirectory,
                                             NSDesktopDirectory,  NSAllLibrariesDirectory};
    for (NSSearchPathDirectory folder : folders) {
      NSArray *paths = NSSearchPathForDirectoriesInDomains(folder, NSUserDomainMask, YES);
      ASSERT_GT([paths count], 0u) << folder;
      Owned path(brevane_GetFolderPath(static_cast<int32_t>(folder)));
      EXPECT_STREQ(path.get(), [[paths lastObject] UTF8String]) << folder;
    }
  }
}

TEST(FolderPath, FoldersWithoutAUserPathGiveNull)
{
  const int32_t folders[] = {0, -1, INT32_MIN, 99, 12345};
  for (int32_t folder : folders)
    EXPECT_EQ(Owned(brevane_GetFolderPath(folder)), nullptr) << folder;
}

// The function does nothing here; what managed code relies on is that its
// platform invocation finds it in the executable.
TEST(StartWwan, IsExportedUnderItsPlainName)
{
  void *symbol = dlsym(RTLD_DEFAULT, "brevane_start_wwan");
  ASSERT_NE(symbol, nullptr) << dlerror();
  EXPECT_EQ(symbol, reinterpret_cast<void *>(&brevane_start_wwan));
}

} // namespace
