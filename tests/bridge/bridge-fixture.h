// What the object-bridge tests share: the initialized runtime, native
// objects of a run-time-registered user type, raw managed peers, and probes
// that let a test see what the host did.
#ifndef BREVANE_BRIDGE_FIXTURE_H
#define BREVANE_BRIDGE_FIXTURE_H

#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include "brevane.h"
#include "gchandle.h"

namespace bridgetest {

class BridgeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

private:
  NSAutoreleasePool *pool_ = nil;
};

// The class the binding would register for an app type: retain, release and
// the GC-handle word all through the host's trampolines.
Class user_class();
// An app type whose word lives in the dictionary but whose retain and release
// are NSObject's own, so nothing switches its handle.
Class word_only_class();

// Owns one reference to a new instance of `cls`.
class Native {
public:
  explicit Native(Class cls);
  ~Native();
  Native(const Native &) = delete;
  Native &operator=(const Native &) = delete;

  id get() const { return object_; }
  operator id() const { return object_; }
  // Gives up the owned reference now (deallocating the object if it was the
  // last one).
  void reset();

private:
  id object_;
};

unsigned long retain_count(id object);
// Retains `object` through its class's own retain until its count is `count`.
void retain_to(id object, unsigned long count);
// Retains with NSObject's retain, bypassing the class's trampoline.
void retain_bypassing_trampoline(id object);

// A raw peer: an instance of the binding's Foundation.NSObject whose
// constructor never ran, with its native pointer and flag byte written in
// place. Pinned for its life, since the collector may move unpinned objects.
class Peer {
public:
  explicit Peer(id native, uint8_t flags = 0);
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  MonoObject *get() const { return object_; }
  operator MonoObject *() const { return object_; }
  uint8_t flags() const { return brevane_get_nsobject_flags(object_); }

private:
  MonoObject *object_;
  uint32_t pin_;
};

// Clears the word on exit, so that no made-up handle reaches the dealloc
// notification.
class ClearWordOnExit {
public:
  explicit ClearWordOnExit(id object) : object_(object) {}
  ~ClearWordOnExit() { brevane_clear_gchandle(object_); }
  ClearWordOnExit(const ClearWordOnExit &) = delete;
  ClearWordOnExit &operator=(const ClearWordOnExit &) = delete;

private:
  id object_;
};

// Toggle entries cannot be removed, only dropped by the collector's question:
// on exit the peer is marked disposed and a full collection forgets it,
// before its native object goes away.
class DropToggleRefOnExit {
public:
  explicit DropToggleRefOnExit(MonoObject *peer) : peer_(peer) {}
  ~DropToggleRefOnExit();
  DropToggleRefOnExit(const DropToggleRefOnExit &) = delete;
  DropToggleRefOnExit &operator=(const DropToggleRefOnExit &) = delete;

private:
  MonoObject *peer_;
};

void full_collection();

// For the statement of a death test: the runtime's crash report on SIGABRT
// takes seconds and buries the message under pages of its own.
void abort_without_crash_report();

// Mono keeps a handle's kind in its low bits; these are learnt from handles
// made with the same calls the host uses.
enum class HandleKind { Strong, WeakTrackingResurrection, Other };
HandleKind handle_kind(uint32_t handle);
inline uint32_t handle_part(uint32_t word)
{
  return word & ~GCHANDLE_MASK;
}

// Puts `replacement` into one slot of the managed-callback table for the
// scope, so that a test sees whether and how the host calls it.
template <typename Fn> class SlotReplacement {
public:
  SlotReplacement(Fn &slot, Fn replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
  ~SlotReplacement() { slot_ = saved_; }
  SlotReplacement(const SlotReplacement &) = delete;
  SlotReplacement &operator=(const SlotReplacement &) = delete;

private:
  Fn &slot_;
  Fn saved_;
};

// Sets one of the host's cached classes for the scope.
class ClassCacheOverride {
public:
  ClassCacheOverride(MonoClass *&cache, MonoClass *value) : cache_(cache), saved_(cache) { cache_ = value; }
  ~ClassCacheOverride() { cache_ = saved_; }
  ClassCacheOverride(const ClassCacheOverride &) = delete;
  ClassCacheOverride &operator=(const ClassCacheOverride &) = delete;

private:
  MonoClass *&cache_;
  MonoClass *saved_;
};

// Whether the binding's peer table pairs a peer with `native`.
bool is_paired(id native);

// The exception a strong handle names (the handle is freed).
struct ManagedException {
  std::string type; // namespace and name
  std::string message;
};
ManagedException take_exception(uint32_t handle);

MonoClass *binding_class(const char *name_space, const char *name);
// A class of the test assembly BridgeTestTypes.dll, namespace BridgeTestTypes.
MonoClass *test_class(const char *name);
MonoMethod *test_method(const char *class_name, const char *method, int parameters);
// Runs a static method of the test assembly that takes one pointer.
MonoObject *invoke_static(MonoMethod *method, void *argument);

std::string pointer_text(const void *pointer);

} // namespace bridgetest

#endif
