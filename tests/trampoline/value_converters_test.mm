// The scalar and structure value converters and their lookups: every
// numeric kind and platform structure in both directions, nil, objects of
// the wrong kind, types without a converter, and smart enums through the
// managed callbacks and through conversion methods named by token.
#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>
#import <MapKit/MapKit.h>
#import <QuartzCore/QuartzCore.h>
#import <SceneKit/SceneKit.h>
#import <UIKit/UIKit.h>

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/reflection.h>

#include "exceptions.h"
#include "gchandle.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "trampoline-fixture.h"
#include "trampolines-return.h"
#include "value-converters.h"

using namespace trampolinetest;

namespace {

class ValueConverters : public TrampolineTest {};

MonoClass *class_in(const char *space, const char *name)
{
  return mono_class_from_name(mono_class_get_image(test_class("Receiver")), space, name);
}

template <typename T> std::vector<uint8_t> bytes_of(const T &value)
{
  const auto *p = reinterpret_cast<const uint8_t *>(&value);
  return std::vector<uint8_t>(p, p + sizeof value);
}

// The Message of the managed exception behind `handle`, which is freed.
std::string message_of(GCHandle handle)
{
  MonoObject *thrown = target(handle);
  MonoProperty *property = mono_class_get_property_from_name(mono_get_exception_class(), "Message");
  MonoObject *error = nullptr;
  MonoObject *message = mono_property_get_value(property, thrown, nullptr, &error);
  std::string text = std::string(mono_class_get_name(mono_object_get_class(thrown))) + ": " + string_of(message);
  mono_gchandle_free(handle);
  return text;
}

std::string bindas_error(const char *from, const char *to, MonoMethod *method)
{
  char *name = mono_method_full_name(method, true);
  std::string text = std::string("Exception: Internal error: can't convert from '") + from + "' to '" + to + "' in " +
                     name + ". Please file a bug report with a test case (https://bugs.brevane.example/new).";
  mono_free(name);
  return text;
}

struct Row {
  const char *name;
  MonoClass *klass;
  id native;                    // made by the factory the converter uses
  std::vector<uint8_t> managed; // the managed value's bytes
};

// Native to managed gives the bytes; managed to native gives an object equal
// to the reference and of the same kind.
void expect_round_trip(const Row &row, bool numbers)
{
  SCOPED_TRACE(row.name);
  ASSERT_NE(row.klass, nullptr);
  MonoMethod *method = test_method("Bound", 1);
  GCHandle exception = 0;
  ASSERT_EQ(static_cast<size_t>(mono_class_value_size(row.klass, nullptr)), row.managed.size());
  NativeToManagedFunc to_managed = numbers ? brevane_get_nsnumber_to_managed_func(row.klass, method, &exception)
                                           : brevane_get_nsvalue_to_managed_func(row.klass, method, &exception);
  ManagedToNativeFunc to_native = numbers ? brevane_get_managed_to_nsnumber_func(row.klass, method, &exception)
                                          : brevane_get_managed_to_nsvalue_func(row.klass, method, &exception);
  ASSERT_EQ(exception, 0u);
  ASSERT_NE(to_managed, nullptr);
  ASSERT_NE(to_native, nullptr);

  void *buffer = to_managed(row.native, nullptr, row.klass, BrevaneNoToken, &exception);
  EXPECT_EQ(exception, 0u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + row.managed.size()),
            row.managed);
  brevane_free(buffer);

  std::vector<uint8_t> copy = row.managed;
  MonoObject *boxed = mono_value_box(mono_domain_get(), row.klass, copy.data());
  id back = to_native(boxed, BrevaneNoToken, &exception);
  EXPECT_EQ(exception, 0u);
  EXPECT_TRUE([back isEqual:row.native]) << [[back description] UTF8String];
  EXPECT_STREQ([back objCType], [row.native objCType]);
  EXPECT_TRUE([back isKindOfClass:numbers ? [NSNumber class] : [NSValue class]]);
}

TEST_F(ValueConverters, EveryNumericKindRoundTrips)
{
  const int64_t nint_value = -(1LL << 40);
  const uint64_t nuint_value = 1ULL << 63;
  const double nfloat_value = 0.125;
  const Row rows[] = {
      {"bool", mono_get_boolean_class(), [NSNumber numberWithBool : YES], { 1 }},
      {"sbyte", mono_get_sbyte_class(), [NSNumber numberWithChar:-5], bytes_of<int8_t>(-5)},
      {"byte", mono_get_byte_class(), [NSNumber numberWithUnsignedChar:250], bytes_of<uint8_t>(250)},
      {"short", mono_get_int16_class(), [NSNumber numberWithShort:-30000], bytes_of<int16_t>(-30000)},
      {"ushort", mono_get_uint16_class(), [NSNumber numberWithUnsignedShort:60000], bytes_of<uint16_t>(60000)},
      {"int", mono_get_int32_class(), [NSNumber numberWithInt:-2000000000], bytes_of<int32_t>(-2000000000)},
      {"uint", mono_get_uint32_class(), [NSNumber numberWithUnsignedInt:4000000000u], bytes_of<uint32_t>(4000000000u)},
      {"long", mono_get_int64_class(), [NSNumber numberWithLongLong:-9000000000000000000LL],
       bytes_of<int64_t>(-9000000000000000000LL)},
      {"ulong", mono_get_uint64_class(), [NSNumber numberWithUnsignedLongLong:18000000000000000000ULL],
       bytes_of<uint64_t>(18000000000000000000ULL)},
      {"float", mono_get_single_class(), [NSNumber numberWithFloat:1.5f], bytes_of(1.5f)},
      {"double", mono_get_double_class(), [NSNumber numberWithDouble:-2.25], bytes_of(-2.25)},
      {"nint", class_in("System", "nint"), [NSNumber numberWithInteger:nint_value], bytes_of(nint_value)},
      {"nuint", class_in("System", "nuint"), [NSNumber numberWithUnsignedInteger:nuint_value], bytes_of(nuint_value)},
      {"nfloat", class_in("System", "nfloat"), [NSNumber numberWithDouble:nfloat_value], bytes_of(nfloat_value)},
      // Enums convert as their underlying type.
      {"enum over int", test_class("Level"), [NSNumber numberWithInt:70000], bytes_of<int32_t>(70000)},
      {"enum over byte", test_class("Small"), [NSNumber numberWithUnsignedChar:255], bytes_of<uint8_t>(255)},
  };
  for (const Row &row : rows)
    expect_round_trip(row, true);
}

TEST_F(ValueConverters, EveryPlatformStructureRoundTripsThroughNSValue)
{
  CGRect rect = {{1, 2}, {3, 4}};
  CGAffineTransform transform = {1, 2, 3, 4, 5, 6};
  CATransform3D transform3d;
  SCNMatrix4 matrix;
  for (int i = 0; i < 16; i++) {
    (&transform3d.m11)[i] = i + 0.5;
    (&matrix.m11)[i] = static_cast<float>(i) - 0.25f;
  }
  CMTime time = {600, 30, 1, 2};
  CMTimeRange range = {time, {1200, 60, 1, 0}};
  CMTimeMapping mapping = {range, {{5, 10, 1, 0}, {7, 10, 1, 0}}};
  const Row rows[] = {
      {"NSRange", class_in("Foundation", "NSRange"), [NSValue valueWithRange:NSMakeRange(3, 9)],
       bytes_of(NSMakeRange(3, 9))},
      {"CGAffineTransform", class_in("CoreGraphics", "CGAffineTransform"),
       [NSValue valueWithCGAffineTransform:transform], bytes_of(transform)},
      {"CGPoint", class_in("CoreGraphics", "CGPoint"), [NSValue valueWithCGPoint:{1.5, -2}],
       bytes_of(CGPoint{1.5, -2})},
      {"CGRect", class_in("CoreGraphics", "CGRect"), [NSValue valueWithCGRect:rect], bytes_of(rect)},
      {"CGSize", class_in("CoreGraphics", "CGSize"), [NSValue valueWithCGSize:{640, 480}], bytes_of(CGSize{640, 480})},
      {"CGVector", class_in("CoreGraphics", "CGVector"), [NSValue valueWithCGVector:{0.5, 0.25}],
       bytes_of(CGVector{0.5, 0.25})},
      {"NSDirectionalEdgeInsets", class_in("UIKit", "NSDirectionalEdgeInsets"),
       [NSValue valueWithDirectionalEdgeInsets:{1, 2, 3, 4}], bytes_of(NSDirectionalEdgeInsets{1, 2, 3, 4})},
      {"CATransform3D", class_in("CoreAnimation", "CATransform3D"), [NSValue valueWithCATransform3D:transform3d],
       bytes_of(transform3d)},
      {"CLLocationCoordinate2D", class_in("CoreLocation", "CLLocationCoordinate2D"),
       [NSValue valueWithMKCoordinate:{48.85, 2.35}], bytes_of(CLLocationCoordinate2D{48.85, 2.35})},
      {"CMTime", class_in("CoreMedia", "CMTime"), [NSValue valueWithCMTime:time], bytes_of(time)},
      {"CMTimeMapping", class_in("CoreMedia", "CMTimeMapping"), [NSValue valueWithCMTimeMapping:mapping],
       bytes_of(mapping)},
      {"CMTimeRange", class_in("CoreMedia", "CMTimeRange"), [NSValue valueWithCMTimeRange:range], bytes_of(range)},
      {"MKCoordinateSpan", class_in("MapKit", "MKCoordinateSpan"), [NSValue valueWithMKCoordinateSpan:{0.1, 0.2}],
       bytes_of(MKCoordinateSpan{0.1, 0.2})},
      {"SCNMatrix4", class_in("SceneKit", "SCNMatrix4"), [NSValue valueWithSCNMatrix4:matrix], bytes_of(matrix)},
      {"SCNVector3", class_in("SceneKit", "SCNVector3"), [NSValue valueWithSCNVector3:{1, 2, 3}],
       bytes_of(SCNVector3{1, 2, 3})},
      {"SCNVector4", class_in("SceneKit", "SCNVector4"), [NSValue valueWithSCNVector4:{1, 2, 3, 4}],
       bytes_of(SCNVector4{1, 2, 3, 4})},
      {"UIEdgeInsets", class_in("UIKit", "UIEdgeInsets"), [NSValue valueWithUIEdgeInsets:{5, 6, 7, 8}],
       bytes_of(UIEdgeInsets{5, 6, 7, 8})},
      {"UIOffset", class_in("UIKit", "UIOffset"), [NSValue valueWithUIOffset:{9, 10}], bytes_of(UIOffset{9, 10})},
  };
  EXPECT_EQ(rows[14].managed.size(), 12u); // SCNVector3 is three floats
  for (const Row &row : rows)
    expect_round_trip(row, false);
}

TEST_F(ValueConverters, NilGivesZeroInANewBufferOrTheCallersBuffer)
{
  struct Case {
    const char *name;
    NativeToManagedFunc convert;
    MonoClass *klass;
    size_t size;
  };
  const Case cases[] = {
      {"int", brevane_nsnumber_to_int, mono_get_int32_class(), 4},
      {"double", brevane_nsnumber_to_double, mono_get_double_class(), 8},
      {"CGPoint", brevane_nsvalue_to_cgpoint, class_in("CoreGraphics", "CGPoint"), 16},
      {"CGRect", brevane_nsvalue_to_cgrect, class_in("CoreGraphics", "CGRect"), 32},
      {"CATransform3D", brevane_nsvalue_to_catransform3d, class_in("CoreAnimation", "CATransform3D"), 128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GCHandle exception = 0;
    std::vector<uint8_t> zero(c.size, 0);
    auto *fresh = static_cast<uint8_t *>(c.convert(nil, nullptr, c.klass, BrevaneNoToken, &exception));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(fresh, fresh + c.size), zero);
    brevane_free(fresh);

    std::vector<uint8_t> mine(c.size, 0xAA);
    EXPECT_EQ(c.convert(nil, mine.data(), c.klass, BrevaneNoToken, &exception), mine.data());
    EXPECT_EQ(mine, zero);
    EXPECT_EQ(exception, 0u);
  }
}

TEST_F(ValueConverters, AnObjectOfTheWrongKindIsReportedAndTheBufferKept)
{
  NSObject *object = [[[NSObject alloc] init] autorelease];
  NSValue *rect = [NSValue valueWithCGRect:{{1, 2}, {3, 4}}];
  struct Case {
    const char *name;
    NativeToManagedFunc convert;
    MonoClass *klass;
    id value;
    std::string expected;
  };
  const Case cases[] = {
      {"object for int", brevane_nsnumber_to_int, mono_get_int32_class(), object,
       "Exception: Can't convert an object of class 'NSObject' to 'System.Int32': it does not respond to 'intValue'."},
      {"object for CGPoint", brevane_nsvalue_to_cgpoint, class_in("CoreGraphics", "CGPoint"), object,
       "Exception: Can't convert an object of class 'NSObject' to 'CoreGraphics.CGPoint': it is not an NSValue."},
      {"CGRect for CGPoint", brevane_nsvalue_to_cgpoint, class_in("CoreGraphics", "CGPoint"), rect,
       std::string("Exception: Can't convert an NSValue of type '") + [rect objCType] + "' to 'CoreGraphics.CGPoint'."},
      {"NSNumber for CGRect", brevane_nsvalue_to_cgrect, class_in("CoreGraphics", "CGRect"), @7,
       "Exception: Can't convert an NSValue of type 'i' to 'CoreGraphics.CGRect'."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool given : {false, true}) {
      GCHandle exception = 0;
      uint8_t mine[32];
      memset(mine, 0xAA, sizeof mine);
      void *buffer = given ? mine : nullptr;
      EXPECT_EQ(c.convert(c.value, buffer, c.klass, BrevaneNoToken, &exception), buffer);
      ASSERT_NE(exception, 0u);
      EXPECT_EQ(message_of(exception), c.expected);
      EXPECT_EQ(mine[0], 0xAA);
    }
  }
}

TEST_F(ValueConverters, TypesWithoutAConverterFailWithTheBindAsError)
{
  MonoMethod *method = test_method("Bound", 1);
  struct Case {
    const char *name;
    MonoClass *klass;
    bool numbers;
    std::string expected;
  };
  const Case cases[] = {
      {"char", mono_get_char_class(), true, bindas_error("System.Char", "Foundation.NSNumber", method)},
      {"string", mono_get_string_class(), true, bindas_error("System.String", "Foundation.NSNumber", method)},
      {"structure", class_in("CoreGraphics", "CGPoint"), true,
       bindas_error("CoreGraphics.CGPoint", "Foundation.NSNumber", method)},
      {"decimal", mono_class_from_name(mono_get_corlib(), "System", "Decimal"), false,
       bindas_error("System.Decimal", "Foundation.NSValue", method)},
      // Enums are not looked through for structures.
      {"enum", test_class("Level"), false, bindas_error("TrampolineTestTypes.Level", "Foundation.NSValue", method)},
      {"number", mono_get_int32_class(), false, bindas_error("System.Int32", "Foundation.NSValue", method)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (bool to_managed : {true, false}) {
      GCHandle exception = 0;
      void *converter = c.numbers ? brevane_get_nsnumber_converter(c.klass, method, to_managed, &exception)
                                  : brevane_get_nsvalue_converter(c.klass, method, to_managed, &exception);
      EXPECT_EQ(converter, nullptr);
      ASSERT_NE(exception, 0u);
      EXPECT_EQ(message_of(exception), c.expected);
    }
  }
  // The global conversion entries report the same and give nil.
  GCHandle exception = 0;
  uint16_t letter = 'x';
  MonoObject *boxed = mono_value_box(mono_domain_get(), mono_get_char_class(), &letter);
  EXPECT_EQ(brevane_convert_managed_to_nsnumber(boxed, mono_get_char_class(), method, BrevaneNoToken, &exception), nil);
  EXPECT_EQ(message_of(exception), bindas_error("System.Char", "Foundation.NSNumber", method));
  exception = 0;
  double d = 2.5;
  boxed = mono_value_box(mono_domain_get(), mono_get_double_class(), &d);
  EXPECT_EQ([brevane_convert_managed_to_nsnumber(boxed, mono_get_double_class(), method, BrevaneNoToken, &exception)
                doubleValue],
            2.5);
  EXPECT_EQ(exception, 0u);
}

MonoObject *boxed_mood(int32_t value)
{
  return mono_value_box(mono_domain_get(), test_class("Mood"), &value);
}

TEST_F(ValueConverters, SmartEnumsConvertThroughTheirFieldStrings)
{
  MonoClass *mood = test_class("Mood");
  for (auto [value, text] : {std::pair<int32_t, const char *>{0, "BVMoodCalm"}, {5, "BVMoodLoud"}}) {
    SCOPED_TRACE(text);
    GCHandle exception = 0;
    id native = brevane_smart_enum_to_nsstring(boxed_mood(value), BrevaneNoToken, &exception);
    ASSERT_EQ(exception, 0u);
    EXPECT_STREQ([native UTF8String], text);
    // The same string each time, kept alive by the runtime.
    EXPECT_EQ(brevane_smart_enum_to_nsstring(boxed_mood(value), BrevaneNoToken, &exception), native);

    auto *fresh =
        static_cast<int32_t *>(brevane_nsstring_to_smart_enum(@(text), nullptr, mood, BrevaneNoToken, &exception));
    ASSERT_EQ(exception, 0u);
    EXPECT_EQ(*fresh, value);
    brevane_free(fresh);
    int32_t mine[2] = {-1, -1};
    EXPECT_EQ(brevane_nsstring_to_smart_enum(@(text), mine, mood, BrevaneNoToken, &exception), mine);
    EXPECT_EQ(mine[0], value);
    EXPECT_EQ(mine[1], -1); // only the enum's four bytes
  }
}

TEST_F(ValueConverters, UnknownSmartEnumValuesAndStringsFail)
{
  MonoClass *mood = test_class("Mood");
  GCHandle exception = 0;
  EXPECT_EQ(brevane_smart_enum_to_nsstring(boxed_mood(9), BrevaneNoToken, &exception), nil);
  EXPECT_EQ(message_of(exception),
            "NotSupportedException: The value Unnamed of the enum TrampolineTestTypes.Mood has no native string.");
  exception = 0;
  EXPECT_EQ(brevane_smart_enum_to_nsstring(boxed_mood(42), BrevaneNoToken, &exception), nil);
  EXPECT_EQ(message_of(exception),
            "NotSupportedException: The value 42 of the enum TrampolineTestTypes.Mood has no native string.");
  exception = 0;
  int32_t mine = 77;
  EXPECT_EQ(brevane_nsstring_to_smart_enum(@"BVMoodSad", &mine, mood, BrevaneNoToken, &exception), &mine);
  EXPECT_EQ(mine, 77);
  EXPECT_EQ(message_of(exception),
            "NotSupportedException: The native string 'BVMoodSad' stands for no value of the enum "
            "TrampolineTestTypes.Mood.");
  exception = 0;
  EXPECT_EQ(brevane_nsstring_to_smart_enum(@"BVMoodCalm", nullptr, mono_get_int32_class(), BrevaneNoToken, &exception),
            nullptr);
  EXPECT_EQ(message_of(exception), "ArgumentException: The type System.Int32 is not an enum.");
}

// Conversion methods named by token: the test's lookup maps tokens 3 and 5
// to the two methods of MoodConversions.
MonoObject *method_for_token(uint32_t token, GCHandle *exception)
{
  MonoClass *conversions = test_class("MoodConversions");
  MonoMethod *method = mono_class_get_method_from_name(conversions, token == 3 ? "ToNative" : "FromNative", 1);
  return reinterpret_cast<MonoObject *>(mono_method_get_object(mono_domain_get(), method, conversions));
}

TEST_F(ValueConverters, SmartEnumsConvertThroughMethodsNamedByToken)
{
  delegates.get_method_from_token = method_for_token;
  GCHandle exception = 0;
  id native = brevane_smart_enum_to_nsstring(boxed_mood(5), 3, &exception);
  ASSERT_EQ(exception, 0u);
  EXPECT_STREQ([native UTF8String], "token:Loud");

  int32_t mine = -1;
  EXPECT_EQ(brevane_nsstring_to_smart_enum(@"token:Loud", &mine, test_class("Mood"), 5, &exception), &mine);
  EXPECT_EQ(exception, 0u);
  EXPECT_EQ(mine, 5);
  auto *fresh =
      static_cast<int32_t *>(brevane_nsstring_to_smart_enum(@"other", nullptr, test_class("Mood"), 5, &exception));
  EXPECT_EQ(*fresh, 0);
  brevane_free(fresh);
}

} // namespace
