// Blocks and delegates against a real JIT and the real binding: clang blocks
// become managed delegates, managed delegates become blocks, and the
// descriptor helpers count copies and free the shared descriptor.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include "blocks.h"
#include "bridge-runtime.h"
#include "delegates.h"
#include "exceptions.h"

// Frees of one watched address are counted; everything else passes through
// to the allocator in use: the sanitizers' (their interceptor, which this
// definition replaces) when the test is built with them, else the C
// library's.
extern "C" void __libc_free(void *pointer);
extern "C" void __interceptor_free(void *pointer) __attribute__((weak));
static std::atomic<void *> watched_pointer{nullptr};
static std::atomic<int> watched_frees{0};
extern "C" __attribute__((visibility("default"))) void free(void *pointer)
{
  if (pointer != nullptr && pointer == watched_pointer.load(std::memory_order_relaxed))
    watched_frees++;
  if (__interceptor_free != nullptr)
    __interceptor_free(pointer);
  else
    __libc_free(pointer);
}

namespace {

void watch(void *pointer)
{
  watched_frees = 0;
  watched_pointer = pointer;
}

MonoClass *methods_class()
{
  static MonoClass *klass = [] {
    MonoAssembly *assembly = mono_domain_assembly_open(mono_domain_get(), BLOCK_TEST_TYPES);
    return assembly == nullptr ? nullptr
                               : mono_class_from_name(mono_assembly_get_image(assembly), "BlockTestTypes", "Methods");
  }();
  return klass;
}

MonoMethod *method(const char *name, int parameters)
{
  return mono_class_get_method_from_name(methods_class(), name, parameters);
}

// Runs a static managed method; a managed exception fails the test.
MonoObject *invoke(MonoMethod *m, void **arguments)
{
  MonoObject *thrown = nullptr;
  MonoObject *result = mono_runtime_invoke(m, nullptr, arguments, &thrown);
  EXPECT_EQ(thrown, nullptr);
  return result;
}

template <typename T> T unbox(MonoObject *boxed)
{
  T value;
  memcpy(&value, mono_object_unbox(boxed), sizeof value);
  return value;
}

std::string exception_text(GCHandle handle)
{
  MonoObject *exception = mono_gchandle_get_target(handle);
  MonoString *message = nullptr;
  MonoClass *klass = mono_object_get_class(exception);
  MonoProperty *property = mono_class_get_property_from_name(mono_get_exception_class(), "Message");
  message = reinterpret_cast<MonoString *>(mono_property_get_value(property, exception, nullptr, nullptr));
  char *text = mono_string_to_utf8(message);
  std::string result = std::string(mono_class_get_namespace(klass)) + "." + mono_class_get_name(klass) + ": " + text;
  mono_free(text);
  return result;
}

// Counts the live copies of the blocks that capture it.
int trackers;
struct Tracker {
  Tracker() { trackers++; }
  Tracker(const Tracker &) { trackers++; }
  ~Tracker() { trackers--; }
};

// The managed callbacks of this Part, counted on the way to the real ones.
ManagedDelegates real;
int creator_calls;
int proxy_calls;

MonoObject *counted_creator(MonoObject *m, int32_t parameter, GCHandle *exception)
{
  creator_calls++;
  return real.get_block_wrapper_creator(m, parameter, exception);
}

MonoObject *counted_proxy(MonoObject *creator, void *block, GCHandle *exception)
{
  proxy_calls++;
  return real.create_block_proxy(creator, block, exception);
}

MonoObject *failing_proxy(MonoObject *creator, void *block, GCHandle *exception)
{
  proxy_calls++;
  *exception =
      mono_gchandle_new(reinterpret_cast<MonoObject *>(brevane_create_exception("The test proxy failed")), false);
  return nullptr;
}

class Blocks : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    bridgesupport::start_runtime(BLOCKS_MANAGED_DIR);
    real = delegates;
  }
  void SetUp() override
  {
    pool_ = [[NSAutoreleasePool alloc] init];
    creator_calls = proxy_calls = 0;
    delegates.get_block_wrapper_creator = counted_creator;
    delegates.create_block_proxy = counted_proxy;
  }
  void TearDown() override
  {
    delegates = real;
    watched_pointer = nullptr;
    [pool_ drain];
  }

  MonoObject *to_delegate(const char *name, int parameters, void *block)
  {
    GCHandle exception = 0;
    MonoObject *d =
        brevane_get_delegate_for_block_parameter(method(name, parameters), 0xFFFFFFFF, 0, block, &exception);
    EXPECT_EQ(exception, 0u);
    return d;
  }

private:
  NSAutoreleasePool *pool_ = nil;
};

TEST_F(Blocks, BlockParametersBecomeDelegatesThatRunTheBlocks)
{
  int captured = 100;
  struct Row {
    int (^block)(int);
    int32_t value;
    int32_t expected;
  };
  // Named first: the formatter cannot lay out block literals inside a
  // braced table.
  int (^increment)(int) = ^(int v) {
    return v + 1;
  };
  int (^square)(int) = ^(int v) {
    return v * v;
  };
  int (^add_captured)(int) = ^(int v) {
    return v + captured;
  };
  const Row rows[] = {{increment, 41, 42}, {square, -7, 49}, {add_captured, 5, 105}};
  for (const Row &row : rows) {
    MonoObject *d = to_delegate("Apply", 2, reinterpret_cast<void *>(row.block));
    ASSERT_NE(d, nullptr);
    int32_t value = row.value;
    void *arguments[] = {d, &value};
    EXPECT_EQ(unbox<int32_t>(invoke(method("Apply", 2), arguments)), row.expected) << row.value;
  }

  // Doubles, one-byte BOOLs and 64-bit integers keep their registers and widths.
  double (^mixed)(double, BOOL, int64_t) = ^(double a, BOOL negate, int64_t b) {
    return (negate ? -a : a) * 2 + static_cast<double>(b);
  };
  MonoObject *mix = to_delegate("ApplyMix", 4, reinterpret_cast<void *>(mixed));
  double a = 1.25;
  bool negate = true;
  int64_t b = int64_t(1) << 40;
  void *arguments[] = {mix, &a, &negate, &b};
  EXPECT_EQ(unbox<double>(invoke(method("ApplyMix", 4), arguments)), -2.5 + 1099511627776.0);
}

TEST_F(Blocks, ANilBlockGivesNullAndAsksNothing)
{
  GCHandle exception = 0;
  EXPECT_EQ(brevane_get_delegate_for_block_parameter(method("Nil", 1), 0xFFFFFFFF, 0, nullptr, &exception), nullptr);
  EXPECT_EQ(exception, 0u);
  EXPECT_EQ(creator_calls, 0);
  EXPECT_EQ(proxy_calls, 0);
}

TEST_F(Blocks, TheCreatorOfAMethodParameterIsAskedForOnce)
{
  int (^block)(int) = ^(int v) {
    return v + 2;
  };
  for (int i = 0; i < 2; i++)
    ASSERT_NE(to_delegate("Cached", 1, reinterpret_cast<void *>(block)), nullptr);
  EXPECT_EQ(creator_calls, 1);
  EXPECT_EQ(proxy_calls, 2);
}

TEST_F(Blocks, AFailingProxyReleasesTheCopyAndGivesNull)
{
  delegates.create_block_proxy = failing_proxy;
  int before = trackers;
  {
    Tracker tracker;
    int (^block)(int) = ^(int v) {
      (void)tracker;
      return v;
    };
    GCHandle exception = 0;
    EXPECT_EQ(brevane_get_delegate_for_block_parameter(method("Failing", 1), 0xFFFFFFFF, 0,
                                                       reinterpret_cast<void *>(block), &exception),
              nullptr);
    ASSERT_NE(exception, 0u);
    EXPECT_EQ(exception_text(exception), "System.Exception: The test proxy failed");
    mono_gchandle_free(exception);
    EXPECT_EQ(proxy_calls, 1);
    // Only the tracker and the stack block's own capture are left.
    EXPECT_EQ(trackers, before + 2);
  }
  EXPECT_EQ(trackers, before);
}

TEST_F(Blocks, ACreatorNamedByATokenIsAStaticMethodThatMakesTheDelegate)
{
  delegates.get_method_from_token = [](uint32_t token, GCHandle *exception) -> MonoObject * {
    EXPECT_EQ(token, 0x1234567u);
    return reinterpret_cast<MonoObject *>(mono_method_get_object(mono_domain_get(), method("Offset", 1), nullptr));
  };
  int (^block)(int) = ^(int v) {
    return v;
  };
  GCHandle exception = 0;
  MonoObject *d = brevane_get_delegate_for_block_parameter(method("Apply", 2), 0x1234567u, 0,
                                                           reinterpret_cast<void *>(block), &exception);
  ASSERT_EQ(exception, 0u);
  EXPECT_EQ(creator_calls, 0);
  EXPECT_EQ(proxy_calls, 1);
  int32_t value = 1;
  void *arguments[] = {d, &value};
  EXPECT_EQ(unbox<int32_t>(invoke(method("Apply", 2), arguments)), 1001);
}

TEST_F(Blocks, DelegatesBecomeBlocksThatRunThem)
{
  GCHandle exception = 0;
  MonoObject *doubler = invoke(method("Doubler", 0), nullptr);
  void *block = brevane_get_block_for_delegate(method("Doubler", 0), doubler, nullptr, &exception);
  ASSERT_EQ(exception, 0u);
  ASSERT_NE(block, nullptr);
  auto *literal = static_cast<BlockLiteral *>(block);
  BlockDescriptor *descriptor = literal->descriptor;
  EXPECT_EQ(descriptor->size, 48u);
  EXPECT_EQ(descriptor->copy_helper, brevane_copy_helper);
  EXPECT_EQ(descriptor->dispose_helper, brevane_dispose_helper);
  EXPECT_EQ(descriptor->ref_count, 1);
  EXPECT_EQ(mono_gchandle_get_target(static_cast<uint32_t>(literal->heap_gchandle)), doubler);
  EXPECT_EQ(reinterpret_cast<int (^)(int)>(block)(21), 42);

  // A second reference to a heap block is the same copy.
  EXPECT_EQ(brevane_block_copy(block), block);
  EXPECT_EQ(descriptor->ref_count, 1);
  watch(descriptor);
  brevane_block_release(block);
  EXPECT_EQ(watched_frees, 0);
  brevane_block_release(block);
  EXPECT_EQ(watched_frees, 1);

  MonoObject *mixer = invoke(method("Mixer", 0), nullptr);
  void *mix = brevane_get_block_for_delegate(method("Mixer", 0), mixer, nullptr, &exception);
  ASSERT_EQ(exception, 0u);
  EXPECT_EQ(reinterpret_cast<double (^)(double, BOOL, int64_t)>(mix)(1.5, YES, 10), 8.5);
  brevane_block_release(mix);

  GCHandle none = 0;
  EXPECT_EQ(brevane_get_block_for_delegate(method("Doubler", 0), nullptr, nullptr, &none), nullptr);
  EXPECT_EQ(none, 0u);
}

TEST_F(Blocks, CopiesShareTheDescriptorAndTheLastDisposalFreesIt)
{
  EXPECT_EQ(brevane_get_block_descriptor(), &brevane_block_descriptor);
  EXPECT_EQ(brevane_block_descriptor.reserved, 0u);
  EXPECT_EQ(brevane_block_descriptor.size, 48u);
  EXPECT_EQ(brevane_block_descriptor.signature, nullptr);
  EXPECT_EQ(brevane_block_descriptor.ref_count, 0);

  MonoObject *target = invoke(method("Doubler", 0), nullptr);
  GCHandle stack = mono_gchandle_new(target, false);
  auto *descriptor = static_cast<BlockDescriptor *>(malloc(sizeof(BlockDescriptor)));
  *descriptor = brevane_block_descriptor;
  descriptor->ref_count = 1;
  // A copy with its own handle, and a second copy made from it.
  BlockLiteral first = {};
  first.descriptor = descriptor;
  first.stack_gchandle = stack;
  first.heap_gchandle = mono_gchandle_new(target, false);
  BlockLiteral second = {};
  brevane_copy_helper(&second, &first);
  EXPECT_EQ(descriptor->ref_count, 2);
  EXPECT_EQ(second.descriptor, descriptor);
  EXPECT_NE(second.heap_gchandle, first.heap_gchandle);
  EXPECT_NE(second.heap_gchandle, uint64_t(stack));
  EXPECT_EQ(mono_gchandle_get_target(static_cast<uint32_t>(second.heap_gchandle)), target);

  watch(descriptor);
  struct Step {
    BlockLiteral *block;
    int frees;
  };
  const Step steps[] = {{&second, 0}, {&first, 1}};
  for (const Step &step : steps) {
    brevane_dispose_helper(step.block);
    EXPECT_EQ(step.block->heap_gchandle, ~uint64_t(0));
    EXPECT_EQ(step.block->descriptor, nullptr);
    EXPECT_EQ(watched_frees, step.frees);
  }
  mono_gchandle_free(stack);
}

} // namespace
