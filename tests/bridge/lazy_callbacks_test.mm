// The managed callbacks are made on first use: after initialization a slot
// holds the host's stand-in until its first call, which makes the slot's own
// function pointer (compiling its native-to-managed wrapper) and puts it in
// the table; a slot that was replaced meanwhile keeps its replacement.
#include "bridge-fixture.h"

#include <atomic>
#include <thread>
#include <vector>

#include <mono/metadata/object.h>

#include "bridge-runtime.h"
#include "delegates.h"

namespace {

using bridgetest::BridgeTest;

// Slot 13 is never called by the host: only this test calls it.
constexpr int kUnusedSlot = 13;
// Slot 27 answers a new managed exception for an error code.
constexpr int kProductExceptionSlot = 27;

void *slot_value(int slot)
{
  return __atomic_load_n(&reinterpret_cast<void **>(&delegates)[slot], __ATOMIC_ACQUIRE);
}

std::string class_name_of_handle(GCHandle handle)
{
  MonoObject *object = mono_gchandle_get_target(handle);
  return object == nullptr ? "(none)" : mono_class_get_name(mono_object_get_class(object));
}

using ProductExceptionFn = GCHandle (*)(int32_t code, const char *message, GCHandle *exception);

class LazyCallbacksTest : public BridgeTest {};

TEST_F(LazyCallbacksTest, AStandInUntilTheFirstCallThenTheSlotsOwnPointer)
{
  void *stand_in = delegates_stand_ins()[kUnusedSlot];
  ASSERT_EQ(slot_value(kUnusedSlot), stand_in) << "no earlier call";
  EXPECT_EQ(brevane_get_nsobject(1, 2), 0);
  void *own = slot_value(kUnusedSlot);
  EXPECT_NE(own, stand_in);
  EXPECT_NE(own, nullptr);
  EXPECT_EQ(brevane_get_nsobject(1, 2), 0);
  EXPECT_EQ(slot_value(kUnusedSlot), own) << "made once";
}

// Every call here goes through the stand-in, from eight threads at once:
// each gets the managed answer and the table ends with one pointer.
TEST_F(LazyCallbacksTest, StandInsRacingOnOneSlot)
{
  auto stand_in = reinterpret_cast<ProductExceptionFn>(delegates_stand_ins()[kProductExceptionSlot]);
  std::atomic<int> ready{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.push_back(bridgesupport::attached_thread([&] {
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      for (int i = 0; i < 50; i++) {
        GCHandle exception = 0;
        GCHandle handle = stand_in(8001, "racing", &exception);
        if (exception != 0 || class_name_of_handle(handle) != "ProductException")
          wrong.fetch_add(1);
        mono_gchandle_free(handle);
      }
    }));
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
  void *own = slot_value(kProductExceptionSlot);
  EXPECT_NE(own, reinterpret_cast<void *>(stand_in));
  GCHandle exception = 0;
  GCHandle handle = reinterpret_cast<ProductExceptionFn>(own)(1, "after", &exception);
  EXPECT_EQ(class_name_of_handle(handle), "ProductException");
  mono_gchandle_free(handle);
}

GCHandle fake_product_exception(int32_t, const char *, GCHandle *)
{
  return 0;
}

TEST_F(LazyCallbacksTest, AReplacedSlotKeepsItsReplacement)
{
  auto stand_in = reinterpret_cast<ProductExceptionFn>(delegates_stand_ins()[kProductExceptionSlot]);
  bridgetest::SlotReplacement<ProductExceptionFn> replaced(delegates.create_product_exception_for_error,
                                                           fake_product_exception);
  GCHandle exception = 0;
  GCHandle handle = stand_in(8002, "through the stand-in", &exception);
  EXPECT_EQ(exception, 0u);
  EXPECT_EQ(class_name_of_handle(handle), "ProductException");
  mono_gchandle_free(handle);
  EXPECT_EQ(delegates.create_product_exception_for_error, &fake_product_exception);
}

void *make_nothing(int32_t)
{
  return nullptr;
}

TEST_F(LazyCallbacksTest, ACallbackThatCannotBeMadeIsFatal)
{
  EXPECT_DEATH(
      {
        brevane_lazy_callbacks(make_nothing);
        reinterpret_cast<intptr_t (*)(intptr_t, intptr_t)>(delegates_stand_ins()[kUnusedSlot])(1, 2);
      },
      "Brevane.iOS: Could not make the managed callback of slot 13\\.");
}

} // namespace
