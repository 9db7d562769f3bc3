// The steps of the bridge classes' generated trampolines that the dynamic
// engine has no need of: the cache slot, the receiver, the bind-as kinds.
#import <Foundation/Foundation.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>
#include <mono/metadata/threads.h>

#include "bridge-support.h"
#include "blocks.h"
#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "trampolines-return.h"

MonoMethod *bridge_method(MonoMethod **slot, uint32_t token, CallRecord &call)
{
  // Atomic, without a lock: threads racing on the first call store the same
  // method, and a reader sees either null or the whole pointer.
  MonoMethod *method = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (method != nullptr)
    return method;
  MonoObject *reflected = brevane_get_method_from_token(token, &call.exception_gchandle);
  if (call.failed())
    return nullptr;
  method = brevane_get_reflection_method_method(reflected);
  __atomic_store_n(slot, method, __ATOMIC_RELEASE);
  return method;
}

MonoMethod *bridge_static_method(MonoMethod **slot, uint32_t token, CallRecord &call)
{
  call.thread.attach();
  return bridge_method(slot, token, call);
}

MonoObject *bridge_receiver(id self, SEL sel, MonoMethod **slot, uint32_t token, MonoMethod **method, CallRecord &call)
{
  call.thread.attach();
  MonoObject *receiver = nullptr;
  if (self != nil) {
    receiver = remembered_receiver(self);
    if (receiver == nullptr)
      receiver = brevane_get_managed_object_for_ptr_fast(self, &call.exception_gchandle);
    if (call.failed())
      return nullptr;
  }
  *method = bridge_method(slot, token, call);
  if (call.failed())
    return nullptr;
  // The thread's latest receiver class that passed the check for a method:
  // a peer's vtable (one per class) never changes, nor a method's class.
  struct CheckedMemo {
    void *vtable = nullptr;
    MonoMethod *method = nullptr;
  };
  static thread_local CheckedMemo checked;
  void *vtable = receiver == nullptr ? nullptr : *reinterpret_cast<void **>(receiver);
  if (vtable != nullptr && checked.vtable == vtable && checked.method == *method)
    return receiver;
  brevane_check_for_gced_object(receiver, sel, self, *method, &call.exception_gchandle);
  if (!call.failed() && vtable != nullptr)
    checked = CheckedMemo{vtable, *method};
  return receiver;
}

bool bridge_constructor_has_peer(id self, bool *call_super, CallRecord &call)
{
  call.thread.attach();
  bool has_peer = brevane_has_nsobject(self, &call.exception_gchandle);
  if (call.failed())
    return true;
  if (has_peer)
    *call_super = true;
  return has_peer;
}

static MonoType *bindas_type(BridgeBindAs kind)
{
  MonoClass *klass = nullptr;
  switch (kind) {
  case BridgeBindAsNSNumber:
  case BridgeBindAsNSNumberArray:
    klass = brevane_get_nsnumber_class();
    break;
  case BridgeBindAsNSValue:
  case BridgeBindAsNSValueArray:
    klass = brevane_get_nsvalue_class();
    break;
  case BridgeBindAsNSString:
  case BridgeBindAsNSStringArray:
    klass = nsstring_class;
    break;
  }
  if (klass == nullptr)
    brevane_assertion_message(
        "The binding assembly lacks the class a [BindAs] conversion of the generated code needs.\n");
  if (kind >= BridgeBindAsNSNumberArray)
    klass = mono_array_class_get(klass, 1);
  return mono_class_get_type(klass);
}

void *bridge_bindas_argument(id value, BridgeBindAs kind, MonoMethod *method, int index, CallRecord &call)
{
  return bindas_argument(call, value, bindas_type(kind), brevane_get_parameter_type(method, index), method);
}

id bridge_bindas_result(MonoObject *result, BridgeBindAs kind, MonoMethod *method, CallRecord &call)
{
  MonoType *managed_type = mono_signature_get_return_type(mono_method_signature(method));
  return bindas_result(result, managed_type, bindas_type(kind), method, &call.exception_gchandle);
}
