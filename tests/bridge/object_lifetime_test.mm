// Object lifetime: the managed reference a peer takes and gives up, toggle
// references and the collector's questions, finalization awareness and the
// lock the collector holds while the world is stopped.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/object.h>
#include <mono/metadata/threads.h>

#include "bridge-fixture.h"
#include "bridge-runtime.h"
#include "delegates.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "runtime.h"

using namespace bridgetest;

namespace {

class ToggleDecision : public BridgeTest {};
class ManagedRef : public BridgeTest {};
class ToggleRegistration : public BridgeTest {};
class FinalizationAwareness : public BridgeTest {};
class CollectorLock : public BridgeTest {};

void register_pairing(MonoObject *peer, id native)
{
  GCHandle exception = 0;
  brevane_register_nsobject(peer, native, &exception);
  ASSERT_EQ(exception, 0u);
  ASSERT_TRUE(is_paired(native));
}

// Puts a callback in front of the host's toggle-reference callback for the
// scope: it counts the questions about one peer and runs `probe` inside the
// first question, while the world is stopped; the host's callback answers.
class ToggleCallbackSpy {
public:
  explicit ToggleCallbackSpy(MonoObject *watched, void (*probe)() = nullptr)
  {
    watched_ = watched;
    probe_ = probe;
    asked_ = 0;
    mono_gc_toggleref_register_callback(callback);
  }
  ~ToggleCallbackSpy() { mono_gc_toggleref_register_callback(gc_toggleref_callback); }
  ToggleCallbackSpy(const ToggleCallbackSpy &) = delete;
  ToggleCallbackSpy &operator=(const ToggleCallbackSpy &) = delete;

  int asked() const { return asked_; }

private:
  static MonoToggleRefStatus callback(MonoObject *managed)
  {
    if (managed == watched_ && asked_++ == 0 && probe_ != nullptr)
      probe_();
    return gc_toggleref_callback(managed);
  }

  static MonoObject *watched_;
  static void (*probe_)();
  static std::atomic<int> asked_;
};

MonoObject *ToggleCallbackSpy::watched_;
void (*ToggleCallbackSpy::probe_)();
std::atomic<int> ToggleCallbackSpy::asked_;

// A peer that owns a reference to `native`, held by nothing but its toggle
// entry: made on a thread of its own, whose stack is gone when it returns,
// so that no stale pointer keeps the peer alive. Returns a weak handle that
// does not track resurrection.
uint32_t peer_held_only_by_its_toggle_ref(id native)
{
  uint32_t weak = 0;
  std::thread maker([&] {
    MonoThread *thread = mono_thread_attach(mono_get_root_domain());
    MonoObject *peer = mono_object_new(mono_domain_get(), nsobject_class);
    brevane_set_nsobject_handle(peer, native);
    brevane_set_nsobject_flags(peer, NativeObjectFlagsHasManagedRef);
    [native retain]; // the peer's reference, which its finalizer gives up
    gc_register_toggleref(peer, native, false);
    weak = mono_gchandle_new_weakref(peer, false);
    mono_thread_detach(thread);
  });
  maker.join();
  return weak;
}

// Whether the weak handle's target is alive, asked on a thread of its own so
// that the target's address never lands on this thread's stack, where the
// collector's conservative scan would find it and keep the object.
bool is_alive(uint32_t weak)
{
  bool alive = false;
  std::thread asker([&] {
    MonoThread *thread = mono_thread_attach(mono_get_root_domain());
    alive = mono_gchandle_get_target(weak) != nullptr;
    mono_thread_detach(thread);
  });
  asker.join();
  return alive;
}

TEST_F(ToggleDecision, FollowsTheFlagsAndTheNativeRetainCount)
{
  struct Row {
    uint8_t flags;
    bool has_native;
    unsigned long retain_count;
    MonoToggleRefStatus status;
  };
  const Row rows[] = {
      {0x20, true, 1, MONO_TOGGLE_REF_WEAK},   {0x20, true, 2, MONO_TOGGLE_REF_STRONG},
      {0x20, true, 3, MONO_TOGGLE_REF_STRONG}, {0x21, true, 1, MONO_TOGGLE_REF_DROP},
      {0x21, true, 2, MONO_TOGGLE_REF_DROP},   {0x00, true, 1, MONO_TOGGLE_REF_DROP},
      {0x00, true, 2, MONO_TOGGLE_REF_DROP},   {0x20, false, 0, MONO_TOGGLE_REF_DROP},
      {0x32, true, 2, MONO_TOGGLE_REF_STRONG}, // bits the decision ignores
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << int(row.flags) << std::dec << " count "
                                    << row.retain_count << (row.has_native ? "" : " no native object"));
    Native object([NSObject class]);
    retain_to(object, row.retain_count);
    Peer peer(row.has_native ? object.get() : nil, row.flags);
    EXPECT_EQ(gc_toggleref_callback(peer), row.status);
    for (unsigned long i = 1; i < row.retain_count; i++)
      [object.get() release];
  }
}

TEST_F(ManagedRef, CreateMakesAWeakHandleAndLetsTheRetainTrampolineSwitchIt)
{
  struct Row {
    const char *name;
    Class (*cls)();
    unsigned long retain_count_before;
    bool retain;
    bool has_word;
    bool weak;
  };
  Class (*plain)() = [] { return [NSObject class]; };
  const Row rows[] = {
      {"user type, no retain", user_class, 1, false, true, true},
      {"user type held elsewhere, no retain", user_class, 2, false, true, true},
      {"user type, retain", user_class, 1, true, true, false},
      {"user type held elsewhere, retain", user_class, 2, true, true, false},
      // Without the retain trampoline nothing switches the handle made at count 1.
      {"word only, retain", word_only_class, 1, true, true, true},
      {"plain object, retain", plain, 1, true, false, false},
      {"plain object, no retain", plain, 1, false, false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Native object(row.cls());
    retain_to(object, row.retain_count_before);
    Peer peer(object, NativeObjectFlagsNativeCreated);
    brevane_create_managed_ref(object, peer, row.retain);

    EXPECT_EQ(peer.flags(), NativeObjectFlagsNativeCreated | NativeObjectFlagsHasManagedRef);
    unsigned long count = row.retain_count_before + (row.retain ? 1 : 0);
    EXPECT_EQ(retain_count(object), count);
    uint32_t word = brevane_get_gchandle_with_flags(object);
    if (!row.has_word) {
      EXPECT_EQ(word, 0u);
    } else {
      EXPECT_EQ(word & GCHANDLE_MASK, GCHANDLE_HAS_MANAGED_REF | (row.weak ? GCHANDLE_WEAK : 0));
      EXPECT_EQ(handle_kind(handle_part(word)), row.weak ? HandleKind::WeakTrackingResurrection : HandleKind::Strong);
      EXPECT_EQ(mono_gchandle_get_target(handle_part(word)), peer.get());
    }
    for (unsigned long i = 1; i < count; i++)
      [object.get() release];
  }
}

// Threads that make peers for one object at once, while another retains and
// releases it, take its stale handle over once: the handle is freed by one
// of them (test builds stop at a second free), one new peer owns the word,
// and each takes exactly its own reference.
TEST_F(ManagedRef, PeersMadeAtOnceForOneObjectTakeItsStaleHandleOverOnce)
{
  constexpr int kThreads = 6, kRounds = 150;
  for (int round = 0; round < kRounds; round++) {
    Native object(user_class());
    Peer disposed(object);
    brevane_create_managed_ref(object, disposed, false);
    brevane_set_nsobject_flags(disposed, NativeObjectFlagsDisposed);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int t = 0; t < kThreads; t++)
      peers.push_back(std::make_unique<Peer>(object));

    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      MonoObject *peer = peers[t]->get();
      threads.push_back(bridgesupport::attached_thread([&, peer] {
        ready++;
        while (ready < kThreads + 1) {
        }
        brevane_create_managed_ref(object, peer, true);
      }));
    }
    threads.push_back(bridgesupport::attached_thread([&] {
      ready++;
      while (!stop) {
        [object.get() retain];
        [object.get() release];
      }
    }));
    for (int t = 0; t < kThreads; t++)
      threads[t].join();
    stop = true;
    threads.back().join();

    ASSERT_EQ(retain_count(object), 1u + kThreads) << "round " << round;
    MonoObject *owner = mono_gchandle_get_target(brevane_get_gchandle(object));
    bool owned_by_a_new_peer = false;
    for (auto &peer : peers)
      owned_by_a_new_peer |= owner == peer->get();
    ASSERT_TRUE(owned_by_a_new_peer) << "round " << round;
    for (int t = 0; t < kThreads; t++)
      [object.get() release];
  }
}

TEST_F(ManagedRef, CreateKeepsAnExistingHandle)
{
  Native object(user_class());
  Peer first(object);
  Peer second(object);
  brevane_create_managed_ref(object, first, false);
  uint32_t word = brevane_get_gchandle_with_flags(object);
  ASSERT_NE(handle_part(word), 0u);

  brevane_create_managed_ref(object, second, false);
  EXPECT_EQ(brevane_get_gchandle_with_flags(object), word);
  EXPECT_EQ(mono_gchandle_get_target(handle_part(word)), first.get());
  EXPECT_EQ(second.flags(), NativeObjectFlagsHasManagedRef) << "the flag is set all the same";
}

// A handle left by a disposed peer names no usable peer: the next peer takes
// the word over instead of living beside it without a handle.
TEST_F(ManagedRef, CreateReplacesTheHandleOfADisposedPeer)
{
  Native object(user_class());
  Peer disposed(object);
  Peer next(object);
  brevane_create_managed_ref(object, disposed, false);
  uint32_t old_handle = handle_part(brevane_get_gchandle_with_flags(object));
  ASSERT_NE(old_handle, 0u);
  brevane_set_nsobject_flags(disposed, NativeObjectFlagsDisposed);

  brevane_create_managed_ref(object, next, false);
  uint32_t word = brevane_get_gchandle_with_flags(object);
  EXPECT_EQ(mono_gchandle_get_target(handle_part(word)), next.get());
  EXPECT_EQ(word & GCHANDLE_MASK, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK) << "count 1, no retain: weak";
  EXPECT_EQ(next.flags(), NativeObjectFlagsHasManagedRef);
}

TEST_F(ManagedRef, ReleaseOnAUserTypeKeepsTheHandleClearsBit31AndReleases)
{
  struct Row {
    const char *name;
    bool weak;
  };
  const Row rows[] = {{"strong handle", false}, {"weak handle", true}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Native object(user_class());
    Peer peer(object);
    register_pairing(peer, object);
    if (row.weak) {
      // Two references with a weak handle: retain past the trampoline.
      brevane_create_managed_ref(object, peer, false);
      retain_bypassing_trampoline(object);
    } else {
      brevane_create_managed_ref(object, peer, true);
    }
    uint32_t word = brevane_get_gchandle_with_flags(object);
    ASSERT_EQ(retain_count(object), 2u);
    ASSERT_EQ(word & GCHANDLE_MASK, GCHANDLE_HAS_MANAGED_REF | (row.weak ? GCHANDLE_WEAK : 0));

    brevane_release_managed_ref(object, peer);
    EXPECT_EQ(brevane_get_gchandle_with_flags(object), word & ~GCHANDLE_HAS_MANAGED_REF);
    EXPECT_EQ(retain_count(object), 1u);
    EXPECT_EQ(peer.flags(), 0);
    EXPECT_TRUE(is_paired(object)) << "the pairing lasts until the object is deallocated";
  }
}

TEST_F(ManagedRef, ReleaseOnAPlainObjectUnpairsAndReleases)
{
  Native object([NSObject class]);
  Peer peer(object);
  register_pairing(peer, object);
  brevane_create_managed_ref(object, peer, true);
  ASSERT_EQ(retain_count(object), 2u);

  brevane_release_managed_ref(object, peer);
  EXPECT_FALSE(is_paired(object));
  EXPECT_EQ(retain_count(object), 1u);
  EXPECT_EQ(peer.flags(), 0);
}

// No managed code runs under the framework-peer lock: an object that ends
// while the lock is held (as when the host's release ends an array that held
// it) is unpaired only once the thread lets go of the lock.
TEST_F(ManagedRef, ADeallocUnderTheFrameworkPeerLockIsUnpairedAfterTheUnlock)
{
  auto object = std::make_unique<Native>(user_class());
  id native = object->get();
  Peer peer(native);
  register_pairing(peer, native);
  brevane_create_managed_ref(native, peer, false);
  ASSERT_NE(brevane_get_gchandle(native), 0u);

  brevane_framework_peer_lock();
  brevane_framework_peer_lock(); // recursive: only the outermost unlock runs it
  object->reset();
  EXPECT_TRUE(is_paired(native)) << "unpaired under the lock";
  brevane_framework_peer_unlock();
  EXPECT_TRUE(is_paired(native)) << "unpaired under the outer lock";
  brevane_framework_peer_unlock();
  EXPECT_FALSE(is_paired(native));
}

TEST_F(ToggleRegistration, SwitchesToWeakOnlyWhenAskedAndNotAlreadyWeak)
{
  struct Row {
    const char *name;
    bool user_type;
    unsigned long retain_count; // at which the handle is made
    bool switch_to_weak;
    bool new_handle;
  };
  const Row rows[] = {
      {"already weak", true, 1, true, false},
      {"strong, switch", true, 2, true, true},
      {"strong, no switch", true, 2, false, false},
      {"plain object", false, 2, true, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Native object(row.user_type ? user_class() : [NSObject class]);
    Peer peer(object);
    retain_to(object, row.retain_count);
    if (row.user_type)
      brevane_create_gchandle(object, peer, GCHANDLE_HAS_MANAGED_REF, false);
    brevane_set_nsobject_flags(peer, NativeObjectFlagsHasManagedRef);
    uint32_t word = brevane_get_gchandle_with_flags(object);
    {
      DropToggleRefOnExit drop(peer);
      gc_register_toggleref(peer, object, row.switch_to_weak);
      uint32_t after = brevane_get_gchandle_with_flags(object);
      if (row.new_handle) {
        EXPECT_NE(handle_part(after), handle_part(word));
        EXPECT_EQ(after & GCHANDLE_MASK, GCHANDLE_HAS_MANAGED_REF | GCHANDLE_WEAK);
        EXPECT_EQ(handle_kind(handle_part(after)), HandleKind::WeakTrackingResurrection);
        EXPECT_EQ(mono_gchandle_get_target(handle_part(after)), peer.get());
      } else {
        EXPECT_EQ(after, word);
      }
      // The entry is live: the collector asks about it.
      ToggleCallbackSpy spy(peer);
      full_collection();
      EXPECT_GT(spy.asked(), 0);
    }
    for (unsigned long i = 1; i < row.retain_count; i++)
      [object.get() release];
  }
}

// The decision is what the collector acts on: a peer nothing else holds
// lives while native code holds its object too, and goes once only the peer
// does; its finalizer then gives up the peer's reference.
TEST_F(ToggleRegistration, TheCollectorKeepsAnOtherwiseUnheldPeerExactlyWhileNativeCodeHoldsItsObject)
{
  id native = [[NSObject alloc] init];
  uint32_t weak = peer_held_only_by_its_toggle_ref(native);
  ASSERT_EQ(retain_count(native), 2u);
  for (int i = 0; i < 3; i++) {
    full_collection();
    EXPECT_TRUE(is_alive(weak)) << "collection " << i << ": the retain count is 2";
  }
  [native release]; // only the peer's reference is left: the entry turns weak
  full_collection();
  EXPECT_FALSE(is_alive(weak));
  mono_gchandle_free(weak);
}

TEST_F(FinalizationAwareness, OnlyNSObjectAndItsSubclassesAfterInitialization)
{
  struct Row {
    const char *name;
    MonoClass *klass;
    bool aware;
  };
  const Row rows[] = {
      {"Foundation.NSObject", nsobject_class, true},
      {"Foundation.NSString", binding_class("Foundation", "NSString"), true},
      {"BridgeTestTypes.Target", test_class("Target"), true},
      {"BridgeTestTypes.NativeThing", test_class("NativeThing"), false},
      {"System.String", mono_get_string_class(), false},
      {"System.Object", mono_get_object_class(), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NE(row.klass, nullptr);
    EXPECT_EQ(is_class_finalization_aware(row.klass) != 0, row.aware);
  }
  ClassCacheOverride uninitialized(nsobject_class, nullptr);
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.name) + " before initialization");
    EXPECT_FALSE(is_class_finalization_aware(row.klass));
  }
}

TEST_F(FinalizationAwareness, QueuingSetsTheFlagInPlace)
{
  struct Row {
    uint8_t before;
    uint8_t after;
  };
  const Row rows[] = {{0x00, 0x10}, {0x20, 0x30}, {0x11, 0x11}, {0x23, 0x33}};
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << int(row.before));
    Peer peer(nil, row.before);
    object_queued_for_finalization(peer);
    EXPECT_EQ(peer.flags(), row.after);
  }
}

// The lock probe: a thread Mono does not know of, so the stopped world does
// not stop it, takes the lock as soon as it can and notes whether the world
// was stopped at that moment.
struct LockProbe {
  std::mutex mutex;
  std::condition_variable changed;
  bool world_stopped = false;
  bool started = false;
  bool taken = false;
  bool taken_while_stopped = false;
};
LockProbe *lock_probe;

// Inside the collector's first question: lets the probe try while the world
// is stopped, and gives it ample time to get the lock if it were free.
void probe_in_stopped_world()
{
  std::unique_lock<std::mutex> hold(lock_probe->mutex);
  lock_probe->world_stopped = true;
  lock_probe->started = true;
  lock_probe->changed.notify_all();
  lock_probe->changed.wait_for(hold, std::chrono::milliseconds(200), [] { return lock_probe->taken; });
  lock_probe->world_stopped = false;
}

TEST_F(CollectorLock, HeldFromBeforeTheWorldStopsUntilItRestarts)
{
  Native object([NSObject class]);
  retain_to(object, 2);
  Peer peer(object, NativeObjectFlagsHasManagedRef);
  LockProbe probe;
  lock_probe = &probe;
  std::thread other([&] {
    {
      std::unique_lock<std::mutex> hold(probe.mutex);
      probe.changed.wait(hold, [&] { return probe.started; });
    }
    brevane_framework_peer_lock();
    {
      std::lock_guard<std::mutex> hold(probe.mutex);
      probe.taken = true;
      probe.taken_while_stopped = probe.world_stopped;
      probe.changed.notify_all();
    }
    brevane_framework_peer_unlock();
  });
  {
    DropToggleRefOnExit drop(peer);
    gc_register_toggleref(peer, object, false);
    ToggleCallbackSpy spy(peer, probe_in_stopped_world);
    full_collection();
    ASSERT_GT(spy.asked(), 0) << "the collector asked nothing: the probe never ran";
  }
  other.join();
  lock_probe = nullptr;
  EXPECT_TRUE(probe.taken);
  EXPECT_FALSE(probe.taken_while_stopped) << "another thread took the lock while the world was stopped";
  [object.get() release];
}

} // namespace
