// Managed results turned into native values: strings, arrays, peers and
// native-object wrappers, with and without the retain bit, and the codes
// that are not objects.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>

#include "exceptions.h"
#include "gchandle.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "test-support.h"
#include "trampoline-fixture.h"
#include "trampolines-return.h"

using namespace trampolinetest;
using testsupport::literal;

namespace {

class ReturnValue : public TrampolineTest {};

MonoObject *managed_string(const char *text)
{
  return reinterpret_cast<MonoObject *>(mono_string_new(mono_domain_get(), text));
}

id marshal(const char *type, MonoObject *value, bool retain, GCHandle *exception, MethodDescription *desc = nullptr)
{
  return static_cast<id>(brevane_marshal_return_value(nullptr, type, value, retain, nullptr, desc, exception));
}

TEST_F(ReturnValue, AStringIsAnAutoreleasedOrOwnedNSString)
{
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    GCHandle exception = 0;
    id result;
    @autoreleasepool {
      result = marshal("@", managed_string("héllo"), retain, &exception);
      [result retain];
    }
    EXPECT_EQ(exception, 0u);
    EXPECT_STREQ([result UTF8String], "héllo");
    // Our own retain, plus the caller's when it takes ownership.
    EXPECT_EQ([result retainCount], retain ? 2u : 1u);
    [result release];
    if (retain)
      [result release];
  }
}

TEST_F(ReturnValue, APeerIsItsHandleRetainedAndAutoreleasedOrRetainedOnly)
{
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    NSObject *object = [[NSObject alloc] init];
    GCHandle exception = 0;
    MonoObject *peer =
        brevane_get_nsobject_with_type_for_ptr(object, false, mono_class_get_type(nsobject_class), &exception);
    uint32_t pin = mono_gchandle_new(peer, false);
    unsigned long before = [object retainCount];
    id result;
    @autoreleasepool {
      result = marshal("@", peer, retain, &exception);
      EXPECT_EQ([object retainCount], before + 1);
    }
    EXPECT_EQ(exception, 0u);
    EXPECT_EQ(result, object);
    EXPECT_EQ([object retainCount], retain ? before + 1 : before);
    if (retain)
      [object release];
    mono_gchandle_free(pin);
  }
}

TEST_F(ReturnValue, ArraysBecomeNSArrays)
{
  MonoDomain *domain = mono_domain_get();
  MonoArray *strings = mono_array_new(domain, mono_get_string_class(), 3);
  const char *texts[] = {"a", "b", "c"};
  for (int i = 0; i < 3; i++)
    mono_array_setref(strings, i, managed_string(texts[i]));
  GCHandle exception = 0;
  NSArray *result = marshal("@", reinterpret_cast<MonoObject *>(strings), false, &exception);
  EXPECT_EQ(exception, 0u);
  EXPECT_TRUE([result isEqual:(@[ @"a", @"b", @"c" ])]);

  NSObject *first = [[[NSObject alloc] init] autorelease];
  NSObject *second = [[[NSObject alloc] init] autorelease];
  MonoArray *peers = mono_array_new(domain, nsobject_class, 2);
  mono_array_setref(
      peers, 0, brevane_get_nsobject_with_type_for_ptr(first, false, mono_class_get_type(nsobject_class), &exception));
  mono_array_setref(
      peers, 1, brevane_get_nsobject_with_type_for_ptr(second, false, mono_class_get_type(nsobject_class), &exception));
  result = marshal("@", reinterpret_cast<MonoObject *>(peers), true, &exception);
  EXPECT_EQ(exception, 0u);
  ASSERT_EQ([result count], 2u);
  EXPECT_EQ([result objectAtIndex:0], first);
  EXPECT_EQ([result objectAtIndex:1], second);
  EXPECT_EQ([result retainCount], 1u);
  [result release];
}

TEST_F(ReturnValue, WrappersClassesSelectorsAndPlainValues)
{
  MonoMethod *for_class = mono_class_get_method_from_name(test_class("Token"), "ForClass", 1);
  void *handle = reinterpret_cast<void *>(0x1234);
  void *arguments[] = {&handle};
  MonoObject *thrown = nullptr;
  MonoObject *token = mono_runtime_invoke(for_class, nullptr, arguments, &thrown);
  GCHandle exception = 0;
  for (const char *type : {"@", "#", ":"})
    EXPECT_EQ(static_cast<void *>(marshal(type, token, false, &exception)), handle) << type;

  char *chars = static_cast<char *>(
      brevane_marshal_return_value(nullptr, "*", managed_string("text"), false, nullptr, nullptr, &exception));
  EXPECT_STREQ(chars, "text");
  mono_free(chars);

  intptr_t pointer = 0x5678;
  MonoObject *boxed_pointer = mono_value_box(mono_domain_get(), mono_get_intptr_class(), &pointer);
  EXPECT_EQ(brevane_marshal_return_value(mono_class_get_type(mono_get_intptr_class()), "^v", boxed_pointer, false,
                                         nullptr, nullptr, &exception),
            reinterpret_cast<void *>(pointer));
  int64_t number = -9;
  MonoObject *boxed_number = mono_value_box(mono_domain_get(), mono_get_int64_class(), &number);
  EXPECT_EQ(brevane_marshal_return_value(nullptr, "q", boxed_number, false, nullptr, nullptr, &exception),
            reinterpret_cast<void *>(number));
  EXPECT_EQ(exception, 0u);
}

TEST_F(ReturnValue, ABindAsResultGoesThroughTheConverters)
{
  MonoClass *nsnumber = mono_class_from_name(platform_image, "Foundation", "NSNumber");
  MethodDescription *desc = static_cast<MethodDescription *>(brevane_calloc(sizeof(MethodDescription) + 8));
  desc->bindas_count = 1;
  desc->bindas[0] = reflection_type(nsnumber);
  int32_t value = 3;
  GCHandle exception = 0;
  id result = marshal("@", mono_value_box(mono_domain_get(), mono_get_int32_class(), &value), false, &exception, desc);
  EXPECT_EQ(exception, 0u);
  EXPECT_TRUE([result isKindOfClass:[NSNumber class]]);
  EXPECT_EQ([result intValue], 3);

  // A managed type with no NSNumber form is the bind-as error.
  uint16_t letter = 'x';
  MonoMethod *method = test_method("Bound", 1);
  EXPECT_EQ(static_cast<id>(brevane_marshal_return_value(
                nullptr, "@", mono_value_box(mono_domain_get(), mono_get_char_class(), &letter), false, method, desc,
                &exception)),
            nil);
  brevane_free(desc);
  ASSERT_NE(exception, 0u);
  MonoObject *thrown = target(exception);
  MonoProperty *property = mono_class_get_property_from_name(mono_object_get_class(thrown), "Message");
  MonoObject *error = nullptr;
  auto *message = reinterpret_cast<MonoString *>(mono_property_get_value(property, thrown, nullptr, &error));
  char *name = mono_method_full_name(method, true);
  EXPECT_EQ(string_of(reinterpret_cast<MonoObject *>(message)),
            std::string("Internal error: can't convert from 'System.Char' to 'Foundation.NSNumber' in ") + name +
                ". Please file a bug report with a test case (https://bugs.brevane.example/new).");
  mono_free(name);
  mono_gchandle_free(exception);
}

TEST_F(ReturnValue, AnObjectOfAnotherTypeIsFatal)
{
  EXPECT_DEATH(
      {
        abort_without_crash_report();
        GCHandle exception = 0;
        marshal("@", mono_object_new(mono_domain_get(), mono_get_object_class()), false, &exception);
      },
      literal("Brevane.iOS: Don't know how to marshal a return value of type 'System.Object'. Please file a bug "
              "with a test case at https://bugs.brevane.example/new"));
}

} // namespace
