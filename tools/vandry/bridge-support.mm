// The shared steps of the bridge classes' generated trampolines.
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

MonoMethod *bridge_method(MonoMethod **slot, uint32_t token, BridgeCall &call)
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

MonoMethod *bridge_static_method(MonoMethod **slot, uint32_t token, BridgeCall &call)
{
  call.thread.attach();
  return bridge_method(slot, token, call);
}

MonoObject *bridge_receiver(id self, SEL sel, MonoMethod **slot, uint32_t token, MonoMethod **method, BridgeCall &call)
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

bool bridge_constructor_has_peer(id self, bool *call_super, BridgeCall &call)
{
  call.thread.attach();
  bool has_peer = brevane_has_nsobject(self, &call.exception_gchandle);
  if (call.failed())
    return true;
  if (has_peer)
    *call_super = true;
  return has_peer;
}

// Holds the peer where the collector sees it until the pairing is made.
static void __attribute__((noinline)) keep_alive(MonoObject *) {}

void bridge_construct(id self, MonoMethod *method, PrebuiltShim *shim, void **arguments, BridgeCall &call)
{
  MonoObject *peer = mono_object_new(mono_domain_get(), mono_method_get_class(method));
  // The binding's constructor sees a peer made for an object native code is
  // initialising and makes no native object of its own.
  brevane_set_nsobject_handle(peer, self);
  brevane_set_nsobject_flags(peer, NativeObjectFlagsNativeCreated);
  invoke_prebuilt(shim, method, peer, arguments, &call.exception);
  brevane_create_managed_ref(self, peer, true);
  keep_alive(peer);
}

MonoObject *bridge_object_argument(id object, MonoMethod *method, int index, BridgeCall &call)
{
  if (object == nil)
    return nullptr;
  MonoClass *klass = nullptr;
  bool nsobject = false;
  MonoType *type = kept_parameter_type(method, index, &klass, &nsobject);
  int32_t created = 0;
  if (nsobject)
    return peer_argument(object, type, klass, &created, &call.exception_gchandle);
  return brevane_get_nsobject_with_type_for_ptr_created(object, false, brevane_get_parameter_type(method, index),
                                                        &created, &call.exception_gchandle);
}

MonoString *bridge_string_argument(id string)
{
  return managed_string_of(string);
}

MonoArray *bridge_array_argument(id array, MonoMethod *method, int index, BridgeElement element, BridgeCall &call)
{
  if (array == nil)
    return nullptr;
  MonoDomain *domain = mono_domain_get();
  MonoType *array_type = brevane_get_parameter_type(method, index);
  MonoClass *element_class = mono_class_get_element_class(mono_class_from_mono_type(array_type));
  MonoObject *element_type = nullptr;
  if (element == BridgeElementInative)
    element_type = reinterpret_cast<MonoObject *>(mono_type_get_object(domain, mono_class_get_type(element_class)));
  NSUInteger count = [array count];
  MonoArray *result = mono_array_new(domain, element_class, count);
  // The count is read again before every element; the managed array's
  // length bounds the loop should the native array change meanwhile.
  for (NSUInteger k = 0; k < count && k < [array count]; k++) {
    id item = [array objectAtIndex:k];
    MonoObject *managed = nullptr;
    if (item != nil) {
      switch (element) {
      case BridgeElementString:
        managed = reinterpret_cast<MonoObject *>(managed_string_of(item));
        break;
      case BridgeElementObject:
        managed = brevane_get_managed_object_for_ptr_fast(item, &call.exception_gchandle);
        break;
      case BridgeElementInative:
        managed = brevane_get_inative_object_dynamic(item, false, element_type, &call.exception_gchandle);
        break;
      }
      if (call.failed())
        return nullptr;
      // A peer of another type would break the managed array's type.
      if (managed != nullptr && mono_object_isinst(managed, element_class) == nullptr) {
        char *message = brevane_strdup_printf(
            "Element %lu of the NSArray parameter #%d is a %s, not a %s%s%s.", static_cast<unsigned long>(k), index + 1,
            object_getClassName(item), mono_class_get_namespace(element_class),
            *mono_class_get_namespace(element_class) != '\0' ? "." : "", mono_class_get_name(element_class));
        call.exception_gchandle =
            mono_gchandle_new(reinterpret_cast<MonoObject *>(brevane_create_exception(message)), false);
        brevane_free(message);
        return nullptr;
      }
    }
    mono_array_setref(result, k, managed);
  }
  return result;
}

MonoObject *bridge_protocol_argument(id object, const char *wrapper_type, const char *interface_type, BridgeCall &call)
{
  if (object == nil)
    return nullptr;
  return brevane_get_inative_object_static(object, false, wrapper_type, interface_type, &call.exception_gchandle);
}

MonoObject *bridge_inative_argument(id object, MonoMethod *method, int index, BridgeCall &call)
{
  if (object == nil)
    return nullptr;
  MonoObject *type = reinterpret_cast<MonoObject *>(
      mono_type_get_object(mono_domain_get(), brevane_get_parameter_type(method, index)));
  return brevane_get_inative_object_dynamic(object, false, type, &call.exception_gchandle);
}

MonoObject *bridge_block_argument(id block, MonoMethod *method, int index, BridgeCall &call)
{
  if (block == nil)
    return nullptr;
  return brevane_get_delegate_for_block_parameter(method, BrevaneNoToken, static_cast<uint32_t>(index),
                                                  reinterpret_cast<void *>(block), &call.exception_gchandle);
}

MonoObject *bridge_selector_argument(SEL selector, BridgeCall &call)
{
  if (selector == nullptr)
    return nullptr;
  return brevane_get_selector(selector, &call.exception_gchandle);
}

MonoObject *bridge_class_argument(Class cls, BridgeCall &call)
{
  if (cls == nullptr)
    return nullptr;
  return brevane_get_class(cls, &call.exception_gchandle);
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

void *bridge_bindas_argument(id value, BridgeBindAs kind, MonoMethod *method, int index, BridgeCall &call)
{
  return brevane_generate_conversion_to_managed(value, bindas_type(kind), brevane_get_parameter_type(method, index),
                                                method, &call.exception_gchandle, BrevaneNoToken, &call.free_list);
}

MonoObject *bridge_byref_argument(id *pointer, bool out, MonoMethod *method, int index, BridgeCall &call)
{
  if (out || pointer == nullptr || *pointer == nil)
    return nullptr;
  // The parameter's type is the by-reference one; its class is the element's.
  MonoClass *klass = mono_class_from_mono_type(brevane_get_parameter_type(method, index));
  return brevane_get_nsobject_with_type_for_ptr(*pointer, false, mono_class_get_type(klass), &call.exception_gchandle);
}

void bridge_write_back(id *pointer, MonoObject *value)
{
  if (pointer != nullptr)
    *pointer = value == nullptr ? nil : brevane_get_nsobject_handle(value);
}

id bridge_object_result(MonoObject *result, bool retained)
{
  return nsobject_result(result, retained);
}

id bridge_string_result(MonoObject *result)
{
  if (result == nullptr)
    return nil;
  return [new_native_string_of(reinterpret_cast<MonoString *>(result)) autorelease];
}

id bridge_inative_result(MonoObject *result, BridgeCall &call)
{
  if (result == nullptr)
    return nil;
  return brevane_get_handle_for_inativeobject(result, &call.exception_gchandle);
}

id bridge_block_result(MonoObject *result, MonoMethod *method, BridgeCall &call)
{
  if (result == nullptr)
    return nil;
  return static_cast<id>(brevane_get_block_for_delegate(method, result, nullptr, &call.exception_gchandle));
}

id bridge_bindas_result(MonoObject *result, BridgeBindAs kind, MonoMethod *method, BridgeCall &call)
{
  MonoType *managed_type = mono_signature_get_return_type(mono_method_signature(method));
  return brevane_generate_conversion_to_native(result, managed_type, bindas_type(kind), method, BrevaneNoToken,
                                               &call.exception_gchandle);
}

void bridge_finish(BridgeCall &call)
{
  if (call.free_list == nullptr && call.exception_gchandle == 0 && call.exception == nullptr)
    return;
  s_list_free_with_data(&call.free_list);
  if (call.exception_gchandle != 0)
    brevane_process_managed_exception_gchandle(call.exception_gchandle);
  brevane_process_managed_exception(call.exception);
}
