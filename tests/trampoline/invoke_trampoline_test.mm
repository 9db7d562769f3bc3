// The dynamic trampoline engine driven directly: arguments of every kind,
// results, out and by-reference write-back, the constructor paths, and the
// clean-up after failures.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <string>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>

#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "test-support.h"
#include "trampoline-fixture.h"

using namespace trampolinetest;
using testsupport::literal;

namespace {

class Arguments : public TrampolineTest {};
class WriteBack : public TrampolineTest {};
class Constructor : public TrampolineTest {};
class CleanUp : public TrampolineTest {};
class Lookups : public TrampolineTest {};

// Receiver and lookup for an instance method of Receiver.
struct Instance {
  id native;
  MonoObject *peer;
};
Instance instance(const char *method, int parameters, int32_t flags = 0)
{
  static id native = new_receiver();
  static uint32_t pin = mono_gchandle_new(peer_of(native), false);
  slots.lookup.method = test_method(method, parameters);
  slots.lookup.flags = flags;
  slots.lookup.this_object = target(pin);
  return {native, target(pin)};
}

// Runs `body` and returns the text of the NSException the call's managed
// exception became ("" when none).
template <typename Body> std::string thrown_text(Body body)
{
  @try {
    body();
  } @catch (NSException *exception) {
    return ns_exception_text(exception);
  }
  return "";
}

TEST_F(Arguments, ScalarsAndDoublesReachTheMethodAndTheResultTheMarshaller)
{
  Instance r = instance("Sum", 4);
  call(TrampolineKindNormal, r.native, "sumA:b:c:d:",
       {Arg::of<int32_t>(-5), Arg::of<int64_t>(1LL << 40), Arg::of<uint8_t>(200), Arg::of<int16_t>(-300)});
  EXPECT_EQ(args.starts, 1);
  EXPECT_EQ(args.ends, 1);
  EXPECT_EQ(args.types, (std::vector<std::string>{"i", "q", "C", "s"}));
  EXPECT_EQ(args.sizes, (std::vector<size_t>{4, 8, 1, 2}));
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].type, "q");
  EXPECT_EQ(returned[0].size, 8u);
  EXPECT_EQ(unbox<int64_t>(target(returned[0].value_handle)), -5 + (1LL << 40) + 200 - 300);
  EXPECT_EQ(returned[0].method, slots.lookup.method);
  EXPECT_EQ(slots.method_and_object_calls, 1);
  EXPECT_EQ(slots.last_class, receiver_class());

  r = instance("Mix", 3);
  call(TrampolineKindNormal, r.native, "mixA:b:c:", {Arg::of(2.5), Arg::of(4.0f), Arg::of<int32_t>(-1)});
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(returned[1].type, "d");
  EXPECT_EQ(unbox<double>(target(returned[1].value_handle)), 9.0);
}

TEST_F(Arguments, AVoidMethodWithoutParametersRunsWithoutAResult)
{
  Instance r = instance("Nothing", 0);
  int before = static_int("NothingCalls");
  call(TrampolineKindNormal, r.native, "nothing", {});
  EXPECT_EQ(static_int("NothingCalls"), before + 1);
  EXPECT_TRUE(returned.empty());
  EXPECT_EQ(args.starts, 1);
  EXPECT_EQ(args.ends, 1);
}

TEST_F(Arguments, StringsAndCharacterStrings)
{
  struct Row {
    const char *selector;
    Arg arg;
    const char *expected;
    const char *read_type;
  };
  const Row rows[] = {
      {"echo:", Arg::of(@"hi"), "<hi>", "@"},
      {"echo:", Arg::of<id>(nil), "null", "@"},
      {"echoChars:", Arg::of("chars"), "<chars>", "*"},
      {"echoChars:", Arg::of<const char *>(nullptr), "null", "*"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.expected);
    Instance r = instance("Echo", 1);
    returned.clear();
    call(TrampolineKindNormal, r.native, row.selector, {row.arg});
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(string_of(target(returned[0].value_handle)), row.expected);
    EXPECT_EQ(args.types, std::vector<std::string>{row.read_type});
  }
}

TEST_F(Arguments, ObjectsBecomePeersNilBecomesNullAndCopySemanticCopies)
{
  NSObject *object = [[[NSObject alloc] init] autorelease];
  Instance r = instance("Identity", 1);
  call(TrampolineKindNormal, r.native, "identity:", {Arg::of(object)});
  ASSERT_EQ(returned.size(), 1u);
  MonoObject *peer = target(returned[0].value_handle);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(brevane_get_nsobject_handle(peer), object);

  returned.clear();
  call(TrampolineKindNormal, r.native, "identity:", {Arg::of<id>(nil)});
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].raw, nullptr);

  NSMutableString *original = [NSMutableString stringWithString:@"copied"];
  r = instance("Identity", 1, MethodDescriptionFlagsArgumentSemanticCopy);
  returned.clear();
  call(TrampolineKindNormal, r.native, "identity:", {Arg::of(original)});
  ASSERT_EQ(returned.size(), 1u);
  id wrapped = brevane_get_nsobject_handle(target(returned[0].value_handle));
  EXPECT_NE(wrapped, original);
  EXPECT_TRUE([wrapped isEqual:original]);
}

TEST_F(Arguments, AnObjectForAnIntPtrParameterIsTheRawPointer)
{
  NSObject *object = [[[NSObject alloc] init] autorelease];
  Instance r = instance("Pointer", 1);
  call(TrampolineKindNormal, r.native, "pointer:", {Arg::of(object)});
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(unbox<int64_t>(target(returned[0].value_handle)), reinterpret_cast<int64_t>(object));
}

TEST_F(Arguments, ArraysOfStringsAndOfObjects)
{
  Instance r = instance("Join", 1);
  call(TrampolineKindNormal, r.native, "join:", { Arg::of(@[ @"a", @"b", @"c" ]) });
  call(TrampolineKindNormal, r.native, "join:", { Arg::of(@[]) });
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(string_of(target(returned[0].value_handle)), "3:a,b,c");
  EXPECT_EQ(string_of(target(returned[1].value_handle)), "0:");

  NSObject *first = [[[NSObject alloc] init] autorelease];
  NSObject *second = [[[NSObject alloc] init] autorelease];
  r = instance("Peers", 1);
  call(TrampolineKindNormal, r.native, "peers:", { Arg::of(@[ first, second ]) });
  ASSERT_EQ(returned.size(), 3u);
  auto *peers = reinterpret_cast<MonoArray *>(target(returned[2].value_handle));
  ASSERT_EQ(mono_array_length(peers), 2u);
  EXPECT_EQ(brevane_get_nsobject_handle(mono_array_get(peers, MonoObject *, 0)), first);
  EXPECT_EQ(brevane_get_nsobject_handle(mono_array_get(peers, MonoObject *, 1)), second);
}

TEST_F(Arguments, ClassesAndSelectorsGoThroughTheirCallbacks)
{
  Instance r = instance("Tokens", 2);
  Class cls = [NSObject class];
  SEL sel = @selector(description);
  call(TrampolineKindNormal, r.native, "tokens:selector:", {Arg::of(cls), Arg::of(sel)});
  call(TrampolineKindNormal, r.native, "tokens:selector:", {Arg::of<Class>(Nil), Arg::of<SEL>(nullptr)});
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_EQ(string_of(target(returned[0].value_handle)),
            "class:" + std::to_string(reinterpret_cast<intptr_t>(cls)) +
                "/selector:" + std::to_string(reinterpret_cast<intptr_t>(sel)));
  EXPECT_EQ(string_of(target(returned[1].value_handle)), "null/null");
}

TEST_F(Arguments, AggregatesAreReadStraightIntoTheFrame)
{
  struct Range {
    int64_t location, length;
  };
  Instance r = instance("Span", 2);
  call(TrampolineKindNormal, r.native, "span:tail:", {Arg::of(Range{3, 4}), Arg::of<int32_t>(5)});
  EXPECT_EQ(args.sizes, (std::vector<size_t>{16, 4}));
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(unbox<int64_t>(target(returned[0].value_handle)), 3045);
}

TEST_F(Arguments, ABlockArgumentBecomesADelegateThatRunsIt)
{
  Instance r = instance("Callback", 1);
  __block int runs = 0;
  void (^block)(void) = ^{
    runs++;
  };
  call(TrampolineKindNormal, r.native, "callback:", {Arg::of(reinterpret_cast<void *>(block))});
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(unbox<int32_t>(target(returned[0].value_handle)), 1);
}

TEST_F(Arguments, BindAsConversions)
{
  MonoClass *nsnumber = mono_class_from_name(platform_image, "Foundation", "NSNumber");
  ASSERT_NE(nsnumber, nullptr);
  MonoClass *nsnumber_array = mono_array_class_get(nsnumber, 1);
  struct Row {
    const char *method;
    const char *selector;
    MonoClass *bindas;
    id value;
    std::string expected; // the result as text
  };
  const Row rows[] = {
      {"Bound", "bound:", nsnumber, @42, "42"},
      {"BoundArray", "boundArray:", nsnumber_array, @[ @1, @2, @3 ], "3"},
      {"BoundArray", "boundArray:", nsnumber_array, @[], "0"},
      {"BoundNullable", "boundNullable:", nsnumber, @-7, "value -7"},
      {"BoundNullable", "boundNullable:", nsnumber, nil, "null"},
      // Nil for a plain value-type parameter gives its default value.
      {"Bound", "bound:", nsnumber, nil, "0"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + (row.value == nil ? "nil" : [[row.value description] UTF8String]));
    Instance r = instance(row.method, 1);
    slots.lookup.bindas = {{1, reflection_type(row.bindas)}};
    returned.clear();
    call(TrampolineKindNormal, r.native, row.selector, {Arg::of(row.value)});
    ASSERT_EQ(returned.size(), 1u);
    MonoObject *result = target(returned[0].value_handle);
    if (mono_object_get_class(result) == mono_get_string_class())
      EXPECT_EQ(string_of(result), row.expected);
    else
      EXPECT_EQ(std::to_string(unbox<int32_t>(result)), row.expected);
  }

  // An array against a single value is the bind-as error.
  MonoMethod *bound_array = test_method("BoundArray", 1);
  char *bound_array_name = mono_method_full_name(bound_array, true);
  std::string expected =
      std::string(
          "System.Exception: Internal error: can't convert from 'Foundation.NSNumber' to 'System.Int32[]' in ") +
      bound_array_name + ". Please file a bug report with a test case (https://bugs.brevane.example/new).";
  mono_free(bound_array_name);
  Instance r = instance("BoundArray", 1);
  slots.lookup.bindas = {{1, reflection_type(nsnumber)}};
  EXPECT_EQ(thrown_text([&] { call(TrampolineKindNormal, r.native, "boundArray:", { Arg::of<id>(@[ @1 ]) }); }),
            expected);
}

TEST_F(Lookups, AReceiverParameterMethodGetsThePeerFirst)
{
  id native = new_receiver();
  slots.lookup.method = test_method("WithReceiver", 2);
  slots.lookup.flags = MethodDescriptionFlagsHasReceiverParameter;
  call(TrampolineKindNormal, native, "withReceiver:", {Arg::of<int32_t>(7)});
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(string_of(target(returned[0].value_handle)), std::to_string(reinterpret_cast<intptr_t>(native)) + ":7");
}

TEST_F(Lookups, AClassMethodIsLookedUpAsStatic)
{
  slots.lookup.method = test_method("Twice", 1);
  call(TrampolineKindStatic, receiver_class(), "twice:", {Arg::of<int32_t>(21)});
  EXPECT_EQ(slots.method_for_selector_calls, 1);
  EXPECT_EQ(slots.method_and_object_calls, 0);
  EXPECT_TRUE(slots.last_is_static);
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].type, "i");
  EXPECT_EQ(unbox<int32_t>(target(returned[0].value_handle)), 42);
}

TEST_F(WriteBack, OutObjectsAndStringsAreStoredThroughTheCallersPointers)
{
  NSObject *input = [[[NSObject alloc] init] autorelease];
  Instance r = instance("Produce", 3);
  id a = nil, b = nil;
  call(TrampolineKindNormal, r.native, "produce:a:b:", {Arg::of(input), Arg::of(&a), Arg::of(&b)});
  EXPECT_EQ(a, input);
  EXPECT_TRUE([b isEqual:@"made"]);
  EXPECT_EQ(args.starts, 2);
  EXPECT_EQ(args.ends, 2);
  EXPECT_TRUE(returned.empty());

  // A null pointer skips only its own parameter.
  b = nil;
  call(TrampolineKindNormal, r.native, "produce:a:b:", {Arg::of(input), Arg::of<id *>(nullptr), Arg::of(&b)});
  EXPECT_TRUE([b isEqual:@"made"]);

  id left = input;
  r = instance("ProduceNull", 1);
  call(TrampolineKindNormal, r.native, "produceNull:", {Arg::of(&left)});
  EXPECT_EQ(left, nil);
}

TEST_F(WriteBack, ByReferenceObjectsAreReadAndWrittenBack)
{
  NSObject *first = [[[NSObject alloc] init] autorelease];
  NSObject *second = [[[NSObject alloc] init] autorelease];
  Instance r = instance("Replace", 2);
  id variable = first;
  call(TrampolineKindNormal, r.native, "replace:with:", {Arg::of(&variable), Arg::of(second)});
  EXPECT_EQ(variable, second);
}

TEST_F(WriteBack, UnmarshallableReferenceParametersFailWithTheirMessages)
{
  MonoMethod *produce_int = test_method("ProduceInt", 1);
  char *produce_int_name = mono_method_full_name(produce_int, true);
  struct Row {
    const char *method;
    const char *selector;
    std::string expected;
  };
  const Row rows[] = {
      {"ProduceInt", "produceInt:",
       std::string("System.Exception: Unable to marshal the out/ref parameter #1 whose managed type is "
                   "'System.Int32&' to Objective-C.\nAdditional information:\n\tSelector: produceInt:\n\tMethod: ") +
           produce_int_name + "\n"},
      {"RefString", "refString:", "System.ExecutionEngineException: Unable to marshal byref parameter type"},
      {"Plain", "plain:", "System.ExecutionEngineException: Invalid type encoding for parameter"},
  };
  mono_free(produce_int_name);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.method);
    Instance r = instance(row.method, 1);
    id variable = nil;
    EXPECT_EQ(thrown_text([&] { call(TrampolineKindNormal, r.native, row.selector, {Arg::of(&variable)}); }),
              row.expected);
    EXPECT_TRUE(returned.empty());
  }
}

TEST_F(Constructor, CreatesOneBoundPeerAndHandsBackTheReceiver)
{
  struct Row {
    const char *selector;
    int parameters;
    std::vector<Arg> args;
    int32_t flags;
  };
  const Row rows[] = {
      {"initForEngine", 0, {}, 0},
      {"initWithTag:", 1, {Arg::of<int32_t>(7)}, MethodDescriptionFlagsRetainReturnValue},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.selector);
    id native = new_receiver();
    slots.lookup.method = test_ctor(row.parameters);
    slots.lookup.flags = row.flags;
    int constructed = static_int("Constructed");
    int base_inits = base_init_calls();
    returned.clear();
    call(TrampolineKindCtor, native, row.selector, row.args);

    EXPECT_EQ(static_int("Constructed"), constructed + 1);
    EXPECT_EQ(static_intptr("HandleAtCtor"), reinterpret_cast<intptr_t>(native));
    EXPECT_EQ(base_init_calls(), base_inits);
    EXPECT_EQ(slots.method_for_selector_calls, 1);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].type, "|");
    EXPECT_EQ(returned[0].size, 8u);
    EXPECT_EQ(returned[0].raw, native);
    EXPECT_EQ(returned[0].retain, row.flags == MethodDescriptionFlagsRetainReturnValue);
    EXPECT_TRUE(returned[0].had_desc);

    GCHandle exception = 0;
    EXPECT_TRUE(brevane_has_nsobject(native, &exception));
    EXPECT_TRUE(brevane_has_managed_ref(native));
    MonoObject *peer = mono_gchandle_get_target(brevane_get_gchandle(native));
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(brevane_get_nsobject_handle(peer), native);
    EXPECT_EQ(brevane_get_nsobject_flags(peer), NativeObjectFlagsNativeCreated | NativeObjectFlagsHasManagedRef);
    slots.method_for_selector_calls = 0;
  }
  EXPECT_EQ(static_int("CtorTag"), 7);
}

TEST_F(Constructor, ReentryRunsTheSuperclassInitializerOnly)
{
  id native = new_receiver();
  peer_of(native);
  int constructed = static_int("Constructed");
  int base_inits = base_init_calls();
  call(TrampolineKindCtor, native, "initForEngine", {});
  EXPECT_EQ(base_init_calls(), base_inits + 1);
  EXPECT_EQ(static_int("Constructed"), constructed);
  EXPECT_EQ(slots.method_for_selector_calls, 0);
  EXPECT_EQ(args.starts, 0);
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].type, "|");
  EXPECT_EQ(returned[0].size, 8u);
  EXPECT_EQ(returned[0].raw, native);
  EXPECT_EQ(returned[0].return_type, nullptr);
  EXPECT_FALSE(returned[0].retain);
  EXPECT_EQ(returned[0].method, nullptr);
  EXPECT_FALSE(returned[0].had_desc);
}

TEST_F(CleanUp, TransientPeersAreDisposedAfterSuccessAndAfterAManagedException)
{
  struct Row {
    const char *method;
    const char *selector;
    std::string thrown;
  };
  const Row rows[] = {
      {"Identity", "identity:", ""},
      {"Fail", "fail:", "System.InvalidOperationException: boom"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.method);
    NSObject *object = [[[NSObject alloc] init] autorelease];
    Instance r = instance(row.method, 1);
    slots.transient = {0};
    slots.disposed.clear();
    EXPECT_EQ(thrown_text([&] { call(TrampolineKindNormal, r.native, row.selector, {Arg::of(object)}); }), row.thrown);
    EXPECT_EQ(slots.transient_asked, std::vector<int>{0});
    EXPECT_EQ(slots.disposed, std::vector<id>{object});
    slots.transient_asked.clear();
  }
}

TEST_F(CleanUp, PeersThatAlreadyExistedAreNotTransient)
{
  NSObject *object = [[[NSObject alloc] init] autorelease];
  GCHandle exception = 0;
  MonoObject *existing =
      brevane_get_nsobject_with_type_for_ptr(object, false, mono_class_get_type(nsobject_class), &exception);
  uint32_t pin = mono_gchandle_new(existing, false);
  Instance r = instance("Identity", 1);
  slots.transient = {0};
  call(TrampolineKindNormal, r.native, "identity:", {Arg::of(object)});
  EXPECT_TRUE(slots.transient_asked.empty());
  EXPECT_TRUE(slots.disposed.empty());
  mono_gchandle_free(pin);
}

TEST_F(CleanUp, AnIteratorFailureStopsTheCallAndStillDisposes)
{
  NSObject *input = [[[NSObject alloc] init] autorelease];
  Instance r = instance("Produce", 3);
  slots.transient = {0};
  id a = nil, b = nil;
  EXPECT_EQ(thrown_text([&] {
              call(TrampolineKindNormal, r.native, "produce:a:b:", {Arg::of(input), Arg::of(&a), Arg::of(&b)}, 1);
            }),
            "System.Exception: The test iterator failed");
  EXPECT_EQ(slots.disposed, std::vector<id>{input});
  EXPECT_EQ(args.ends, 0);
  EXPECT_EQ(a, nil);
}

// The architecture layer refuses a type it cannot pass (a long double, a
// structure with bit-fields) knowing the type alone: the engine adds the
// selector and the managed method, whether the argument reader or the
// result writer refused. Other failures keep their message.
TEST_F(CleanUp, TheLayersRefusalOfATypeNamesTheSelectorAndTheMethod)
{
  Instance r = instance("Sum", 4);
  char *name = mono_method_full_name(slots.lookup.method, true);
  const std::string named = std::string("Additional information:\n\tSelector: sumA:b:c:d:\n\tMethod: ") + name + "\n";
  mono_free(name);
  struct Row {
    int fail_at;
    const char *iterator;
    const char *marshaller;
    std::string expected;
  };
  const char *d_argument = "Brevane.iOS: Cannot marshal parameter type D (size: 16): invalid size.\n";
  const char *bits_argument = "Brevane.iOS: Cannot marshal parameter type { (size: 16): invalid size.\n";
  const char *d_result = "Brevane.iOS: Cannot marshal return type D (size: 16)\n";
  const char *bits_result = "Brevane.iOS: Cannot marshal return type {?=b0i3b3i5} (size: 16)\n";
  const Row rows[] = {
      {1, d_argument, nullptr, std::string("System.Exception: ") + d_argument + named},
      {0, bits_argument, nullptr, std::string("System.Exception: ") + bits_argument + named},
      {-1, d_argument, d_result, std::string("System.Exception: ") + d_result + named},
      {-1, d_argument, bits_result, std::string("System.Exception: ") + bits_result + named},
      {2, "The test iterator failed", nullptr, "System.Exception: The test iterator failed"},
      {-1, d_argument, "Cannot marshal return type D", "System.Exception: Cannot marshal return type D"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.expected);
    iterator_failure = row.iterator;
    marshaller_failure = row.marshaller;
    EXPECT_EQ(thrown_text([&] {
                call(TrampolineKindNormal, r.native, "sumA:b:c:d:",
                     {Arg::of<int32_t>(1), Arg::of<int64_t>(2), Arg::of<uint8_t>(3), Arg::of<int16_t>(4)}, row.fail_at);
              }),
              row.expected);
  }
}

TEST_F(CleanUp, ADisposeFailureIsTheCallsExceptionOnlyWhenItHasNone)
{
  NSObject *object = [[[NSObject alloc] init] autorelease];
  Instance r = instance("Identity", 1);
  slots.transient = {0};
  slots.dispose_fails = true;
  EXPECT_EQ(thrown_text([&] { call(TrampolineKindNormal, r.native, "identity:", {Arg::of(object)}); }),
            "System.Exception: The test dispose failed");

  object = [[[NSObject alloc] init] autorelease];
  r = instance("Fail", 1);
  std::string thrown;
  std::string log = capture_stderr(
      [&] { thrown = thrown_text([&] { call(TrampolineKindNormal, r.native, "fail:", {Arg::of(object)}); }); });
  EXPECT_EQ(thrown, "System.InvalidOperationException: boom");
  EXPECT_NE(log.find("Brevane.iOS: An exception occurred while disposing the object 0x"), std::string::npos) << log;
  EXPECT_NE(log.find("The test dispose failed"), std::string::npos) << log;
}

TEST_F(CleanUp, AManagedExceptionIsProcessedByTheConfiguredMode)
{
  EXPECT_DEATH(
      {
        abort_without_crash_report();
        slots.managed_exception_mode = MarshalManagedExceptionModeAbort;
        NSObject *object = [[[NSObject alloc] init] autorelease];
        Instance r = instance("Fail", 1);
        call(TrampolineKindNormal, r.native, "fail:", {Arg::of(object)});
      },
      "Brevane\\.iOS: Aborting due to:(.|\n)*boom");
}

TEST_F(CleanUp, WithMarshalingDisabledTheEngineCatchesNothing)
{
  brevane_marshal_managed_exception_mode = MarshalManagedExceptionModeDisable;
  EXPECT_TRUE(brevane_is_managed_exception_marshaling_disabled());
}

} // namespace
