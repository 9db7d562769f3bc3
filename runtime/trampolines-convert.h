// The conversions of a native message to a managed method and back, for the
// two engines that run one: the dynamic engine (trampolines-invoke.mm) and
// the registrar's generated trampolines (bridge-support.mm). Both keep one
// CallRecord per message and call these, so a value crosses the same way,
// and fails with the same error, whichever engine runs the method.
//
// Every function that takes `call` records a failure there (a strong
// GCHandle to a managed exception in `exception_gchandle`) and returns null;
// the caller stops converting, skips the invoke and ends with finish_call.
// `index` is the managed method's parameter index (what the binding's
// callbacks take); error messages number parameters from 1.
#ifndef BREVANE_TRAMPOLINES_CONVERT_H
#define BREVANE_TRAMPOLINES_CONVERT_H

#include <mono/metadata/object.h>
#include <objc/objc-internal.h>
#include <objc/objc.h>

#include "brevane.h"
#include "thread-attachment.h"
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
  // Attached by the entry's first step; detached, for a thread the runtime
  // did not know, when the record goes after the call's clean-up.
  ThreadAttachment thread;

  bool failed() const { return exception_gchandle != 0 || exception != nullptr; }
};

void fail_with(CallRecord &call, MonoException *exception);
void fail_execution_engine(CallRecord &call, const char *message);
// The reflection object of `method`, which the binding's parameter
// questions take.
MonoObject *method_object(MonoMethod *method);

// Arguments: native value -> what Mono's invoke takes (nil gives null).
MonoObject *class_argument(CallRecord &call, Class cls);
MonoObject *selector_argument(CallRecord &call, SEL selector);
MonoString *c_string_argument(const char *string); // UTF-8
// A new managed array of the parameter's element type; an element whose
// managed object is not of that type fails the call.
MonoArray *array_argument(CallRecord &call, id array, MonoMethod *method, int index);
// The peer of an object for an NSObject-typed (or other object) parameter.
MonoObject *object_argument(CallRecord &call, id object, MonoMethod *method, int index);
// For a peer made now for parameter `index`: kept for disposal at the end
// of the call when the parameter is transient. False on failure.
bool keep_if_transient(CallRecord &call, MonoMethod *method, int index, MonoObject *peer);
// A wrapper of `type` (an INativeObject type) for the object.
MonoObject *inative_argument(CallRecord &call, id object, MonoType *type);
// The two names are assembly-qualified ("UIKit.IUIDynamicItem, Brevane.iOS").
MonoObject *protocol_argument(CallRecord &call, id object, const char *wrapper_type, const char *interface_type);
MonoObject *block_argument(CallRecord &call, void *block, MonoMethod *method, int index);
// The argument pointer for a value whose native form is `bindas_type`.
void *bindas_argument(CallRecord &call, id value, MonoType *bindas_type, MonoType *managed_type, MonoMethod *method);
// The peer of the caller's object for a by-reference (`out`: none) object
// parameter of by-reference `type`; a null pointer reads as nil.
MonoObject *object_reference_argument(CallRecord &call, id *pointer, bool out, MonoType *type, MonoMethod *method,
                                      int index);
// Stores what an out or by-reference parameter of `type` holds after the
// call through the caller's pointer (none for a null pointer). False on
// failure.
bool write_back_object(CallRecord &call, id *target, MonoObject *value, MonoType *type, MonoMethod *method, int index);

// Makes the peer of call.self (flags NativeCreated), runs the constructor
// on it (through its pre-built shim where there is one) and pairs the two;
// null when the call failed.
MonoObject *construct(CallRecord &call, MonoMethod *method, void **arguments, PrebuiltShim *shim = nullptr);

// Results: managed value -> native value (null gives nil).
// Autoreleased unless `retain`; inline, as the dynamic engine's string
// results take it on their hot path.
inline id string_result(MonoObject *result, bool retain)
{
  if (result == nullptr)
    return nil;
  id string = new_native_string_of(reinterpret_cast<MonoString *>(result));
  return retain ? string : objc_autorelease(string);
}
id inative_result(MonoObject *result, GCHandle *exception);
id block_result(MonoObject *result, MonoMethod *method, GCHandle *exception);
// Not retained for the caller.
id bindas_result(MonoObject *result, MonoType *managed_type, MonoType *bindas_type, MonoMethod *method,
                 GCHandle *exception);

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
