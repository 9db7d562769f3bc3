// The GC-handle word on native objects: its parts, the handles the host
// creates, switches and frees, the peer's fields, the dealloc notification,
// and the trampolines that keep the word of run-time-registered classes and
// switch it as the retain count moves.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <thread>

#include <mono/metadata/object.h>

#include "bridge-fixture.h"
#include "test-support.h"
#include "delegates.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "mono-private.h"
#include "runtime.h"
#include "thread-attachment.h"
#include "trampolines.h"

using namespace bridgetest;

namespace {

class GCHandleWord : public BridgeTest {};
class HandleSwitch : public BridgeTest {};
class DeallocNotification : public BridgeTest {};
class WordTrampolines : public BridgeTest {};
class RefCountTrampolines : public BridgeTest {};

int32_t send_get_word(id object)
{
  return reinterpret_cast<int32_t (*)(id, SEL)>(objc_msgSend)(object, sel_registerName("brevaneGetGCHandle"));
}

SEL get_selector()
{
  return sel_registerName("brevaneGetGCHandle");
}

SEL set_selector()
{
  return sel_registerName("brevaneSetGCHandle:");
}

void register_pairing(MonoObject *peer, id native)
{
  GCHandle exception = 0;
  brevane_register_nsobject(peer, native, &exception);
  ASSERT_EQ(exception, 0u);
  ASSERT_TRUE(is_paired(native));
}

TEST_F(GCHandleWord, PlainObjectsAnswerZero)
{
  Native plain([NSObject class]);
  EXPECT_EQ(send_get_word(plain), 0);
  EXPECT_EQ(brevane_get_gchandle(plain), 0u);
  EXPECT_EQ(brevane_get_gchandle_with_flags(plain), 0u);
  EXPECT_FALSE(brevane_has_managed_ref(plain));
  EXPECT_FALSE(brevane_has_managed_ref_safe(plain));
  EXPECT_FALSE(is_user_type(plain));
  EXPECT_EQ(brevane_get_gchandle(nil), 0u) << "a message to nil answers 0";
}

TEST_F(GCHandleWord, HandleAndFlagBitsAreSeparated)
{
  struct Row {
    uint32_t word;
    uint32_t handle;
    bool has_managed_ref;
  };
  const Row rows[] = {
      {0xC0000123, 0x123, true},  {0x80000123, 0x123, true},       {0x40000123, 0x123, false},
      {0x00000123, 0x123, false}, {0x3FFFFFFF, 0x3FFFFFFF, false}, {0xC0000000, 0, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << row.word);
    Native object(user_class());
    ClearWordOnExit clear(object);
    ASSERT_TRUE(is_user_type(object));
    brevane_set_gchandle(object, row.word);
    EXPECT_EQ(static_cast<uint32_t>(send_get_word(object)), row.word);
    EXPECT_EQ(brevane_get_gchandle(object), row.handle);
    EXPECT_EQ(brevane_get_gchandle_with_flags(object), row.word);
    EXPECT_EQ(brevane_has_managed_ref(object), row.has_managed_ref);
    EXPECT_EQ(brevane_has_managed_ref_safe(object), row.has_managed_ref);
    brevane_clear_gchandle(object);
    EXPECT_EQ(brevane_get_gchandle_with_flags(object), 0u);
  }
}

TEST_F(GCHandleWord, CreateIsWeakOnlyWhenThePeerAloneHoldsTheObjectOrWeakIsForced)
{
  struct Row {
    unsigned long retain_count;
    uint32_t flags;
    bool force_weak;
    bool weak;
  };
  const Row rows[] = {
      {1, GCHANDLE_HAS_MANAGED_REF, false, true},
      {3, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK, false, false}, // bit 30 is cleared although passed
      {3, GCHANDLE_HAS_MANAGED_REF, true, true},
      {2, 0, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "count " << row.retain_count << std::hex << " flags 0x" << row.flags
                                    << " force_weak " << row.force_weak);
    Native object(user_class());
    Peer peer(object);
    retain_to(object, row.retain_count);
    brevane_create_gchandle(object, peer, row.flags, row.force_weak);

    uint32_t word = brevane_get_gchandle_with_flags(object);
    uint32_t expected_flags = row.weak ? (row.flags | GCHANDLE_WEAK) : (row.flags & ~GCHANDLE_WEAK);
    EXPECT_EQ(word & GCHANDLE_MASK, expected_flags);
    EXPECT_EQ(handle_kind(handle_part(word)), row.weak ? HandleKind::WeakTrackingResurrection : HandleKind::Strong);
    EXPECT_EQ(mono_gchandle_get_target(handle_part(word)), peer.get());
    for (unsigned long i = 1; i < row.retain_count; i++)
      [object.get() release];
  }
}

TEST_F(GCHandleWord, FreeingHandleZeroNeitherFreesNorStores)
{
  Native object(user_class());
  ClearWordOnExit clear(object);
  brevane_set_gchandle(object, 0xC0000123);
  brevane_free_gchandle(object, 0);
  EXPECT_EQ(brevane_get_gchandle_with_flags(object), 0xC0000123u);
}

TEST_F(GCHandleWord, FreeingAHandleReleasesItAndClearsTheWord)
{
  Native object(user_class());
  Peer peer(object);
  uint32_t handle = mono_gchandle_new(peer, false);
  brevane_set_gchandle(object, handle | GCHANDLE_HAS_MANAGED_REF);
  brevane_free_gchandle(object, handle);
  EXPECT_EQ(brevane_get_gchandle_with_flags(object), 0u);
  EXPECT_EQ(mono_gchandle_get_target(handle), nullptr);
}

#ifdef BREVANE_GCHANDLE_LEDGER
// Each handle the host owns is freed once; a second free stops the process
// at that free, naming the handle and the function, before Mono could free
// a slot handed out again meanwhile. Both ways the host frees a word's handle.
TEST_F(GCHandleWord, ASecondFreeOfAHandleStopsTheProcessWhereItHappens)
{
  struct Row {
    const char *function;
    void (*free_again)(id object, uint32_t handle);
  };
  const Row rows[] = {
      {"brevane_free_gchandle", [](id object, uint32_t handle) { brevane_free_gchandle(object, handle); }},
      {"brevane_switch_gchandle",
       [](id object, uint32_t handle) {
         // The word names the freed (weak) handle again, as a lost update
         // leaves it; switching it strong frees it.
         set_raw_gchandle(object, handle | GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK);
         brevane_switch_gchandle(object, false);
       }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.function);
    Native object(user_class());
    ClearWordOnExit clear(object);
    Peer peer(object);
    brevane_create_gchandle(object, peer, GCHANDLE_HAS_MANAGED_REF, false);
    uint32_t handle = brevane_get_gchandle(object);
    ASSERT_NE(handle, 0u);
    ASSERT_NE(brevane_get_gchandle_with_flags(object) & GCHANDLE_WEAK, 0u);
    brevane_free_gchandle(object, handle);
    EXPECT_DEATH(
        {
          abort_without_crash_report();
          row.free_again(object, handle);
        },
        testsupport::literal("Brevane.iOS: GC handle ") + "0x[0-9a-f]+" +
            testsupport::literal(std::string(" freed twice (in ") + row.function + ")."));
  }
}
#endif

TEST_F(GCHandleWord, PeerFieldsAreTheBindingsHandleAndFlags)
{
  Native object([NSObject class]);
  Peer peer(object, NativeObjectFlagsNativeCreated | NativeObjectFlagsHasManagedRef);
  EXPECT_EQ(brevane_get_nsobject_handle(peer), object.get());
  EXPECT_EQ(brevane_get_nsobject_flags(peer), 0x22);

  MonoObject *thrown = nullptr;
  MonoMethod *get_handle = mono_class_get_method_from_name(nsobject_class, "get_Handle", 0);
  MonoObject *handle = mono_runtime_invoke(get_handle, peer, nullptr, &thrown);
  ASSERT_EQ(thrown, nullptr);
  EXPECT_EQ(*static_cast<id *>(mono_object_unbox(handle)), object.get());
  MonoMethod *get_flags = mono_class_get_method_from_name(nsobject_class, "get_Flags", 0);
  MonoObject *flags = mono_runtime_invoke(get_flags, peer, nullptr, &thrown);
  ASSERT_EQ(thrown, nullptr);
  EXPECT_EQ(*static_cast<uint8_t *>(mono_object_unbox(flags)), 0x22);
}

TEST_F(HandleSwitch, WithoutAHandleNothingHappens)
{
  for (bool to_weak : {true, false}) {
    SCOPED_TRACE(to_weak ? "to weak" : "to strong");
    Native object(user_class());
    brevane_switch_gchandle(object, to_weak);
    EXPECT_EQ(brevane_get_gchandle_with_flags(object), 0u);
    // A plain object has no setter: the switch must not try to store.
    Native plain([NSObject class]);
    brevane_switch_gchandle(plain, to_weak);
  }
}

TEST_F(HandleSwitch, ToTheCurrentStateKeepsTheHandle)
{
  struct Row {
    bool weak_handle;
    uint32_t flags;
    bool to_weak;
  };
  const Row rows[] = {
      {true, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK, true},
      {true, GCHANDLE_WEAK, true},
      {false, GCHANDLE_HAS_MANAGED_REF, false},
      {false, 0, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << row.flags);
    Native object(user_class());
    Peer peer(object);
    uint32_t handle = row.weak_handle ? mono_gchandle_new_weakref(peer, true) : mono_gchandle_new(peer, false);
    brevane_set_gchandle(object, handle | row.flags);
    brevane_switch_gchandle(object, row.to_weak);
    EXPECT_EQ(brevane_get_gchandle_with_flags(object), handle | row.flags);
    EXPECT_EQ(peer.flags(), 0) << "the peer is not touched";
  }
}

TEST_F(HandleSwitch, MakesANewHandleOfTheOtherKindAndMarksThePeer)
{
  struct Row {
    bool to_weak;
    uint32_t old_flags;
    uint32_t new_flags;
  };
  const Row rows[] = {
      {true, 0, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK},
      {true, GCHANDLE_HAS_MANAGED_REF, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK},
      {false, GCHANDLE_WEAK, GCHANDLE_HAS_MANAGED_REF},
      {false, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK, GCHANDLE_HAS_MANAGED_REF},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << (row.to_weak ? "to weak" : "to strong") << std::hex << " from 0x"
                                    << row.old_flags);
    Native object(user_class());
    Peer peer(object, NativeObjectFlagsNativeCreated);
    uint32_t old_handle = row.to_weak ? mono_gchandle_new(peer, false) : mono_gchandle_new_weakref(peer, true);
    brevane_set_gchandle(object, old_handle | row.old_flags);
    brevane_switch_gchandle(object, row.to_weak);

    uint32_t word = brevane_get_gchandle_with_flags(object);
    EXPECT_EQ(word & GCHANDLE_MASK, row.new_flags);
    EXPECT_NE(handle_part(word), old_handle);
    EXPECT_EQ(handle_kind(handle_part(word)), row.to_weak ? HandleKind::WeakTrackingResurrection : HandleKind::Strong);
    EXPECT_EQ(mono_gchandle_get_target(handle_part(word)), peer.get());
    EXPECT_EQ(mono_gchandle_get_target(old_handle), nullptr) << "the old handle is freed";
    EXPECT_EQ(peer.flags(), NativeObjectFlagsNativeCreated | NativeObjectFlagsHasManagedRef);
  }
}

// A switch runs no managed code: on a native thread without a pool it
// registers the thread with the runtime's thread layer for the switch only
// and never attaches it as a managed thread (an attach costs some 12 us and
// a managed thread left attached holds the exit). With a pool of its own
// the thread is attached as for any entry, until the pool drains.
TEST_F(HandleSwitch, OnANativeThreadWithoutAPoolTheThreadIsNeverAttached)
{
  Native object(user_class());
  Peer peer(object);
  brevane_set_gchandle(object, mono_gchandle_new(peer, false) | GCHANDLE_HAS_MANAGED_REF);
  for (bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "with a pool" : "without a pool");
    bool registered_after = true, registered_after_drain = true;
    unsigned detaches = 0;
    uint32_t weak_word = 0, strong_word = 0;
    std::thread([&] {
      NSAutoreleasePool *outer = pool ? [[NSAutoreleasePool alloc] init] : nil;
      brevane_switch_gchandle(object, true);
      weak_word = brevane_get_gchandle_with_flags(object);
      brevane_switch_gchandle(object, false);
      strong_word = brevane_get_gchandle_with_flags(object);
      registered_after = mono_thread_info_current_unchecked() != nullptr;
      [outer drain];
      registered_after_drain = mono_thread_info_current_unchecked() != nullptr;
      detaches = foreign_thread_state.attachment;
    }).join();
    EXPECT_EQ(weak_word & GCHANDLE_MASK, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK);
    EXPECT_EQ(strong_word & GCHANDLE_MASK, GCHANDLE_HAS_MANAGED_REF);
    EXPECT_EQ(mono_gchandle_get_target(handle_part(strong_word)), peer.get());
    EXPECT_EQ(registered_after, pool) << "only the pool's burst keeps the thread";
    EXPECT_FALSE(registered_after_drain);
    EXPECT_EQ(detaches != 0, pool) << "detached as a managed thread";
  }
}

TEST_F(DeallocNotification, FreesTheHandleClearsTheWordAndUnpairs)
{
  Native object(user_class());
  Peer peer(object);
  register_pairing(peer, object);
  brevane_create_gchandle(object, peer, GCHANDLE_HAS_MANAGED_REF, false);
  uint32_t handle = brevane_get_gchandle(object);
  ASSERT_NE(handle, 0u);

  brevane_notify_dealloc(object, handle);
  EXPECT_EQ(brevane_get_gchandle_with_flags(object), 0u);
  EXPECT_EQ(mono_gchandle_get_target(handle), nullptr);
  EXPECT_FALSE(is_paired(object));
}

TEST_F(DeallocNotification, RunsWhenARunTimeRegisteredObjectIsDeallocated)
{
  Native object(user_class());
  id pointer = object.get();
  Peer peer(object);
  register_pairing(peer, object);
  brevane_create_managed_ref(object, peer, false);
  uint32_t handle = brevane_get_gchandle(object);
  ASSERT_NE(handle, 0u);
  ASSERT_EQ(retain_count(object), 1u);

  object.reset();
  EXPECT_EQ(mono_gchandle_get_target(handle), nullptr);
  EXPECT_FALSE(is_paired(pointer));
  // The dictionary entry went with it; the lookup does not touch the object.
  EXPECT_EQ(brevane_get_gchandle_trampoline(pointer, get_selector()), 0u);
}

TEST_F(DeallocNotification, AGeneratedObjectsVariableReportsItsHandleWithoutFlags)
{
  Native object(user_class());
  Peer peer(object);
  register_pairing(peer, object);
  uint32_t handle = mono_gchandle_new_weakref(peer, true);
  brevane_set_gchandle(object, handle | GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK);
  {
    BrevaneObject variable;
    variable.native_object = object;
    variable.gc_handle = static_cast<int32_t>(handle | GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK);
  }
  EXPECT_EQ(mono_gchandle_get_target(handle), nullptr);
  EXPECT_EQ(brevane_get_gchandle_with_flags(object), 0u);
  EXPECT_FALSE(is_paired(object));
}

// Counts the associated objects the set trampoline makes.
int associated_objects_made;
IMP nsobject_init;

id counting_init(id self, SEL cmd)
{
  associated_objects_made++;
  return reinterpret_cast<id (*)(id, SEL)>(nsobject_init)(self, cmd);
}

void count_associated_objects()
{
  static const bool installed = [] {
    nsobject_init = class_getMethodImplementation([NSObject class], @selector(init));
    return class_addMethod(objc_getClass("BrevaneAssociatedObject"), @selector(init),
                           reinterpret_cast<IMP>(counting_init), "@@:");
  }();
  ASSERT_TRUE(installed);
}

TEST_F(WordTrampolines, GetOnAnUnknownObjectIsZero)
{
  Native plain([NSObject class]);
  Native fresh(user_class());
  EXPECT_EQ(brevane_get_gchandle_trampoline(plain, get_selector()), 0u);
  EXPECT_EQ(brevane_get_gchandle_trampoline(fresh, get_selector()), 0u);
}

TEST_F(WordTrampolines, SetKeepsTheWordAndMakesOneAssociatedObjectOnlyForNonZeroWords)
{
  count_associated_objects();
  Native object(user_class());
  ClearWordOnExit clear(object);
  int before = associated_objects_made;

  brevane_set_gchandle_trampoline(object, set_selector(), 0);
  EXPECT_EQ(associated_objects_made, before) << "zero on an object without one makes none";
  EXPECT_EQ(brevane_get_gchandle_trampoline(object, get_selector()), 0u);

  brevane_set_gchandle_trampoline(object, set_selector(), 0xC0000123);
  EXPECT_EQ(associated_objects_made, before + 1);
  EXPECT_EQ(brevane_get_gchandle_trampoline(object, get_selector()), 0xC0000123u) << "not sign-extended";
  brevane_set_gchandle_trampoline(object, set_selector(), 0x80000456);
  EXPECT_EQ(associated_objects_made, before + 1) << "the existing one is reused";
  EXPECT_EQ(brevane_get_gchandle_trampoline(object, get_selector()), 0x80000456u);

  brevane_set_gchandle_trampoline(object, set_selector(), 0);
  EXPECT_EQ(brevane_get_gchandle_trampoline(object, get_selector()), 0u) << "the entry is removed";
  EXPECT_EQ(associated_objects_made, before + 1);
}

TEST_F(RefCountTrampolines, ReleaseSwitchesToWeakOnlyFromTwoWithAManagedRef)
{
  struct Row {
    unsigned long retain_count;
    uint32_t flags;
    bool switches;
  };
  const Row rows[] = {
      {3, GCHANDLE_HAS_MANAGED_REF, false},
      {2, GCHANDLE_HAS_MANAGED_REF, true},
      {2, 0, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "count " << row.retain_count << std::hex << " flags 0x" << row.flags);
    Native object(user_class());
    Peer peer(object);
    uint32_t strong = mono_gchandle_new(peer, false);
    brevane_set_gchandle(object, strong | row.flags);
    retain_to(object, row.retain_count); // already strong: the retains switch nothing
    ASSERT_EQ(brevane_get_gchandle_with_flags(object), strong | row.flags);

    [object.get() release];
    EXPECT_EQ(retain_count(object), row.retain_count - 1);
    uint32_t word = brevane_get_gchandle_with_flags(object);
    if (row.switches) {
      EXPECT_EQ(word & GCHANDLE_MASK, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK);
      EXPECT_EQ(handle_kind(handle_part(word)), HandleKind::WeakTrackingResurrection);
      EXPECT_EQ(mono_gchandle_get_target(handle_part(word)), peer.get());
    } else {
      EXPECT_EQ(word, strong | row.flags);
    }
    for (unsigned long i = 2; i < row.retain_count; i++)
      [object.get() release];
  }
}

TEST_F(RefCountTrampolines, RetainSwitchesToStrongAndForwards)
{
  struct Row {
    const char *name;
    bool has_handle;
    bool weak;
  };
  const Row rows[] = {
      {"weak handle", true, true},
      {"strong handle", true, false},
      {"no handle", false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Native object(user_class());
    Peer peer(object);
    uint32_t word = 0;
    if (row.has_handle)
      word = GCHANDLE_HAS_MANAGED_REF |
             (row.weak ? mono_gchandle_new_weakref(peer, true) | GCHANDLE_WEAK : mono_gchandle_new(peer, false));
    brevane_set_gchandle(object, word);

    EXPECT_EQ([object.get() retain], object.get());
    EXPECT_EQ(retain_count(object), 2u);
    uint32_t after = brevane_get_gchandle_with_flags(object);
    if (!row.has_handle) {
      EXPECT_EQ(after, 0u);
    } else if (!row.weak) {
      EXPECT_EQ(after, word);
    } else {
      EXPECT_EQ(after & GCHANDLE_MASK, GCHANDLE_HAS_MANAGED_REF);
      EXPECT_EQ(handle_kind(handle_part(after)), HandleKind::Strong);
      EXPECT_EQ(mono_gchandle_get_target(handle_part(after)), peer.get());
      EXPECT_EQ(peer.flags(), NativeObjectFlagsHasManagedRef);
    }
    [object.get() release];
  }
}

} // namespace
