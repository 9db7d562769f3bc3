// The object bridge's hot paths against a real JIT and the real binding:
// finding the peer of a message's receiver, which every generated method
// does, and the toggle decision every full collection makes for every
// registered peer.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/object.h>

#include "bridge-runtime.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "peer-lookup.h"
#include "ratio.h"
#include "runtime.h"

// Keeps its word in an instance variable, as generated classes do; its
// `trivial` is the bare message send the lookups are measured against.
@interface BridgeBenchIvarWord : NSObject {
@public
  int32_t word;
}
- (int32_t)brevaneGetGCHandle;
- (void)brevaneSetGCHandle:(int32_t)value;
- (int32_t)trivial;
@end

@implementation BridgeBenchIvarWord
- (int32_t)brevaneGetGCHandle
{
  return word;
}
- (void)brevaneSetGCHandle:(int32_t)value
{
  word = value;
}
- (int32_t)trivial
{
  return 1;
}
@end

namespace {

void start()
{
  bridgesupport::start_runtime(BRIDGE_MANAGED_DIR);
}

Class registered_class()
{
  return bridgesupport::user_class("BridgeBenchUserType", [NSObject class]);
}

// A native object held by native code (count 2) with a peer behind a
// strong handle in its word: the receiver of a message to an app type.
class PairedObject {
public:
  explicit PairedObject(Class cls) : native_([[cls alloc] init])
  {
    peer_ = mono_object_new(mono_domain_get(), nsobject_class);
    pin_ = mono_gchandle_new(peer_, true);
    brevane_set_nsobject_handle(peer_, native_);
    brevane_set_nsobject_flags(peer_, NativeObjectFlagsHasManagedRef);
    [native_ retain];
    handle_ = mono_gchandle_new(peer_, false);
    brevane_set_gchandle(native_, handle_ | GCHANDLE_HAS_MANAGED_REF);
  }
  ~PairedObject()
  {
    brevane_free_gchandle(native_, handle_);
    brevane_set_nsobject_handle(peer_, nil);
    brevane_set_nsobject_flags(peer_, NativeObjectFlagsDisposed);
    mono_gchandle_free(pin_);
    [native_ release];
    [native_ release];
  }
  PairedObject(const PairedObject &) = delete;
  PairedObject &operator=(const PairedObject &) = delete;

  id native() const { return native_; }
  uint32_t handle() const { return handle_; }

private:
  id native_;
  MonoObject *peer_;
  uint32_t pin_;
  uint32_t handle_;
};

// Other objects of run-time-registered classes, so that the dictionary the
// get trampoline searches is not trivially small.
constexpr size_t kOtherRegisteredObjects = 1000;
std::vector<std::unique_ptr<PairedObject>> other_objects;

void other_registered_objects()
{
  while (other_objects.size() < kOtherRegisteredObjects)
    other_objects.push_back(std::make_unique<PairedObject>(registered_class()));
}

void BM_bare_send(benchmark::State &state)
{
  start();
  id target = [[BridgeBenchIvarWord alloc] init];
  auto send = reinterpret_cast<int32_t (*)(id, SEL)>(objc_msgSend);
  SEL sel = @selector(trivial);
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    int32_t v = send(target, sel);
    benchmark::DoNotOptimize(v);
  }
  [target release];
}
BENCHMARK(BM_bare_send);

void lookup(benchmark::State &state, Class cls)
{
  start();
  other_registered_objects();
  PairedObject object(cls);
  GCHandle exception = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(object.native());
    MonoObject *peer = brevane_get_managed_object_for_ptr_fast(object.native(), &exception);
    benchmark::DoNotOptimize(peer);
  }
}

void BM_fast_lookup_ivar_word(benchmark::State &state)
{
  lookup(state, [BridgeBenchIvarWord class]);
}
BENCHMARK(BM_fast_lookup_ivar_word);

void BM_fast_lookup_registered_class(benchmark::State &state)
{
  lookup(state, registered_class());
}
BENCHMARK(BM_fast_lookup_registered_class);

// The parts of a lookup, to see where its time goes.
void word_send(benchmark::State &state, Class cls)
{
  start();
  other_registered_objects();
  PairedObject object(cls);
  auto send = reinterpret_cast<int32_t (*)(id, SEL)>(objc_msgSend);
  SEL sel = @selector(brevaneGetGCHandle);
  for (auto _ : state) {
    benchmark::DoNotOptimize(object.native());
    int32_t word = send(object.native(), sel);
    benchmark::DoNotOptimize(word);
  }
}

void BM_word_send_ivar(benchmark::State &state)
{
  word_send(state, [BridgeBenchIvarWord class]);
}
BENCHMARK(BM_word_send_ivar);

void BM_word_send_registered_class(benchmark::State &state)
{
  word_send(state, registered_class());
}
BENCHMARK(BM_word_send_registered_class);

// The word as the host reads it: the compiler's own send, through the
// runtime's objc_msg_lookup rather than our objc_msgSend.
void BM_host_word_read_ivar(benchmark::State &state)
{
  start();
  PairedObject object([BridgeBenchIvarWord class]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(object.native());
    uint32_t handle = brevane_get_gchandle(object.native());
    benchmark::DoNotOptimize(handle);
  }
}
BENCHMARK(BM_host_word_read_ivar);

void BM_handle_target(benchmark::State &state)
{
  start();
  PairedObject object([BridgeBenchIvarWord class]);
  uint32_t handle = object.handle();
  for (auto _ : state) {
    benchmark::DoNotOptimize(handle);
    MonoObject *target = mono_gchandle_get_target(handle);
    benchmark::DoNotOptimize(target);
  }
}
BENCHMARK(BM_handle_target);

// 100,000 peers with native objects of retain count 1 and 2, alternately,
// kept alive by one managed array so that every collection sees the same
// population, whatever the toggle decisions.
constexpr int kPeers = 100000;

class Population {
public:
  Population()
  {
    MonoArray *array = mono_array_new(mono_domain_get(), mono_get_object_class(), kPeers);
    array_ = mono_gchandle_new(reinterpret_cast<MonoObject *>(array), false);
    natives_.reserve(kPeers);
    for (int i = 0; i < kPeers; i++) {
      id native = [[NSObject alloc] init];
      if (i % 2 == 1)
        [native retain];
      natives_.push_back(native);
      MonoObject *peer = mono_object_new(mono_domain_get(), nsobject_class);
      brevane_set_nsobject_handle(peer, native);
      brevane_set_nsobject_flags(peer, NativeObjectFlagsHasManagedRef);
      mono_array_setref(this->array(), i, peer);
    }
  }
  ~Population()
  {
    for (int i = 0; i < kPeers; i++) {
      brevane_set_nsobject_handle(peer(i), nil);
      brevane_set_nsobject_flags(peer(i), NativeObjectFlagsDisposed);
      [natives_[i] release];
      if (i % 2 == 1)
        [natives_[i] release];
    }
    mono_gchandle_free(array_);
  }
  Population(const Population &) = delete;
  Population &operator=(const Population &) = delete;

  MonoObject *peer(int i) const { return mono_array_get(array(), MonoObject *, i); }
  id native(int i) const { return natives_[i]; }

private:
  MonoArray *array() const { return reinterpret_cast<MonoArray *>(mono_gchandle_get_target(array_)); }

  uint32_t array_;
  std::vector<id> natives_;
};

std::unique_ptr<Population> the_population;

Population &population()
{
  start();
  if (the_population == nullptr)
    the_population = std::make_unique<Population>();
  return *the_population;
}

void full_collection()
{
  mono_gc_collect(mono_gc_max_generation());
}

void BM_collection_without_togglerefs(benchmark::State &state)
{
  population();
  full_collection();
  for (auto _ : state)
    full_collection();
}
BENCHMARK(BM_collection_without_togglerefs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_collection_with_togglerefs(benchmark::State &state)
{
  Population &p = population();
  for (int i = 0; i < kPeers; i++) {
    brevane_set_nsobject_flags(p.peer(i), NativeObjectFlagsHasManagedRef);
    gc_register_toggleref(p.peer(i), p.native(i), false);
  }
  full_collection();
  for (auto _ : state)
    full_collection();
  // Entries go only when the collector's question drops them.
  for (int i = 0; i < kPeers; i++)
    brevane_set_nsobject_flags(p.peer(i), NativeObjectFlagsHasManagedRef | NativeObjectFlagsDisposed);
  full_collection();
}
BENCHMARK(BM_collection_with_togglerefs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The host's part of it: the decisions alone, for the same peers, outside a
// collection. Nothing allocates here, so the peers stay where they are.
void BM_toggle_decisions(benchmark::State &state)
{
  Population &p = population();
  std::vector<MonoObject *> peers(kPeers);
  for (int i = 0; i < kPeers; i++) {
    peers[i] = p.peer(i);
    brevane_set_nsobject_flags(peers[i], NativeObjectFlagsHasManagedRef);
  }
  for (auto _ : state) {
    int strong = 0;
    for (MonoObject *peer : peers)
      strong += gc_toggleref_callback(peer) == MONO_TOGGLE_REF_STRONG;
    benchmark::DoNotOptimize(strong);
  }
}
BENCHMARK(BM_toggle_decisions)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
  std::map<std::string, double> times;
  int rv = bench::run_and_print_ratios(argc, argv,
                                       {
                                           {"BM_fast_lookup_ivar_word", "BM_bare_send", 1.5},
                                           {"BM_fast_lookup_registered_class", "BM_bare_send", 1.5},
                                           {"BM_fast_lookup_registered_class", "BM_fast_lookup_ivar_word", 1.5},
                                       },
                                       &times);
  // Gone while the runtime is still whole, not at exit.
  the_population.reset();
  other_objects.clear();
  auto decisions = times.find("BM_toggle_decisions");
  auto with = times.find("BM_collection_with_togglerefs");
  auto without = times.find("BM_collection_without_togglerefs");
  if (with != times.end() && without != times.end() && without->second > 0) {
    const double ns_per_ms = 1e6;
    std::printf("full collection, %d peers: with toggle refs %.3f ms (%.2f ns per peer), without %.3f ms "
                "(%.2f ns per peer); toggle decisions %.2f ns per peer per collection; ratio %.3f\n",
                kPeers, with->second, with->second * ns_per_ms / kPeers, without->second,
                without->second * ns_per_ms / kPeers, (with->second - without->second) * ns_per_ms / kPeers,
                with->second / without->second);
  }
  if (decisions != times.end())
    std::printf("toggle decisions alone, outside a collection: %.2f ns per peer\n", decisions->second * 1e6 / kPeers);
  return rv;
}
