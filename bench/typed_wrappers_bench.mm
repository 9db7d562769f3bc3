// A catching typed wrapper (brevane_IntPtr_objc_msgSend_IntPtr) against a
// direct objc_msgSend P/Invoke of the same signature, both called from
// managed code in loops of 1000 sends.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include "bridge-runtime.h"
#include "ratio.h"

@interface TypedWrapperBenchTarget : NSObject
- (void *)next:(void *)value;
@end

@implementation TypedWrapperBenchTarget
- (void *)next:(void *)value
{
  return static_cast<char *>(value) + 1;
}
@end

namespace {

constexpr int sends_per_loop = 1000;

MonoMethod *bench_method(const char *name)
{
  bridgesupport::start_runtime(BRIDGE_MANAGED_DIR);
  static MonoImage *image = [] {
    MonoAssembly *assembly = mono_domain_assembly_open(mono_domain_get(), TYPED_WRAPPER_BENCH_DLL);
    return mono_assembly_get_image(assembly);
  }();
  MonoClass *cls = mono_class_from_name(image, "", "TypedWrapperBench");
  return mono_class_get_method_from_name(cls, name, 3);
}

void run_loops(benchmark::State &state, const char *name)
{
  MonoMethod *method = bench_method(name);
  id target = [[TypedWrapperBenchTarget alloc] init];
  SEL sel = @selector(next:);
  int count = sends_per_loop;
  void *args[] = {&target, &sel, &count};
  for (auto _ : state) {
    MonoObject *result = mono_runtime_invoke(method, nullptr, args, nullptr);
    benchmark::DoNotOptimize(result);
  }
  [target release];
  state.SetItemsProcessed(state.iterations() * sends_per_loop);
}

void BM_catching_typed_wrapper(benchmark::State &state)
{
  run_loops(state, "Wrapped");
}
BENCHMARK(BM_catching_typed_wrapper);

void BM_direct_objc_msgSend(benchmark::State &state)
{
  run_loops(state, "Direct");
}
BENCHMARK(BM_direct_objc_msgSend);

} // namespace

int main(int argc, char **argv)
{
  return bench::run_and_print_ratios(argc, argv, {{"BM_catching_typed_wrapper", "BM_direct_objc_msgSend", 1.3}});
}
