// One message through our objc_msgSend against looking the method up with
// the runtime's objc_msg_lookup and calling the IMP directly.
#import <Foundation/Foundation.h>
#include <objc/message.h>

#include "ratio.h"

@interface BenchTarget : NSObject
- (long)add:(long)x;
@end
@implementation BenchTarget
- (long)add:(long)x
{
  return x + 1;
}
@end

static void BM_objc_msgSend(benchmark::State &state)
{
  id target = [[BenchTarget alloc] init];
  SEL sel = @selector(add:);
  auto send = reinterpret_cast<long (*)(id, SEL, long)>(objc_msgSend);
  long v = 0;
  for (auto _ : state) {
    v = send(target, sel, v);
    benchmark::DoNotOptimize(v);
  }
  [target release];
}
BENCHMARK(BM_objc_msgSend);

static void BM_lookup_then_call(benchmark::State &state)
{
  id target = [[BenchTarget alloc] init];
  SEL sel = @selector(add:);
  long v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    IMP imp = objc_msg_lookup(target, sel);
    v = reinterpret_cast<long (*)(id, SEL, long)>(imp)(target, sel, v);
    benchmark::DoNotOptimize(v);
  }
  [target release];
}
BENCHMARK(BM_lookup_then_call);

int main(int argc, char **argv)
{
  return bench::run_and_print_ratios(argc, argv, {{"BM_objc_msgSend", "BM_lookup_then_call", 1.10}});
}
