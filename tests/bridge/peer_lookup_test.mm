// From native pointers to managed peers and back: the lookups and when they
// ask the managed runtime, the receiver and cast checks with their exact
// messages, parameter types, class predicates and required classes.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <string>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>

#include "bridge-fixture.h"
#include "delegates.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "test-support.h"

using namespace bridgetest;
using testsupport::literal;

namespace {

class PeerLookup : public BridgeTest {};
class TypedLookup : public BridgeTest {};
class NativeHandle : public BridgeTest {};
class ReceiverCheck : public BridgeTest {};
class ManagedTypes : public BridgeTest {};
class RequiredClass : public BridgeTest {};

// What the replaced managed callbacks were asked.
struct Calls {
  int count = 0;
  id native = nil;
  MonoObject *type = nullptr;
  MonoObject *result = nullptr;
};
Calls calls;

MonoObject *record_try_get_or_construct(id native, GCHandle *exception)
{
  calls.count++;
  calls.native = native;
  return calls.result;
}

MonoObject *record_get_nsobject_with_type(id native, MonoObject *type, int32_t *created, GCHandle *exception)
{
  calls.count++;
  calls.native = native;
  calls.type = type;
  *created = 1;
  return calls.result;
}

MonoClass *nsstring()
{
  return binding_class("Foundation", "NSString");
}

const char *const poke_method = "BridgeTestTypes.Target:Poke ()";

TEST_F(PeerLookup, AsksTheManagedRuntimeOnlyWithoutAHandle)
{
  // WithDisposedPeer: the word still names a peer that was disposed while
  // native code kept the object; it is never handed out.
  enum Object { None, WithHandle, WithoutHandle, WithDisposedPeer };
  using Lookup = MonoObject *(*)(id, GCHandle *);
  struct Row {
    const char *name;
    Lookup lookup;
    Object object;
    bool asks;
  };
  const Row rows[] = {
      {"plain, nil", brevane_get_managed_object_for_ptr, None, false},
      {"fast, nil", brevane_get_managed_object_for_ptr_fast, None, true},
      {"plain, handle", brevane_get_managed_object_for_ptr, WithHandle, false},
      {"fast, handle", brevane_get_managed_object_for_ptr_fast, WithHandle, false},
      {"plain, no handle", brevane_get_managed_object_for_ptr, WithoutHandle, true},
      {"fast, no handle", brevane_get_managed_object_for_ptr_fast, WithoutHandle, true},
      {"plain, disposed peer", brevane_get_managed_object_for_ptr, WithDisposedPeer, true},
      {"fast, disposed peer", brevane_get_managed_object_for_ptr_fast, WithDisposedPeer, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Native object(user_class());
    Peer peer(object);
    Peer made_by_callback(nil);
    id native = row.object == None ? nil : object.get();
    if (row.object == WithHandle || row.object == WithDisposedPeer)
      brevane_create_managed_ref(object, peer, false);
    if (row.object == WithDisposedPeer) {
      // What the binding's Dispose leaves: no native pointer, the Disposed bit.
      brevane_set_nsobject_handle(peer, nil);
      brevane_set_nsobject_flags(peer, brevane_get_nsobject_flags(peer) | NativeObjectFlagsDisposed);
    }
    calls = Calls();
    calls.result = made_by_callback;
    SlotReplacement replaced(delegates.try_get_or_construct_nsobject, record_try_get_or_construct);

    GCHandle exception = 0;
    MonoObject *found = row.lookup(native, &exception);
    EXPECT_EQ(exception, 0u);
    EXPECT_EQ(calls.count, row.asks ? 1 : 0);
    if (row.asks) {
      EXPECT_EQ(calls.native, native);
      EXPECT_EQ(found, made_by_callback.get());
    } else {
      EXPECT_EQ(found, row.object == WithHandle ? peer.get() : nullptr);
    }
  }
}

TEST_F(PeerLookup, FastLookupMakesAPeerThroughTheBindingWhenNoneExists)
{
  Native object(user_class());
  GCHandle exception = 0;
  MonoObject *peer = brevane_get_managed_object_for_ptr_fast(object, &exception);
  ASSERT_EQ(exception, 0u);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(mono_object_get_class(peer), nsobject_class);
  EXPECT_EQ(brevane_get_nsobject_handle(peer), object.get());
  EXPECT_EQ(mono_gchandle_get_target(brevane_get_gchandle(object)), peer);
  EXPECT_EQ(brevane_get_managed_object_for_ptr_fast(object, &exception), peer) << "found again through the word";

  MonoObject *thrown = nullptr;
  mono_runtime_invoke(mono_class_get_method_from_name(nsobject_class, "Dispose", 0), peer, nullptr, &thrown);
  EXPECT_EQ(thrown, nullptr);
}

TEST_F(PeerLookup, FastLookupOfAPeerOfAnotherObjectStopsTheProcess)
{
  Native object(user_class());
  Native other([NSObject class]);
  Peer peer(other);
  brevane_set_gchandle(object, mono_gchandle_new(peer, false) | GCHANDLE_HAS_MANAGED_REF);
  const std::string pointer = "0x[0-9a-f]+";
  EXPECT_DEATH(
      {
        abort_without_crash_report();
        GCHandle exception = 0;
        brevane_get_managed_object_for_ptr_fast(object, &exception);
      },
      literal("Brevane.iOS: Internal consistency error, please file a bug (https://bugs.brevane.example/new). "
              "Additional data: found managed object ") +
          pointer + "=" + pointer + literal(" (Foundation.NSObject) in native object ") + pointer +
          literal(" (BridgeTestUserType).\n"));
}

TEST_F(TypedLookup, ReturnsThePeerOfTheTypeElseAsksTheManagedRuntime)
{
  // WithDisposedPeer: the word still names a peer that was disposed while
  // native code kept the object; it is never handed out.
  enum Object { None, WithHandle, WithoutHandle, WithDisposedPeer };
  struct Row {
    const char *name;
    Object object;
    MonoClass *(*type)();
    bool asks;
  };
  const Row rows[] = {
      {"nil", None, [] { return nsobject_class; }, false},
      {"peer of the type", WithHandle, [] { return nsobject_class; }, false},
      {"peer of an unrelated type", WithHandle, nsstring, true},
      {"no handle", WithoutHandle, [] { return nsobject_class; }, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Native object(user_class());
    Peer peer(object);
    Peer made_by_callback(nil);
    id native = row.object == None ? nil : object.get();
    if (row.object == WithHandle)
      brevane_create_managed_ref(object, peer, false);
    MonoType *type = mono_class_get_type(row.type());
    calls = Calls();
    calls.result = made_by_callback;
    SlotReplacement replaced(delegates.get_nsobject_with_type, record_get_nsobject_with_type);

    GCHandle exception = 0;
    int32_t created = 7;
    MonoObject *found = brevane_get_nsobject_with_type_for_ptr_created(native, false, type, &created, &exception);
    EXPECT_EQ(exception, 0u);
    EXPECT_EQ(calls.count, row.asks ? 1 : 0);
    if (row.asks) {
      EXPECT_EQ(found, made_by_callback.get());
      EXPECT_EQ(calls.native, native);
      EXPECT_EQ(calls.type, reinterpret_cast<MonoObject *>(mono_type_get_object(mono_domain_get(), type)));
      EXPECT_EQ(created, 1);
    } else {
      EXPECT_EQ(found, row.object == WithHandle ? peer.get() : nullptr);
      EXPECT_EQ(created, 0);
    }
    calls.count = 0;
    EXPECT_EQ(brevane_get_nsobject_with_type_for_ptr(native, false, type, &exception), found);
    EXPECT_EQ(calls.count, row.asks ? 1 : 0);
  }
}

TEST_F(NativeHandle, OfAPeerAndOfANativeObjectWrapper)
{
  Native object([NSObject class]);
  Peer peer(object);
  id wrapped = reinterpret_cast<id>(static_cast<uintptr_t>(0x1230));
  MonoObject *thing = invoke_static(test_method("NativeThing", "Make", 1), wrapped);
  ASSERT_NE(thing, nullptr);
  struct Row {
    const char *name;
    MonoObject *managed;
    id native;
  };
  const Row rows[] = {{"peer", peer, object}, {"INativeObject", thing, wrapped}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    GCHandle exception = 0;
    EXPECT_EQ(brevane_get_handle(row.managed, &exception), row.native);
    EXPECT_EQ(exception, 0u);
  }
}

TEST_F(NativeHandle, NullGivesNullAndLeavesTheExceptionAlone)
{
  GCHandle exception = 0x5a5a;
  EXPECT_EQ(brevane_get_handle(nullptr, &exception), nil);
  EXPECT_EQ(exception, 0x5a5au);
}

TEST_F(NativeHandle, AnyOtherManagedObjectCannotBeMarshalled)
{
  MonoObject *string = reinterpret_cast<MonoObject *>(mono_string_new(mono_domain_get(), "text"));
  GCHandle exception = 0;
  EXPECT_EQ(brevane_get_handle(string, &exception), nil);
  ASSERT_NE(exception, 0u);
  ManagedException thrown = take_exception(exception);
  EXPECT_EQ(thrown.type, "System.ExecutionEngineException");
  EXPECT_EQ(thrown.message, "Unable to marshal from System.String to an Objective-C object. The managed class must "
                            "either inherit from NSObject or implement INativeObject.");
}

TEST_F(ReceiverCheck, VerifyCastRaisesOnlyForAPeerOfAnotherType)
{
  Native object(user_class());
  Peer peer(object);
  MonoMethod *poke = test_method("Target", "Poke", 0);
  ASSERT_NE(poke, nullptr);
  char *name = mono_method_full_name(poke, true);
  EXPECT_STREQ(name, poke_method);
  mono_free(name);
  struct Row {
    const char *name;
    MonoClass *target;
    bool raises;
  };
  const Row rows[] = {
      {"no target class", nullptr, false},
      {"the peer's class", nsobject_class, false},
      {"a subclass", test_class("Target"), true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    GCHandle exception = 0;
    verify_cast(row.target, peer, object_getClass(object), sel_registerName("poke"), poke, &exception);
    if (!row.raises) {
      EXPECT_EQ(exception, 0u);
      continue;
    }
    ASSERT_NE(exception, 0u);
    ManagedException thrown = take_exception(exception);
    EXPECT_EQ(thrown.type, "System.InvalidCastException");
    EXPECT_EQ(thrown.message, std::string("Unable to cast object of type 'Foundation.NSObject' (Objective-C type: "
                                          "'BridgeTestUserType') to type 'BridgeTestTypes.Target'.\n"
                                          "Additional information:\n\tSelector: poke\n\tMethod: ") +
                                  poke_method + "\n");
  }
}

TEST_F(ReceiverCheck, AFoundPeerIsCheckedAgainstTheMethodsClass)
{
  Native object(user_class());
  Peer peer(object);
  GCHandle exception = 0;
  brevane_check_for_gced_object(peer, sel_registerName("poke"), object, test_method("Target", "Poke", 0), &exception);
  ASSERT_NE(exception, 0u);
  ManagedException thrown = take_exception(exception);
  EXPECT_EQ(thrown.type, "System.InvalidCastException");
  EXPECT_EQ(thrown.message, std::string("Unable to cast object of type 'Foundation.NSObject' (Objective-C type: "
                                        "'BridgeTestUserType') to type 'BridgeTestTypes.Target'.\n"
                                        "Additional information:\n\tSelector: poke\n\tMethod: ") +
                                poke_method + "\n");

  exception = 0;
  brevane_check_for_gced_object(peer, sel_registerName("description"), object,
                                mono_class_get_method_from_name(nsobject_class, "ToString", 0), &exception);
  EXPECT_EQ(exception, 0u) << "the peer is an instance of the method's class";
}

TEST_F(ReceiverCheck, AMissingPeerIsReportedWithTheManagedTypeName)
{
  Native object([NSObject class]);
  GCHandle exception = 0;
  brevane_check_for_gced_object(nullptr, sel_registerName("poke"), object, test_method("Target", "Poke", 0),
                                &exception);
  ASSERT_NE(exception, 0u);
  ManagedException thrown = take_exception(exception);
  EXPECT_EQ(thrown.type, "System.Exception");
  EXPECT_EQ(thrown.message,
            "Failed to marshal the Objective-C object " + pointer_text(object.get()) +
                " (type: NSObject). Could not find an existing managed instance for this object, nor was it "
                "possible to create a new managed instance (because the type 'Foundation.NSObject' does not have a "
                "constructor that takes one IntPtr argument).\nAdditional information:\n\tSelector: poke\n\tMethod: " +
                poke_method + "\n");
}

TEST_F(ManagedTypes, ParameterTypesByIndex)
{
  MonoMethod *sample = test_method("Signatures", "Sample", 2);
  ASSERT_NE(sample, nullptr);
  struct Row {
    int index;
    int type; // MONO_TYPE_*, or 0 for none
  };
  const Row rows[] = {{-1, MONO_TYPE_STRING}, {0, MONO_TYPE_I4}, {1, MONO_TYPE_CLASS}, {2, 0}, {5, 0}};
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "index " << row.index);
    MonoType *type = brevane_get_parameter_type(sample, row.index);
    if (row.type == 0) {
      EXPECT_EQ(type, nullptr);
      continue;
    }
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(mono_type_get_type(type), row.type);
  }
  EXPECT_EQ(mono_class_from_mono_type(brevane_get_parameter_type(sample, 1)), nsobject_class);
}

TEST_F(ManagedTypes, ReflectionMethodGivesItsMethod)
{
  MonoMethod *sample = test_method("Signatures", "Sample", 2);
  auto *info = reinterpret_cast<MonoObject *>(mono_method_get_object(mono_domain_get(), sample, nullptr));
  EXPECT_EQ(brevane_get_reflection_method_method(info), sample);
}

MonoClass *int_array_class()
{
  return mono_array_class_get(mono_get_int32_class(), 1);
}

TEST_F(ManagedTypes, ClassPredicates)
{
  struct Row {
    const char *name;
    MonoClass *klass;
    bool nsobject, inativeobject, array, nsnumber, nsvalue, nsstring;
  };
  const Row rows[] = {
      {"NSObject", nsobject_class, true, true, false, false, false, false},
      {"NSNumber", binding_class("Foundation", "NSNumber"), true, true, false, true, true, false},
      {"NSValue", binding_class("Foundation", "NSValue"), true, true, false, false, true, false},
      {"NSString", nsstring(), true, true, false, false, false, true},
      {"subclass in another assembly", test_class("Target"), true, true, false, false, false, false},
      {"INativeObject implementer", test_class("NativeThing"), false, true, false, false, false, false},
      {"int[]", int_array_class(), false, false, true, false, false, false},
      {"System.String", mono_get_string_class(), false, false, false, false, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.klass, nullptr);
    EXPECT_EQ(brevane_is_class_nsobject(row.klass), row.nsobject);
    EXPECT_EQ(brevane_is_class_inativeobject(row.klass), row.inativeobject);
    EXPECT_EQ(brevane_is_class_array(row.klass), row.array);
    EXPECT_EQ(brevane_is_class_nsnumber(row.klass), row.nsnumber);
    EXPECT_EQ(brevane_is_class_nsvalue(row.klass), row.nsvalue);
    EXPECT_EQ(brevane_is_class_nsstring(row.klass), row.nsstring);
  }
}

TEST_F(ManagedTypes, OptionalClassesLinkedAwayMatchNothing)
{
  MonoClass *number = nsnumber_class, *value = nsvalue_class, *string = nsstring_class;
  ClassCacheOverride no_number(nsnumber_class, nullptr);
  ClassCacheOverride no_value(nsvalue_class, nullptr);
  ClassCacheOverride no_string(nsstring_class, nullptr);
  for (MonoClass *klass : {number, value, string, nsobject_class}) {
    SCOPED_TRACE(mono_class_get_name(klass));
    EXPECT_FALSE(brevane_is_class_nsnumber(klass));
    EXPECT_FALSE(brevane_is_class_nsvalue(klass));
    EXPECT_FALSE(brevane_is_class_nsstring(klass));
  }
}

TEST_F(ManagedTypes, Nullable)
{
  MonoClass *optional_int =
      mono_class_from_mono_type(brevane_get_parameter_type(test_method("Signatures", "Optional", 0), -1));
  struct Row {
    const char *name;
    MonoClass *klass;
    MonoClass *element; // null: not nullable
  };
  const Row rows[] = {
      {"int?", optional_int, mono_get_int32_class()},
      {"int", mono_get_int32_class(), nullptr},
      {"NSObject", nsobject_class, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    GCHandle exception = 0;
    MonoClass *element = nsobject_class;
    EXPECT_EQ(brevane_is_class_nullable(row.klass, &element, &exception), row.element != nullptr);
    EXPECT_EQ(element, row.element != nullptr ? row.element : nsobject_class) << "left alone when not nullable";
    EXPECT_EQ(brevane_is_class_nullable(row.klass, nullptr, &exception), row.element != nullptr);
    EXPECT_EQ(brevane_get_nullable_type(row.klass, &exception), row.element);
    EXPECT_EQ(exception, 0u);
  }
}

TEST_F(RequiredClass, TheCachedClassOrAFatalErrorWhenLinkedAway)
{
  struct Row {
    const char *name;
    MonoClass *&cache;
    MonoClass *(*get)();
  };
  const Row rows[] = {
      {"NSNumber", nsnumber_class, brevane_get_nsnumber_class},
      {"NSValue", nsvalue_class, brevane_get_nsvalue_class},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.cache, nullptr);
    EXPECT_EQ(row.get(), row.cache);
    EXPECT_DEATH(
        {
          abort_without_crash_report();
          row.cache = nullptr;
          row.get();
        },
        literal(std::string("Brevane.iOS: Internal consistency error, please file a bug "
                            "(https://bugs.brevane.example/new). Additional data: can't get the ") +
                row.name + " class because it's been linked away.\n"));
  }
}

} // namespace
