// The two directions of a bridge call against a baseline of the same run:
// - native messages into exported managed methods (the dynamic engine, for
//   scalars, objects, strings and a 24-byte structure, and the generated
//   trampolines of the binding's own generated class) against
//   mono_runtime_invoke of the same method on the same peer with the same
//   managed values, beside the floor of a compiled call (thread attach,
//   peer read, the thunk of the method's shim);
// - a managed send through the binding's Messaging (the host's dynamic
//   wrapper) against the same send straight into objc_msgSend;
// - what one autorelease pool keeps of 1,000,000 native-to-managed calls.
// The steps that fill a kept answer are measured alone as well.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/objc-internal.h>
#include <objc/runtime.h>

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include "bridge-runtime.h"
#include "delegates.h"
#include "gchandle.h"
#include "ratio.h"
#include "registrar-generated.h"
#include "runtime.h"
#include "trampolines-invoke.h"
#include "trampolines.h"

namespace {

struct Triple {
  double x, y, z;
};

struct Managed {
  MonoImage *image = nullptr;
  MonoClass *bench = nullptr;
  MonoMethod *add = nullptr;
  MonoMethod *pick = nullptr;
  MonoMethod *echo = nullptr;
  MonoMethod *move = nullptr;
  id other = nil;                   // a second object with a peer
  id probe = nil;                   // of a generated class
  uint32_t probe_peer = 0;          // strong handle to its peer
  MonoMethod *probe_add = nullptr;  // its addInt:toLong:
  MonoMethod *probe_echo = nullptr; // its echo: (an object in, the same out)
  uint32_t other_peer = 0;          // strong handle to it
  uint32_t echo_string = 0;         // strong handle to a managed string like the native one sent
  // The thunk of the binding's catching shim of Add (the engine's compiled entry).
  MonoObject *(*add_thunk)(MonoObject *, void **, void *, MonoException **) = nullptr;
  MonoMethod *send_through_wrapper = nullptr;
  MonoMethod *send_direct = nullptr;
  id target = nil;
  uint32_t peer = 0; // strong handle to the target's peer
  void (*empty_lookup)(Class, SEL, uint8_t, id, MonoObject **, void *, uint32_t *) = nullptr;
};

MonoObject *invoke_static(MonoMethod *method, void **args)
{
  MonoObject *exception = nullptr;
  MonoObject *result = mono_runtime_invoke(method, nullptr, args, &exception);
  if (exception != nullptr) {
    fprintf(stderr, "crossing_bench: %s threw\n", mono_method_get_name(method));
    abort();
  }
  return result;
}

Managed &managed()
{
  static Managed m = [] {
    // As the launcher's set-up hook does: the binding's generated classes and their map.
    brevane_create_classes_Brevane_iOS();
    bridgesupport::start_runtime(BRIDGE_MANAGED_DIR);
    Managed m;
    MonoAssembly *assembly = mono_domain_assembly_open(mono_domain_get(), CROSSING_BENCH_DLL);
    if (assembly == nullptr) {
      fprintf(stderr, "crossing_bench: cannot open %s\n", CROSSING_BENCH_DLL);
      abort();
    }
    m.image = mono_assembly_get_image(assembly);
    m.bench = mono_class_from_name(m.image, "", "CrossingBench");
    MonoClass *target_class = mono_class_from_name(m.image, "", "CrossingBenchTarget");
    m.add = mono_class_get_method_from_name(target_class, "Add", 2);
    m.pick = mono_class_get_method_from_name(target_class, "Pick", 2);
    m.echo = mono_class_get_method_from_name(target_class, "Echo", 1);
    m.move = mono_class_get_method_from_name(target_class, "Move", 1);
    m.send_through_wrapper = mono_class_get_method_from_name(m.bench, "SendThroughWrapper", 3);
    m.send_direct = mono_class_get_method_from_name(m.bench, "SendDirect", 3);
    MonoObject *handle = invoke_static(mono_class_get_method_from_name(m.bench, "Target", 0), nullptr);
    m.target = *static_cast<id *>(mono_object_unbox(handle));
    m.peer =
        mono_gchandle_new(invoke_static(mono_class_get_method_from_name(m.bench, "TargetPeer", 0), nullptr), false);
    MonoObject *other = invoke_static(mono_class_get_method_from_name(m.bench, "Other", 0), nullptr);
    m.other = *static_cast<id *>(mono_object_unbox(other));
    m.other_peer =
        mono_gchandle_new(invoke_static(mono_class_get_method_from_name(m.bench, "OtherPeer", 0), nullptr), false);
    MonoObject *probe = invoke_static(mono_class_get_method_from_name(m.bench, "Probe", 0), nullptr);
    m.probe = *static_cast<id *>(mono_object_unbox(probe));
    m.probe_peer =
        mono_gchandle_new(invoke_static(mono_class_get_method_from_name(m.bench, "ProbePeer", 0), nullptr), false);
    MonoClass *probe_class = mono_class_from_name(platform_image, "ObjCRuntime", "MarshalProbe");
    m.probe_add = mono_class_get_method_from_name(probe_class, "Add", 2);
    m.probe_echo = mono_class_get_method_from_name(probe_class, "Echo", 1);
    m.echo_string =
        mono_gchandle_new(reinterpret_cast<MonoObject *>(mono_string_new(mono_domain_get(), "crossing")), false);
    MonoClass *runtime = mono_class_from_name(platform_image, "ObjCRuntime", "Runtime");
    void *shim_args[] = {mono_method_get_object(mono_domain_get(), m.add, nullptr)};
    MonoObject *shim = invoke_static(mono_class_get_method_from_name(runtime, "CreateInvokeShim", 1), shim_args);
    m.add_thunk = reinterpret_cast<decltype(m.add_thunk)>(
        mono_method_get_unmanaged_thunk(*static_cast<MonoMethod **>(mono_object_unbox(shim))));
    MonoObject *entry = invoke_static(mono_class_get_method_from_name(m.bench, "EmptyLookupEntry", 0), nullptr);
    m.empty_lookup = *static_cast<decltype(m.empty_lookup) *>(mono_object_unbox(entry));
    return m;
  }();
  return m;
}

using AddSend = int (*)(id, SEL, int, int);

// Add through Mono, as the trampoline runs it.
int invoke_add(Managed &m, MonoObject *peer, void **args)
{
  MonoObject *exception = nullptr;
  MonoObject *boxed = mono_runtime_invoke(m.add, peer, args, &exception);
  return *static_cast<int *>(mono_object_unbox(boxed));
}

// The least a native message into a managed method can cost while it asks
// what each call must ask: attach the thread, get the method's signature,
// ask managed code for the method through a callback (here one that finds
// nothing, so no lookup work at all), and run the method through
// mono_runtime_invoke. No argument is read or converted, no result handed
// back, nothing cleaned up.
int mandated_steps(Managed &m, Class cls, SEL sel, MonoObject *peer, void **args)
{
  mono_jit_thread_attach(nullptr);
  NSMethodSignature *signature = [m.target methodSignatureForSelector:sel];
  benchmark::DoNotOptimize(signature);
  alignas(16) unsigned char description[8 * 4 + 16] = {};
  MonoObject *self = nullptr;
  uint32_t exception_handle = 0;
  m.empty_lookup(cls, sel, 0, m.target, &self, description, &exception_handle);
  return invoke_add(m, peer, args);
}

// A native message into the exported Add: the dynamic trampoline's whole path.
void BM_trampoline_message(benchmark::State &state)
{
  Managed &m = managed();
  auto send = reinterpret_cast<AddSend>(objc_msgSend);
  SEL sel = sel_registerName("add:to:");
  int v = 0;
  @autoreleasepool {
    for (auto _ : state) {
      v = send(m.target, sel, v, 1);
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_trampoline_message);

// Sends `send` once per iteration, in a pool per thousand whose drain
// releases the results: each is retained until its pool drains, and one pool
// for a long run would overflow the object's retain count.
template <typename Send> void send_in_pools(benchmark::State &state, Send send)
{
  int n = 0;
  NSAutoreleasePool *pool = [[NSAutoreleasePool alloc] init];
  for (auto _ : state) {
    benchmark::DoNotOptimize(send());
    if (++n % 1000 == 0) {
      [pool drain];
      pool = [[NSAutoreleasePool alloc] init];
    }
  }
  [pool drain];
}

// Object, string and structure messages, alone (the paired rounds compare them).
void BM_trampoline_pick(benchmark::State &state)
{
  Managed &m = managed();
  SEL sel = sel_registerName("pick:or:");
  send_in_pools(
      state, [&] { return reinterpret_cast<id (*)(id, SEL, id, id)>(objc_msgSend)(m.target, sel, m.other, m.other); });
}
BENCHMARK(BM_trampoline_pick);

void BM_trampoline_echo(benchmark::State &state)
{
  Managed &m = managed();
  SEL sel = sel_registerName("echo:");
  NSString *string = [[NSString alloc] initWithUTF8String:"crossing"];
  for (auto _ : state) {
    @autoreleasepool {
      benchmark::DoNotOptimize(reinterpret_cast<id (*)(id, SEL, id)>(objc_msgSend)(m.target, sel, string));
    }
  }
  [string release];
}
BENCHMARK(BM_trampoline_echo);

void BM_trampoline_move(benchmark::State &state)
{
  Managed &m = managed();
  SEL sel = sel_registerName("move:");
  Triple triple = {1, 2, 3};
  for (auto _ : state) {
    triple = reinterpret_cast<Triple (*)(id, SEL, Triple)>(objc_msgSend_stret)(m.target, sel, triple);
    benchmark::DoNotOptimize(triple);
  }
}
BENCHMARK(BM_trampoline_move);

// The generated trampoline's object message, alone (for profiles).
void BM_generated_echo(benchmark::State &state)
{
  Managed &m = managed();
  SEL sel = sel_registerName("echo:");
  send_in_pools(state, [&] { return reinterpret_cast<id (*)(id, SEL, id)>(objc_msgSend)(m.probe, sel, m.other); });
}
BENCHMARK(BM_generated_echo);

// The same method on the same peer straight through Mono.
void BM_runtime_invoke(benchmark::State &state)
{
  Managed &m = managed();
  MonoObject *peer = mono_gchandle_get_target(m.peer);
  int a = 0, b = 1;
  void *args[] = {&a, &b};
  for (auto _ : state) {
    a = invoke_add(m, peer, args);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_runtime_invoke);

void BM_floor_mandated_steps(benchmark::State &state)
{
  Managed &m = managed();
  SEL sel = sel_registerName("add:to:");
  Class cls = object_getClass(m.target);
  MonoObject *peer = mono_gchandle_get_target(m.peer);
  int a = 0, b = 1;
  void *args[] = {&a, &b};
  @autoreleasepool {
    for (auto _ : state) {
      a = mandated_steps(m, cls, sel, peer, args);
      benchmark::DoNotOptimize(a);
    }
  }
}
BENCHMARK(BM_floor_mandated_steps);

// Managed loops of sends: one iteration is a round of kSendsPerRound sends
// (the figures printed after the table are per send).
constexpr int kSendsPerRound = 1000;

void managed_sends(benchmark::State &state, MonoMethod *loop)
{
  Managed &m = managed();
  NSString *string = [[NSString alloc] initWithUTF8String:"crossing"];
  id receiver = string;
  SEL sel = sel_registerName("length");
  int count = kSendsPerRound;
  void *args[] = {&receiver, &sel, &count};
  for (auto _ : state) {
    MonoObject *sum = invoke_static(loop, args);
    benchmark::DoNotOptimize(sum);
  }
  (void)m;
  [string release];
}

void BM_wrapper_send(benchmark::State &state)
{
  managed_sends(state, managed().send_through_wrapper);
}
BENCHMARK(BM_wrapper_send);

void BM_direct_send(benchmark::State &state)
{
  managed_sends(state, managed().send_direct);
}
BENCHMARK(BM_direct_send);

// The parts of one trampoline call, each alone.

void BM_part_method_signature(benchmark::State &state)
{
  Managed &m = managed();
  SEL sel = sel_registerName("add:to:");
  @autoreleasepool {
    for (auto _ : state) {
      NSMethodSignature *signature = [m.target methodSignatureForSelector:sel];
      benchmark::DoNotOptimize(signature);
    }
  }
}
BENCHMARK(BM_part_method_signature);

void BM_part_method_lookup(benchmark::State &state)
{
  Managed &m = managed();
  SEL sel = sel_registerName("add:to:");
  Class cls = object_getClass(m.target);
  alignas(16) unsigned char storage[8 * 4 + 16];
  auto *desc = reinterpret_cast<MethodDescription *>(storage);
  for (auto _ : state) {
    memset(storage, 0, sizeof storage);
    desc->bindas_count = 4;
    MonoObject *self = nullptr;
    GCHandle exception = 0;
    brevane_get_method_and_object_for_selector(cls, sel, false, m.target, &self, desc, &exception);
    benchmark::DoNotOptimize(self);
  }
}
BENCHMARK(BM_part_method_lookup);

// The wrapper's own cost, without the managed caller: the same send from a
// native loop, through the wrapper and straight into objc_msgSend.
extern "C" void brevane_dyn_objc_msgSend();

void native_sends(benchmark::State &state, void (*target)())
{
  NSString *string = [[NSString alloc] initWithUTF8String:"crossing"];
  SEL sel = sel_registerName("length");
  auto send = reinterpret_cast<unsigned long (*)(id, SEL)>(target);
  unsigned long sum = 0;
  for (auto _ : state) {
    sum += send(string, sel);
    benchmark::DoNotOptimize(sum);
  }
  [string release];
}

void BM_part_native_wrapper_send(benchmark::State &state)
{
  native_sends(state, brevane_dyn_objc_msgSend);
}
BENCHMARK(BM_part_native_wrapper_send);

void BM_part_native_direct_send(benchmark::State &state)
{
  native_sends(state, reinterpret_cast<void (*)()>(objc_msgSend));
}
BENCHMARK(BM_part_native_direct_send);

// What the wrapper asks before its send: the stack bytes to copy, kept per
// class and selector.
extern "C" __attribute__((preserve_all)) void brevane_dyn_plan_objc_msgSend(id receiver, SEL sel);

void BM_part_wrapper_plan(benchmark::State &state)
{
  NSString *string = [[NSString alloc] initWithUTF8String:"crossing"];
  SEL sel = sel_registerName("length");
  for (auto _ : state) {
    brevane_dyn_plan_objc_msgSend(string, sel);
    benchmark::ClobberMemory();
  }
  [string release];
}
BENCHMARK(BM_part_wrapper_plan);

void BM_part_frame_length(benchmark::State &state)
{
  Managed &m = managed();
  SEL sel = sel_registerName("add:to:");
  for (auto _ : state) {
    int length = brevane_get_frame_length(m.target, sel);
    benchmark::DoNotOptimize(length);
  }
}
BENCHMARK(BM_part_frame_length);

// Resident sizes from /proc, in kB: the current one and the peak.
long status_kb(const char *field)
{
  FILE *status = fopen("/proc/self/status", "r");
  if (status == nullptr)
    return -1;
  char line[256];
  long value = -1;
  size_t length = strlen(field);
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, field, length) == 0 && line[length] == ':') {
      value = atol(line + length + 1);
      break;
    }
  }
  fclose(status);
  return value;
}

// Lowers the peak resident size to the current one, so that the peak after
// the calls is theirs alone; false where the kernel does not offer it.
bool reset_peak_rss()
{
  FILE *clear = fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr)
    return false;
  bool ok = fputs("5", clear) >= 0;
  return fclose(clear) == 0 && ok;
}

constexpr int kPoolCalls = 1000000;

void report_pool_growth()
{
  Managed &m = managed();
  auto send = reinterpret_cast<AddSend>(objc_msgSend);
  SEL sel = sel_registerName("add:to:");
  // One warm-up call outside the measurement: first-call caches are not growth.
  @autoreleasepool {
    send(m.target, sel, 0, 1);
  }
  bool reset = reset_peak_rss();
  long before = status_kb(reset ? "VmRSS" : "VmHWM");
  int v = 0;
  @autoreleasepool {
    for (int i = 0; i < kPoolCalls; i++)
      v = send(m.target, sel, v, 1);
  }
  long peak = status_kb("VmHWM");
  double growth_mb = static_cast<double>(peak - before) / 1024.0;
  printf("pool: %d native-to-managed calls in one autorelease pool: peak resident size grew by %.1f MB "
         "(%.1f bytes per call; target <= 16 MB: %s)%s\n",
         kPoolCalls, growth_mb, static_cast<double>(peak - before) * 1024.0 / kPoolCalls,
         growth_mb <= 16.0 ? "met" : "NOT met", reset ? "" : " [peak not resettable: growth over the earlier peak]");
  benchmark::DoNotOptimize(v);
}

// Paired rounds: a short batch of the candidate right next to a short batch
// of its baseline, alternating which goes first. The machine's slow spells
// (this is a shared virtual machine: a few hundred milliseconds at a time
// can run at half speed) last far longer than a pair, so each pair's ratio
// sees one machine state, and the median over many pairs shows the ratio
// without the spells. Google Benchmark's alternated repetitions, each half a
// second long, are printed above for comparison.
double now_ns()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

template <typename F> double batch_ns(F &batch)
{
  double start = now_ns();
  batch();
  return now_ns() - start;
}

struct Paired {
  double ratio;        // median of the pairs' ratios
  double candidate_ns; // median time of one candidate batch
  double baseline_ns;  // median time of one baseline batch
};

double median(std::vector<double> values)
{
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

template <typename C, typename B> Paired paired_rounds(C candidate, B baseline, int pairs)
{
  for (int i = 0; i < 20; i++) { // warm both up
    candidate();
    baseline();
  }
  std::vector<double> ratios, candidates, baselines;
  for (int i = 0; i < pairs; i++) {
    double c, b;
    if ((i & 1) == 0) {
      c = batch_ns(candidate);
      b = batch_ns(baseline);
    } else {
      b = batch_ns(baseline);
      c = batch_ns(candidate);
    }
    ratios.push_back(c / b);
    candidates.push_back(c);
    baselines.push_back(b);
  }
  return Paired{median(ratios), median(candidates), median(baselines)};
}

constexpr int kPairs = 3000;
constexpr int kCallsPerBatch = 100;

using PickSend = id (*)(id, SEL, id, id);
using EchoSend = id (*)(id, SEL, id);
using MoveSend = Triple (*)(id, SEL, Triple);

// The least a compiled native-to-managed call costs: attach the thread,
// read the receiver's peer, run the method through its shim's thunk.
int compiled_floor(Managed &m, void **args)
{
  mono_jit_thread_attach(nullptr);
  MonoObject *peer = brevane_get_gchandle_target(m.target);
  alignas(16) uint8_t frame[48] = {};
  MonoException *escaped = nullptr;
  m.add_thunk(peer, args, frame, &escaped);
  return *reinterpret_cast<int *>(frame + 24);
}

void print_paired(const char *what, const char *baseline, const Paired &p, double target)
{
  printf("  %s %.1f ns / %s %.1f ns = %.3f", what, p.candidate_ns / kCallsPerBatch, baseline,
         p.baseline_ns / kCallsPerBatch, p.ratio);
  if (target > 0)
    printf(" (target <= %.2f: %s)", target, p.ratio <= target ? "met" : "NOT met");
  printf("\n");
}

void report_paired_ratios()
{
  Managed &m = managed();
  auto send = reinterpret_cast<AddSend>(objc_msgSend);
  SEL add = sel_registerName("add:to:");
  MonoObject *peer = mono_gchandle_get_target(m.peer);
  Class cls = object_getClass(m.target);
  int v = 0, one = 1;
  void *args[] = {&v, &one};
  auto invoke_batch = [&] {
    for (int i = 0; i < kCallsPerBatch; i++)
      v = invoke_add(m, peer, args);
  };
  auto batch = [](auto step) {
    return [step] {
      for (int i = 0; i < kCallsPerBatch; i++)
        step();
    };
  };
  Paired trampoline, floor, compiled, pick, echo, move, pick_result, echo_strings;
  @autoreleasepool {
    trampoline = paired_rounds(batch([&] { v = send(m.target, add, v, 1); }), invoke_batch, kPairs);
    // The floor of the old design's call (BM_floor_mandated_steps), paired too.
    floor = paired_rounds(batch([&] { v = mandated_steps(m, cls, add, peer, args); }), invoke_batch, kPairs);
    compiled = paired_rounds(batch([&] { v = compiled_floor(m, args); }), invoke_batch, kPairs);

    // The same managed values for the baselines: the peers, a managed string.
    MonoObject *other_peer = mono_gchandle_get_target(m.other_peer);
    void *pick_args[] = {other_peer, other_peer};
    SEL pick_sel = sel_registerName("pick:or:");
    id picked = nil;
    pick = paired_rounds(
        batch([&] { picked = reinterpret_cast<PickSend>(objc_msgSend)(m.target, pick_sel, m.other, m.other); }),
        batch([&] {
          MonoObject *exception = nullptr;
          benchmark::DoNotOptimize(mono_runtime_invoke(m.pick, peer, pick_args, &exception));
        }),
        kPairs);
    benchmark::DoNotOptimize(picked);
    // What the object result must cost whatever the bridge does: the
    // retain and the autorelease that keep it valid for the caller until
    // its pool drains (the pool of these rounds drains after them).
    pick_result = paired_rounds(batch([&] { benchmark::DoNotOptimize(objc_retainAutorelease(m.other)); }), batch([&] {
                                  MonoObject *exception = nullptr;
                                  benchmark::DoNotOptimize(mono_runtime_invoke(m.pick, peer, pick_args, &exception));
                                }),
                                kPairs);

    NSString *string = [[NSString alloc] initWithUTF8String:"crossing"];
    void *echo_args[] = {mono_gchandle_get_target(m.echo_string)};
    // The baseline of both string rounds: the managed method given the same managed string.
    auto invoke_echo_batch = [&] {
      @autoreleasepool {
        for (int i = 0; i < kCallsPerBatch; i++) {
          MonoObject *exception = nullptr;
          benchmark::DoNotOptimize(mono_runtime_invoke(m.echo, peer, echo_args, &exception));
        }
      }
    };
    SEL echo_sel = sel_registerName("echo:");
    // One pool per batch: each echo leaves an autoreleased string.
    echo = paired_rounds(
        [&] {
          @autoreleasepool {
            for (int i = 0; i < kCallsPerBatch; i++)
              benchmark::DoNotOptimize(reinterpret_cast<EchoSend>(objc_msgSend)(m.target, echo_sel, string));
          }
        },
        invoke_echo_batch, kPairs);
    // What the two conversions alone cost, in the same batches: the managed
    // string from the native one's characters, and a new NSString from the
    // managed one's, autoreleased and released when the batch's pool drains.
    echo_strings = paired_rounds(
        [&] {
          @autoreleasepool {
            for (int i = 0; i < kCallsPerBatch; i++) {
              NSUInteger length = [string length];
              unichar characters[64];
              [string getCharacters:characters range:NSMakeRange(0, length)];
              MonoString *managed = mono_string_new_utf16(mono_domain_get(), characters, static_cast<int32_t>(length));
              benchmark::DoNotOptimize([[[NSString alloc] initWithCharacters:mono_string_chars(managed)
                                                                      length:mono_string_length(managed)] autorelease]);
            }
          }
        },
        invoke_echo_batch, kPairs);
    [string release];

    Triple triple = {1, 2, 3};
    void *move_args[] = {&triple};
    SEL move_sel = sel_registerName("move:");
    move = paired_rounds(
        batch([&] { triple = reinterpret_cast<MoveSend>(objc_msgSend_stret)(m.target, move_sel, triple); }), batch([&] {
          MonoObject *exception = nullptr;
          benchmark::DoNotOptimize(mono_runtime_invoke(m.move, peer, move_args, &exception));
        }),
        kPairs);
  }
  // The generated trampolines: a generated class's addInt:toLong: and echo:.
  Paired generated, generated_echo;
  @autoreleasepool {
    MonoObject *probe_peer = mono_gchandle_get_target(m.probe_peer);
    SEL add_sel = sel_registerName("addInt:toLong:");
    int32_t a = 1;
    int64_t b = 2, r = 0;
    void *add_args[] = {&a, &b};
    generated = paired_rounds(
        batch([&] {
          r = reinterpret_cast<int64_t (*)(id, SEL, int32_t, int64_t)>(objc_msgSend)(m.probe, add_sel, a, b);
        }),
        batch([&] {
          MonoObject *exception = nullptr;
          benchmark::DoNotOptimize(mono_runtime_invoke(m.probe_add, probe_peer, add_args, &exception));
        }),
        kPairs);
    benchmark::DoNotOptimize(r);
    SEL echo_sel = sel_registerName("echo:");
    MonoObject *other_peer = mono_gchandle_get_target(m.other_peer);
    void *echo_args[] = {other_peer};
    generated_echo = paired_rounds(
        batch([&] {
          benchmark::DoNotOptimize(reinterpret_cast<id (*)(id, SEL, id)>(objc_msgSend)(m.probe, echo_sel, m.other));
        }),
        batch([&] {
          MonoObject *exception = nullptr;
          benchmark::DoNotOptimize(mono_runtime_invoke(m.probe_echo, probe_peer, echo_args, &exception));
        }),
        kPairs);
  }
  benchmark::DoNotOptimize(v);

  NSString *string = [[NSString alloc] initWithUTF8String:"crossing"];
  id receiver = string;
  SEL length = sel_registerName("length");
  int count = kCallsPerBatch;
  void *send_args[] = {&receiver, &length, &count};
  Paired wrapper = paired_rounds([&] { invoke_static(m.send_through_wrapper, send_args); },
                                 [&] { invoke_static(m.send_direct, send_args); }, kPairs);
  [string release];

  printf("paired rounds (median of %d pairs of %d-call batches, alternating which goes first), "
         "against mono_runtime_invoke of the same method on the same peer with the same managed values:\n",
         kPairs, kCallsPerBatch);
  print_paired("trampoline message add:to: (two ints)", "mono_runtime_invoke", trampoline, 1.2);
  print_paired("floor: thread attach + peer read + the shim's thunk", "mono_runtime_invoke", compiled, 0);
  print_paired("trampoline message pick:or: (two peers in, one out)", "mono_runtime_invoke", pick, 1.5);
  print_paired("  of which the result's retain and autorelease alone", "mono_runtime_invoke", pick_result, 0);
  print_paired(
      "  floor of pick:or: (the floor above + the result's retain and autorelease)", "mono_runtime_invoke",
      Paired{compiled.ratio + pick_result.ratio, compiled.candidate_ns + pick_result.candidate_ns, pick.baseline_ns},
      0);
  print_paired("trampoline message echo: (a string in, one out)", "mono_runtime_invoke", echo, 1.5);
  print_paired("  of which the two string conversions alone (characters out, a managed string, a new autoreleased "
               "NSString)",
               "mono_runtime_invoke", echo_strings, 0);
  print_paired(
      "  floor of echo: (the floor above + the two conversions)", "mono_runtime_invoke",
      Paired{compiled.ratio + echo_strings.ratio, compiled.candidate_ns + echo_strings.candidate_ns, echo.baseline_ns},
      0);
  print_paired("trampoline message move: (a 24-byte structure in, one out)", "mono_runtime_invoke", move, 1.5);
  print_paired("generated trampoline addInt:toLong: (an int and a long)", "mono_runtime_invoke", generated, 1.2);
  print_paired("generated trampoline echo: (a peer in, the same out)", "mono_runtime_invoke", generated_echo, 1.5);
  print_paired("old floor: attach + signature + empty lookup callback + mono_runtime_invoke", "mono_runtime_invoke",
               floor, 0);
  print_paired("wrapper send", "direct send", wrapper, 1.5);
}

} // namespace

int main(int argc, char **argv)
{
  // Rounds of the candidates and their baselines alternate, so that a slow
  // spell of the machine hits both; the ratios use medians of the rounds.
  std::vector<char *> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=9";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave.data(), repetitions.data(), aggregates.data()});
  int count = static_cast<int>(args.size());
  std::map<std::string, double> times;
  int rv = bench::run_and_print_ratios(count, args.data(),
                                       {
                                           {"BM_trampoline_message", "BM_runtime_invoke", 1.2},
                                           {"BM_wrapper_send", "BM_direct_send", 1.5},
                                       },
                                       &times);
  auto trampoline = times.find("BM_trampoline_message");
  if (trampoline != times.end() && trampoline->second > 0) {
    // A message whose answer is kept makes neither of the first two steps;
    // they are the path that fills the answer, measured alone.
    printf("one trampoline call %.1f ns; taken only to fill its kept answer:", trampoline->second);
    const std::pair<const char *, const char *> parts[] = {
        {"BM_part_method_signature", "method signature"},
        {"BM_part_method_lookup", "managed method lookup"},
    };
    for (const auto &[name, label] : parts) {
      auto t = times.find(name);
      if (t != times.end())
        printf(" %s %.1f ns;", label, t->second);
    }
    auto invoke = times.find("BM_runtime_invoke");
    if (invoke != times.end())
      printf(" the managed method through Mono (the baseline) %.1f ns", invoke->second);
    printf("\n");
  }
  auto floor = times.find("BM_floor_mandated_steps"), invoke = times.find("BM_runtime_invoke");
  if (floor != times.end() && invoke != times.end() && invoke->second > 0)
    printf("floor of a trampoline call (thread attach, signature, a managed lookup callback that looks nothing up, "
           "mono_runtime_invoke; no argument, result or clean-up work): %.1f ns = %.2fx mono_runtime_invoke\n",
           floor->second, floor->second / invoke->second);
  auto wrapper = times.find("BM_wrapper_send"), direct = times.find("BM_direct_send");
  auto plan = times.find("BM_part_wrapper_plan"), frame = times.find("BM_part_frame_length");
  if (wrapper != times.end() && direct != times.end() && plan != times.end() && wrapper->second > 0)
    printf("breakdown of one wrapper send (%.1f ns): its plan (stack bytes to copy, kept per class and selector) "
           "%.1f ns (%.0f%%); the send itself %.1f ns (%.0f%%); the rest (the wrapper's frame, the call of the plan, "
           "any copy) %.1f ns\n",
           wrapper->second / kSendsPerRound, plan->second, 100.0 * plan->second * kSendsPerRound / wrapper->second,
           direct->second / kSendsPerRound, 100.0 * direct->second / wrapper->second,
           (wrapper->second - direct->second) / kSendsPerRound - plan->second);
  if (frame != times.end())
    printf("the frame length alone (asked only while a plan is made, for a method with stack arguments) %.1f ns\n",
           frame->second);
  auto native_wrapper = times.find("BM_part_native_wrapper_send"),
       native_direct = times.find("BM_part_native_direct_send");
  if (native_wrapper != times.end() && native_direct != times.end())
    printf(
        "the same send from a native loop: %.1f ns through the wrapper, %.1f ns straight (the wrapper adds %.1f ns)\n",
        native_wrapper->second, native_direct->second, native_wrapper->second - native_direct->second);
  report_paired_ratios();
  report_pool_growth();
  return rv;
}
