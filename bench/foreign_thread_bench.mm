// What a native message into a managed method costs on a thread the runtime
// did not start (a queue's worker), against the same message on a thread
// attached for its whole life, measured in the same run on threads of the
// same kind: with no pool (each message attaches and detaches the thread),
// with a pool around each message (a queue's operation that sends one) and
// around a thousand (the thread stays attached until the pool drains), and
// nested in an entry that holds the thread attached; the attach and detach
// alone beside them. And a peer's handle switch (no managed code) on a
// native thread without a pool against one on a runtime thread, with the
// thread-layer registration it pays alone beside them.
// MONO_THREADS_SUSPEND picks the suspend mode.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <mono/metadata/threads.h>

#include "bridge-runtime.h"
#include "gchandle.h"
#include "mono-private.h"
#include "ratio.h"
#include "thread-attachment.h"

namespace {

constexpr int kCallsPerBatch = 1000;

using AddSend = int (*)(id, SEL, int, int);

id target()
{
  static id object = [] {
    const char *mode = getenv("MONO_THREADS_SUSPEND");
    bridgesupport::start_runtime(BRIDGE_MANAGED_DIR, mode != nullptr ? mode : "preemptive");
    MonoAssembly *assembly = mono_domain_assembly_open(mono_domain_get(), CROSSING_BENCH_DLL);
    if (assembly == nullptr) {
      fprintf(stderr, "foreign_thread_bench: cannot open %s\n", CROSSING_BENCH_DLL);
      abort();
    }
    MonoClass *bench = mono_class_from_name(mono_assembly_get_image(assembly), "", "CrossingBench");
    MonoObject *exception = nullptr;
    MonoObject *handle =
        mono_runtime_invoke(mono_class_get_method_from_name(bench, "Target", 0), nullptr, nullptr, &exception);
    if (exception != nullptr)
      abort();
    return *static_cast<id *>(mono_object_unbox(handle));
  }();
  return object;
}

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// A thread of its own that runs timed batches when asked; `attached`: it
// attaches to the runtime once, at its start, as a runtime thread is.
class Lane {
public:
  explicit Lane(bool attached)
      : thread_([this, attached] {
          if (attached)
            mono_thread_attach(mono_get_root_domain());
          serve();
        })
  {
  }
  ~Lane()
  {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Seconds the thread took for `batch`.
  double run(std::function<void()> batch)
  {
    std::unique_lock<std::mutex> guard(lock_);
    batch_ = std::move(batch);
    done_ = false;
    wake_.notify_all();
    wake_.wait(guard, [this] { return done_; });
    return seconds_;
  }

private:
  void serve()
  {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      wake_.wait(guard, [this] { return stop_ || batch_; });
      if (stop_)
        return;
      std::function<void()> batch = std::move(batch_);
      batch_ = nullptr;
      guard.unlock();
      double start = now();
      batch();
      double seconds = now() - start;
      guard.lock();
      seconds_ = seconds;
      done_ = true;
      wake_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::function<void()> batch_;
  bool stop_ = false;
  bool done_ = false;
  double seconds_ = 0;
  std::thread thread_;
};

int send_add(id object, int v)
{
  return reinterpret_cast<AddSend>(objc_msgSend)(object, sel_registerName("add:to:"), v, 1);
}

void sends(id object)
{
  int v = 0;
  for (int i = 0; i < kCallsPerBatch; i++)
    v = send_add(object, v);
  benchmark::DoNotOptimize(v);
}

void run_batches(benchmark::State &state, bool attached, const std::function<void()> &batch)
{
  target();
  Lane lane(attached);
  for (auto _ : state)
    state.SetIterationTime(lane.run(batch));
}

// The baseline: the thread is a runtime thread, attached all along.
void BM_message_on_runtime_thread(benchmark::State &state)
{
  id object = target();
  run_batches(state, true, [object] {
    @autoreleasepool {
      sends(object);
    }
  });
}
BENCHMARK(BM_message_on_runtime_thread)->UseManualTime();

// No pool: each message is a burst of its own (attach, call, detach).
void BM_message_on_foreign_thread_without_pool(benchmark::State &state)
{
  id object = target();
  run_batches(state, false, [object] { sends(object); });
}
BENCHMARK(BM_message_on_foreign_thread_without_pool)->UseManualTime();

// A pool around each message, as a queue's operation that sends one.
void BM_message_on_foreign_thread_pool_each(benchmark::State &state)
{
  id object = target();
  run_batches(state, false, [object] {
    int v = 0;
    for (int i = 0; i < kCallsPerBatch; i++) {
      @autoreleasepool {
        v = send_add(object, v);
      }
    }
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_message_on_foreign_thread_pool_each)->UseManualTime();

// One pool around the thousand: attached at the first, detached at the drain.
void BM_message_on_foreign_thread_pool_per_1000(benchmark::State &state)
{
  id object = target();
  run_batches(state, false, [object] {
    @autoreleasepool {
      sends(object);
    }
  });
}
BENCHMARK(BM_message_on_foreign_thread_pool_per_1000)->UseManualTime();

// The pools alone, on the runtime thread, for the pool-each figure.
void BM_pool_each_on_runtime_thread(benchmark::State &state)
{
  id object = target();
  run_batches(state, true, [object] {
    int v = 0;
    for (int i = 0; i < kCallsPerBatch; i++) {
      @autoreleasepool {
        v = send_add(object, v);
      }
    }
    benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_pool_each_on_runtime_thread)->UseManualTime();

// The same messages inside an entry that holds the foreign thread attached
// (as a managed method sending to other managed methods does): no detach.
void BM_message_nested_on_foreign_thread(benchmark::State &state)
{
  id object = target();
  run_batches(state, false, [object] {
    ThreadAttachment outer{ThreadAttachment::now};
    sends(object);
  });
}
BENCHMARK(BM_message_nested_on_foreign_thread)->UseManualTime();

// The attach and detach alone, as often as the messages above.
void BM_attach_and_detach_alone(benchmark::State &state)
{
  run_batches(state, false, [] {
    for (int i = 0; i < kCallsPerBatch; i++)
      ThreadAttachment attachment{ThreadAttachment::now};
  });
}
BENCHMARK(BM_attach_and_detach_alone)->UseManualTime();

// A peer's handle switched weak and strong in turn (what a retain and a
// release do as the count crosses 1), a thousand times a batch. It runs no
// managed code.
void switches(id object)
{
  brevane_switch_gchandle(object, false);
  for (int i = 0; i < kCallsPerBatch / 2; i++) {
    brevane_switch_gchandle(object, true);
    brevane_switch_gchandle(object, false);
  }
}

// The baseline: on a runtime thread.
void BM_switch_on_runtime_thread(benchmark::State &state)
{
  id object = target();
  run_batches(state, true, [object] { switches(object); });
}
BENCHMARK(BM_switch_on_runtime_thread)->UseManualTime();

// On a native thread without a pool: registered with the thread layer for
// each switch and unregistered after it.
void BM_switch_on_foreign_thread_without_pool(benchmark::State &state)
{
  id object = target();
  run_batches(state, false, [object] { switches(object); });
}
BENCHMARK(BM_switch_on_foreign_thread_without_pool)->UseManualTime();

// That registration and unregistration alone, as often as the switches.
void BM_thread_layer_registration_alone(benchmark::State &state)
{
  target();
  run_batches(state, false, [] {
    for (int i = 0; i < kCallsPerBatch; i++) {
      mono_thread_info_attach();
      mono_thread_info_detach();
    }
  });
}
BENCHMARK(BM_thread_layer_registration_alone)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
  std::map<std::string, double> times;
  // A burst of its own per message (no pool, or a pool each) costs the
  // attach and detach: its per-call figure is printed below, not a ratio.
  bench::run_and_print_ratios(argc, argv,
                              {{"BM_message_on_foreign_thread_pool_per_1000", "BM_message_on_runtime_thread", 1.5},
                               {"BM_message_nested_on_foreign_thread", "BM_message_on_runtime_thread", 1.5},
                               // Attached as a managed thread and detached, a switch cost about 12 us (80-110x).
                               {"BM_switch_on_foreign_thread_without_pool", "BM_switch_on_runtime_thread", 12.0}},
                              &times);
  // Manual times are per batch, in the run's display unit (ns).
  const char *names[] = {"BM_message_on_runtime_thread",
                         "BM_pool_each_on_runtime_thread",
                         "BM_message_on_foreign_thread_without_pool",
                         "BM_message_on_foreign_thread_pool_each",
                         "BM_message_on_foreign_thread_pool_per_1000",
                         "BM_message_nested_on_foreign_thread",
                         "BM_attach_and_detach_alone",
                         "BM_switch_on_runtime_thread",
                         "BM_switch_on_foreign_thread_without_pool",
                         "BM_thread_layer_registration_alone"};
  for (const char *name : names)
    if (times.count(name) != 0)
      printf("per call %s: %.1f ns\n", name, times[name] / kCallsPerBatch);
  return 0;
}
