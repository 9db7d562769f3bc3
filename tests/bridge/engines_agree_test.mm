// The two native-to-managed engines agree: every message of the table goes
// to the binding's generated MarshalProbe (the registrar's trampolines) and
// to its run-time-registered twin (the dynamic engine) with the same
// arguments, twice (the second time from what each keeps), and must give
// the same result, the same write-backs and the same error: instance and
// class methods, constructors, and every kind of argument and result.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include "bridge-runtime.h"
#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "registrar-generated.h"

namespace {

MonoClass *make_class()
{
  static MonoClass *klass = [] {
    const char *mode = getenv("ENGINES_AGREE_SUSPEND");
    brevane_create_classes_Brevane_iOS();
    bridgesupport::start_runtime(BRIDGE_MANAGED_DIR, mode != nullptr ? mode : "preemptive");
    return bridgesupport::registered_class(ENGINE_TWIN_TYPES, "EngineTwinTypes", "Make");
  }();
  return klass;
}

// Runs a static method of EngineTwinTypes.Make without parameters.
MonoObject *run_make(const char *name)
{
  MonoMethod *method = mono_class_get_method_from_name(make_class(), name, 0);
  MonoObject *thrown = nullptr;
  MonoObject *result = mono_runtime_invoke(method, nullptr, nullptr, &thrown);
  return thrown != nullptr ? nullptr : result;
}

id new_object(const char *name)
{
  MonoObject *handle = run_make(name);
  return handle == nullptr ? nil : *static_cast<id *>(mono_object_unbox(handle));
}

// Calls counted by the probe `target` is one of.
int calls_of(id target)
{
  const char *name =
      strcmp(class_getName(object_getClass(target)), "EngineTwinProbe") == 0 ? "TwinCalls" : "GeneratedCalls";
  MonoObject *calls = run_make(name);
  return calls == nullptr ? -1 : *static_cast<int32_t *>(mono_object_unbox(calls));
}

// Whether a native object has a managed peer that holds its reference.
std::string pairing_of(id object)
{
  MonoObject *peer = mono_gchandle_get_target(brevane_get_gchandle(object));
  bool paired = peer != nullptr && brevane_get_nsobject_handle(peer) == object;
  return std::string(paired ? "paired" : "unpaired") + (brevane_has_managed_ref(object) ? ",owning" : ",not owning");
}

struct Point {
  double x, y;
};
struct Extent {
  Point origin;
  double width, height;
};

template <typename R, typename... A> R send(id target, const char *selector, A... args)
{
  return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(target, sel_registerName(selector), args...);
}

std::string text_of(id object, id self)
{
  if (object == nil)
    return "nil";
  if (object == self)
    return "self";
  return [[object description] UTF8String];
}

std::string number(double value)
{
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

struct Row {
  const char *name;
  std::function<std::string(id)> send; // the result, as text
  std::string expected;
};

std::vector<Row> rows()
{
  static NSObject *plain = [[NSObject alloc] init];
  static std::string description = [[plain description] UTF8String];
  return {
      {"scalars",
       [](id t) { return std::to_string(send<int64_t>(t, "addInt:toLong:", int32_t{-5}, int64_t{1} << 40)); },
       std::to_string((int64_t{1} << 40) - 5)},
      {"floating", [](id t) { return number(send<double>(t, "scale:by:", 2.5, 3.0f)); }, "7.5"},
      {"bool", [](id t) { return std::to_string(static_cast<int>(send<BOOL>(t, "negate:", BOOL{NO}))); }, "1"},
      {"string", [](id t) { return text_of(send<id>(t, "shout:", @"caf\u00e9"), t); }, "CAF\u00c9!"},
      {"nil string", [](id t) { return text_of(send<id>(t, "shout:", static_cast<id>(nil)), t); }, "nil"},
      {"object array",
       [](id t) {
         return std::to_string(send<int32_t>(t, "countObjects:", @[ plain, plain, plain ]));
       },
       "3"},
      {"nil array", [](id t) { return std::to_string(send<int32_t>(t, "countObjects:", static_cast<id>(nil))); }, "-1"},
      {"string array",
       [](id t) {
         return text_of(send<id>(t, "joinStrings:", @[ @"a", @"b" ]), t);
       },
       "a+b"},
      {"object in and out", [](id t) { return text_of(send<id>(t, "echo:", plain), t); }, description},
      {"nil object", [](id t) { return text_of(send<id>(t, "echo:", static_cast<id>(nil)), t); }, "nil"},
      {"by-reference object",
       [](id t) {
         id value = plain;
         send<void>(t, "swap:", &value);
         std::string first = text_of(value, t);
         send<void>(t, "swap:", &value);
         return first + "," + text_of(value, t);
       },
       "self,nil"},
      {"out object",
       [](id t) {
         id value = plain;
         BOOL done = send<BOOL>(t, "produce:", &value);
         return std::to_string(static_cast<int>(done)) + "," + text_of(value, t);
       },
       "1,self"},
      {"by-reference value",
       [](id t) {
         int32_t value = 41;
         send<void>(t, "increment:", &value);
         return std::to_string(value);
       },
       "42"},
      {"selector", [](id t) { return text_of(send<id>(t, "nameOfSelector:", sel_registerName("add:")), t); }, "add:"},
      {"class", [](id t) { return text_of(send<id>(t, "nameOfClass:", [NSString class]), t); }, "NSString"},
      {"block",
       [](id t) {
         int (^twice)(int) = ^(int v) {
           return 2 * v;
         };
         return std::to_string(send<int32_t>(t, "apply:to:", static_cast<id>(twice), int32_t{21}));
       },
       "42"},
      {"structure in registers",
       [](id t) {
         Point p = send<Point>(t, "offset:by:", Point{1, 2}, 0.5);
         return number(p.x) + "," + number(p.y);
       },
       "1.5,2.5"},
      {"structure in memory",
       [](id t) {
         Extent e = reinterpret_cast<Extent (*)(id, SEL, Extent)>(objc_msgSend_stret)(t, sel_registerName("grow:"),
                                                                                      Extent{{1, 2}, 3, 4});
         return number(e.origin.x) + "," + number(e.origin.y) + "," + number(e.width) + "," + number(e.height);
       },
       "1,2,6,8"},
      {"bind-as", [](id t) { return text_of(send<id>(t, "successorOf:", @41), t); }, "42"},
      {"INativeObject array",
       [](id t) {
         return text_of(send<id>(t, "describeCopyables:", @[ @"a", plain, [NSDate date] ]), t);
       },
       "NSCopyingWrapper+NSCopyingWrapper+NSCopyingWrapper"},
      {"nil INativeObject array",
       [](id t) { return text_of(send<id>(t, "describeCopyables:", static_cast<id>(nil)), t); }, "nil"},
      {"protocol object", [](id t) { return text_of(send<id>(t, "copyingDescription:", plain), t); },
       "NSCopyingWrapper"},
      {"transient object",
       [](id t) {
         NSObject *fresh = [[[NSObject alloc] init] autorelease];
         std::string text = text_of(send<id>(t, "describeTransient:", fresh), t);
         GCHandle exception = 0;
         return text + "," + (brevane_has_nsobject(fresh, &exception) ? "kept" : "disposed");
       },
       "NSObject,disposed"},
      {"nil protocol object", [](id t) { return text_of(send<id>(t, "copyingDescription:", static_cast<id>(nil)), t); },
       "null"},
      {"nil selector", [](id t) { return text_of(send<id>(t, "nameOfSelector:", static_cast<SEL>(nullptr)), t); },
       "nil"},
      {"nil class", [](id t) { return text_of(send<id>(t, "nameOfClass:", static_cast<Class>(nil)), t); }, "nil"},
      {"nil block", [](id t) { return std::to_string(send<int32_t>(t, "apply:to:", static_cast<id>(nil), 1)); }, "-1"},
      {"class result", [](id t) { return text_of(send<id>(t, "stringClass"), t); }, "NSString"},
      {"object result",
       [](id t) {
         id result = send<id>(t, "makeString");
         return std::to_string([result retainCount]) + "," + std::to_string([result isKindOfClass:[NSString class]]);
       },
       "2,1"}, // the peer's reference and the pool's
      {"retained object result",
       [](id t) {
         id result = send<id>(t, "newString");
         std::string text = std::to_string([result retainCount]);
         [result release];
         return text;
       },
       "2"}, // the peer's reference and the caller's
      {"block result",
       [](id t) {
         int (^add)(int) = send<int (^)(int)>(t, "adder:", int32_t{5});
         return add == nil ? std::string("nil") : std::to_string(add(10));
       },
       "15"},
      {"static method",
       [](id t) {
         Class cls = object_getClass(t);
         send<void>(cls, "setShared:", int32_t{7});
         int32_t first = send<int32_t>(cls, "shared");
         send<void>(cls, "setShared:", int32_t{0});
         return std::to_string(first) + "," + std::to_string(send<int32_t>(cls, "shared"));
       },
       "7,0"},
      {"constructor",
       [](id t) {
         id made = [[object_getClass(t) alloc] init];
         std::string text = std::string(made == nil ? "nil" : "made") + "," + pairing_of(made);
         [made release];
         return text;
       },
       "made,paired,owning"},
  };
}

class EnginesAgreeTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_NE(make_class(), nullptr);
    pool_ = [[NSAutoreleasePool alloc] init];
  }
  void TearDown() override { [pool_ drain]; }

private:
  NSAutoreleasePool *pool_ = nil;
};

TEST_F(EnginesAgreeTest, EveryCaseGivesTheSameResultThroughBothEngines)
{
  id generated = new_object("NewGenerated");
  id dynamic = new_object("NewTwin");
  ASSERT_NE(generated, nil);
  ASSERT_NE(dynamic, nil);
  ASSERT_NE(object_getClass(generated), object_getClass(dynamic));
  for (const Row &row : rows()) {
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(std::string(row.name) + " round " + std::to_string(round));
      @autoreleasepool {
        std::string through_generated = row.send(generated);
        std::string through_dynamic = row.send(dynamic);
        EXPECT_EQ(through_generated, through_dynamic);
        EXPECT_EQ(through_dynamic, row.expected);
      }
    }
  }
}

// The error of a managed exception, where the native caller can catch the
// NSException it becomes (the cooperative collector's mode), and what the
// row reads afterwards.
struct ErrorRow {
  const char *name;
  std::function<void(id, std::string *)> send; // may append what it reads after the error
  const char *message;                         // a part of the error
  std::string after;
};

std::string error_of(const ErrorRow &row, id target)
{
  std::string after;
  std::string error = "(no exception)";
  @try {
    row.send(target, &after);
  } @catch (NSException *exception) {
    error = std::string([[exception name] UTF8String]) + ": " + [[exception reason] UTF8String];
  }
  return error + " | " + after;
}

std::vector<ErrorRow> error_rows()
{
  return {
      {"managed exception", [](id t, std::string *) { send<id>(t, "fail:", @"twin failure"); }, "twin failure", ""},
      {"array element of the wrong type",
       [](id t, std::string *after) {
         int before = calls_of(t);
         @try {
           send<int32_t>(t, "countStringObjects:", @[ @"x", [NSNull null] ]);
         } @finally {
           *after = calls_of(t) == before ? "did not run" : "ran";
         }
       },
       "Element 1 of the NSArray parameter #1 is a NSNull, not a Foundation.NSString.", "did not run"},
      {"by-reference object of a method that raises",
       [](id t, std::string *after) {
         id kept = [[[NSObject alloc] init] autorelease];
         id value = kept;
         @try {
           send<void>(t, "swapThenFail:", &value);
         } @finally {
           *after = value == kept ? "kept" : "written";
         }
       },
       "after the swap", "kept"},
      {"constructor that raises",
       [](id t, std::string *after) {
         run_make("FailNextConstructions");
         id made = [object_getClass(t) alloc];
         @try {
           [made init];
         } @finally {
           *after = pairing_of(made);
         }
       },
       "construction failed", "paired,owning"},
  };
}

TEST_F(EnginesAgreeTest, EveryErrorIsTheSameThroughBothEngines)
{
  BRIDGE_SKIP_UNLESS_NATIVE_CATCH();
  bridgesupport::NativeCatchMode mode;
  id generated = new_object("NewGenerated");
  id dynamic = new_object("NewTwin");
  for (const ErrorRow &row : error_rows()) {
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(std::string(row.name) + " round " + std::to_string(round));
      @autoreleasepool {
        std::string through_generated = error_of(row, generated);
        std::string through_dynamic = error_of(row, dynamic);
        EXPECT_EQ(through_generated, through_dynamic);
        EXPECT_NE(through_dynamic.find(row.message), std::string::npos) << through_dynamic;
        EXPECT_EQ(through_dynamic.substr(through_dynamic.rfind(" | ") + 3), row.after);
      }
    }
  }
}

} // namespace
