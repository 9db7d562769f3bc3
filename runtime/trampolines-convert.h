// The record of a native message to a managed method that both engines
// running one keep: the dynamic engine (trampolines-invoke.mm) and the
// registrar's generated trampolines (bridge-support.mm), and its clean-up.
//
// A function that takes `call` records a failure there (a strong GCHandle
// to a managed exception in `exception_gchandle`) and returns null; the
// caller stops converting, skips the invoke and ends with finish_call.
#ifndef BREVANE_TRAMPOLINES_CONVERT_H
#define BREVANE_TRAMPOLINES_CONVERT_H

#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"
#include "trampolines-invoke.h"

// What one native-to-managed call owns beyond its stack frame.
struct CallRecord {
  id self = nil; // the native receiver (a class for a class method)
  SEL sel = nullptr;
  GCHandle exception_gchandle = 0; // a conversion's or a callback's failure
  MonoObject *exception = nullptr; // thrown by the managed method
  SList *free_list = nullptr;      // brevane_calloc'd blocks bind-as conversions point into
  // Strong GC handles, not object pointers: list nodes are not scanned by the
  // collector, which may move or free what only they name.
  SList *transient_list = nullptr;

  bool failed() const { return exception_gchandle != 0 || exception != nullptr; }
};

void fail_with(CallRecord &call, MonoException *exception);
void fail_execution_engine(CallRecord &call, const char *message);
// The reflection object of `method`, which the binding's parameter
// questions take.
MonoObject *method_object(MonoMethod *method);

[[gnu::noinline]] void finish_call_slow(CallRecord &call);

// Disposes the call's transient peers, frees its blocks and hands its
// exception to the configured mode, which may not return. Most calls leave
// nothing: one test, and the rest out of line.
inline void finish_call(CallRecord &call)
{
  if (call.transient_list != nullptr || call.free_list != nullptr || call.exception != nullptr ||
      call.exception_gchandle != 0)
    finish_call_slow(call);
}

#endif
