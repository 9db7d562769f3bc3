// Localized formatting with 0 to 9 arguments: each argument reaches its
// conversion, in order, and the result is Foundation's.
#import <Foundation/Foundation.h>

#include "nsstring-localization.h"

#include <gtest/gtest.h>

namespace {

// Calls the entry for `n` arguments with a[0..n-1].
NSString *format_n(int n, NSString *format, void *const *a)
{
  switch (n) {
  case 0:
    return brevane_localized_string_format(format);
  case 1:
    return brevane_localized_string_format_1(format, a[0]);
  case 2:
    return brevane_localized_string_format_2(format, a[0], a[1]);
  case 3:
    return brevane_localized_string_format_3(format, a[0], a[1], a[2]);
  case 4:
    return brevane_localized_string_format_4(format, a[0], a[1], a[2], a[3]);
  case 5:
    return brevane_localized_string_format_5(format, a[0], a[1], a[2], a[3], a[4]);
  case 6:
    return brevane_localized_string_format_6(format, a[0], a[1], a[2], a[3], a[4], a[5]);
  case 7:
    return brevane_localized_string_format_7(format, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
  case 8:
    return brevane_localized_string_format_8(format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  default:
    return brevane_localized_string_format_9(format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
  }
}

TEST(LocalizedStringFormat, EveryArityPassesItsArgumentsInOrder)
{
  @autoreleasepool {
    void *args[9];
    for (int i = 0; i < 9; i++)
      args[i] = [NSString stringWithFormat:@"a%d", i];
    for (int n = 0; n <= 9; n++) {
      NSMutableArray *conversions = [NSMutableArray arrayWithObject:@"100%%"];
      NSMutableString *expected = [NSMutableString stringWithString:@"100%"];
      for (int i = 0; i < n; i++) {
        [conversions addObject:@"%@"];
        [expected appendFormat:@" a%d", i];
      }
      NSString *format = [conversions componentsJoinedByString:@" "];
      NSString *result = format_n(n, format, args);
      EXPECT_STREQ([result UTF8String], [expected UTF8String]) << n << " arguments";
    }
  }
}

TEST(LocalizedStringFormat, MatchesFoundationForMixedConversions)
{
  @autoreleasepool {
    struct Case {
      NSString *format;
      void *a1, *a2;
    } cases[] = {
        {@"%@ %@", (void *)@"left", (void *)@"right"},
        {@"%ld items in %@", (void *)1234567L, (void *)@"box"},
        {@"%@: %lx", (void *)@"hex", (void *)0xbeefL},
        {@"%2$@ before %1$@", (void *)@"one", (void *)@"two"},
    };
    for (const Case &c : cases) {
      NSString *expected = [NSString localizedStringWithFormat:c.format, c.a1, c.a2];
      NSString *result = brevane_localized_string_format_2(c.format, c.a1, c.a2);
      EXPECT_STREQ([result UTF8String], [expected UTF8String]) << [c.format UTF8String];
    }
    EXPECT_STREQ([brevane_localized_string_format_2(@"%@ %@", (void *)@"left", (void *)@"right") UTF8String],
                 "left right");
  }
}

TEST(LocalizedStringFormat, NilFormatGivesNil)
{
  @autoreleasepool {
    EXPECT_EQ(brevane_localized_string_format(nil), nil);
    EXPECT_EQ(brevane_localized_string_format_1(nil, (void *)@"x"), nil);
    EXPECT_EQ(brevane_localized_string_format_9(nil, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr),
              nil);
  }
}

} // namespace
