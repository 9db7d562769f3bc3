// What the dynamic trampoline tests share: the initialized runtime, a fake
// argument iterator and return marshaller, and test callbacks in the
// managed-callback slots the engine uses, which hand it the managed methods
// of TrampolineTestTypes.dll.
#ifndef BREVANE_TRAMPOLINE_FIXTURE_H
#define BREVANE_TRAMPOLINE_FIXTURE_H

#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include "brevane.h"
#include "delegates.h"
#include "trampolines-invoke.h"

namespace trampolinetest {

// One native argument: up to 32 bytes, as the iterator hands them over.
struct Arg {
  uint8_t bytes[32] = {};
  template <typename T> static Arg of(T value)
  {
    static_assert(sizeof(T) <= 32, "fits");
    Arg arg;
    memcpy(arg.bytes, &value, sizeof value);
    return arg;
  }
};

// The iterator's context: the prepared arguments and what it was asked.
struct FakeArgs {
  std::vector<Arg> values;
  size_t next = 0;
  int starts = 0;
  int ends = 0;
  std::vector<std::string> types;
  std::vector<size_t> sizes;
  int fail_at = -1;                                 // index of the argument whose read reports an exception
  const char *failure = "The test iterator failed"; // its message
  const char *result_failure = nullptr;             // the marshaller's, when it fails
};

// What the return marshaller received; managed values are held by handle.
struct Returned {
  std::string type;
  size_t size = 0;
  void *raw = nullptr; // the value itself
  uint32_t value_handle = 0;
  MonoType *return_type = nullptr;
  bool retain = false;
  MonoMethod *method = nullptr;
  bool had_desc = false;
  int32_t desc_flags = 0;
};

// What the managed lookup hands the engine for the next call.
struct Lookup {
  MonoMethod *method = nullptr;
  int32_t flags = 0;
  std::vector<std::pair<int, MonoObject *>> bindas; // (entry, reflection type)
  MonoObject *this_object = nullptr;
};

// Test state the replaced slots read and record.
struct Slots {
  Lookup lookup;
  int method_for_selector_calls = 0;
  int method_and_object_calls = 0;
  bool last_is_static = false;
  Class last_class = Nil;
  std::set<int> transient; // managed parameter indexes
  std::vector<int> transient_asked;
  std::vector<id> disposed; // native handles of disposed peers
  bool dispose_fails = false;
  int32_t managed_exception_mode = 2; // what the mode callback answers
};
extern Slots slots;

class TrampolineTest : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Runs the engine for `selector` on `receiver` with the prepared arguments.
  void call(int32_t kind, id receiver, const char *selector, std::vector<Arg> values, int fail_at = -1);

  // The messages of the next calls' iterator and marshaller failures.
  const char *iterator_failure = "The test iterator failed";
  const char *marshaller_failure = nullptr;

  FakeArgs args;
  std::vector<Returned> returned;

private:
  NSAutoreleasePool *pool_ = nil;
  ManagedDelegates saved_;
  int32_t saved_mode_ = 0;
};

// Native classes whose messages have test signatures: the receiver's class
// (its implementations are never run) and its superclass.
Class receiver_class();
Class base_class();
int base_init_calls();
// A new native instance (leaked: its peer outlives the test).
id new_receiver();
// The receiver's peer, made now if missing.
MonoObject *peer_of(id native);

MonoClass *test_class(const char *name);
MonoMethod *test_method(const char *name, int parameters);
MonoMethod *test_ctor(int parameters);
MonoObject *reflection_type(MonoClass *klass);
int32_t static_int(const char *field);
intptr_t static_intptr(const char *field);

// Managed values read back.
std::string string_of(MonoObject *string);
template <typename T> T unbox(MonoObject *boxed)
{
  T value;
  memcpy(&value, mono_object_unbox(boxed), sizeof value);
  return value;
}
MonoObject *target(uint32_t handle);

// The NSException a managed exception became, as "name: reason".
std::string ns_exception_text(NSException *exception);

// Standard error written while `body` ran.
template <typename Body> std::string capture_stderr(Body body);
std::string capture_stderr_of(void (*body)(void *), void *context);
template <typename Body> std::string capture_stderr(Body body)
{
  return capture_stderr_of([](void *b) { (*static_cast<Body *>(b))(); }, &body);
}

void abort_without_crash_report();

} // namespace trampolinetest

#endif
