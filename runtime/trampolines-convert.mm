// The conversions both native-to-managed engines share (see the header).
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <stdint.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/object.h>

#include "blocks.h"
#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "trampolines-convert.h"
#include "trampolines-return.h"

void fail_with(CallRecord &call, MonoException *exception)
{
  call.exception_gchandle = mono_gchandle_new(reinterpret_cast<MonoObject *>(exception), false);
}

void fail_execution_engine(CallRecord &call, const char *message)
{
  fail_with(call, mono_get_exception_execution_engine(message));
}

MonoObject *method_object(MonoMethod *method)
{
  return reinterpret_cast<MonoObject *>(mono_method_get_object(mono_domain_get(), method, nullptr));
}

MonoObject *class_argument(CallRecord &call, Class cls)
{
  return cls == nullptr ? nullptr : brevane_get_class(cls, &call.exception_gchandle);
}

MonoObject *selector_argument(CallRecord &call, SEL selector)
{
  return selector == nullptr ? nullptr : brevane_get_selector(selector, &call.exception_gchandle);
}

MonoString *c_string_argument(const char *string)
{
  return string == nullptr ? nullptr : mono_string_new(mono_domain_get(), string);
}

namespace {

// How an array parameter's elements are found, by the element class.
enum class ElementKind { String, Peer, Wrapper };

ElementKind element_kind_of(MonoClass *element_class)
{
  if (element_class == mono_get_string_class())
    return ElementKind::String;
  if (!brevane_is_class_nsobject(element_class) && brevane_is_class_inativeobject(element_class))
    return ElementKind::Wrapper;
  return ElementKind::Peer;
}

void fail_element_type(CallRecord &call, id item, unsigned long k, int index, MonoClass *element_class)
{
  const char *name_space = mono_class_get_namespace(element_class);
  char *message = brevane_strdup_printf("Element %lu of the NSArray parameter #%d is a %s, not a %s%s%s.", k, index + 1,
                                        object_getClassName(item), name_space, *name_space != '\0' ? "." : "",
                                        mono_class_get_name(element_class));
  call.exception_gchandle = exception_gchandle_for_message(message);
  brevane_free(message);
}

} // namespace

MonoArray *array_argument(CallRecord &call, id array, MonoMethod *method, int index)
{
  if (array == nil)
    return nullptr;
  MonoClass *array_class = nullptr;
  bool nsobject = false;
  if (kept_parameter_type(method, index, &array_class, &nsobject) == nullptr) {
    fail_execution_engine(call, "The managed method has fewer parameters than the native message");
    return nullptr;
  }
  brevane_check_objc_type(array, [NSArray class], call.sel, call.self, index, method);
  MonoDomain *domain = mono_domain_get();
  MonoClass *element_class = mono_class_get_element_class(array_class);
  ElementKind kind = element_kind_of(element_class);
  MonoObject *element_type = nullptr;
  if (kind == ElementKind::Wrapper)
    element_type = reinterpret_cast<MonoObject *>(mono_type_get_object(domain, mono_class_get_type(element_class)));
  NSUInteger count = [array count];
  MonoArray *result = mono_array_new(domain, element_class, count);
  // The count is read again before every element; the managed array's
  // length bounds the loop should the native array change meanwhile.
  for (NSUInteger k = 0; k < count && k < [array count]; k++) {
    id item = [array objectAtIndex:k];
    MonoObject *managed = nullptr;
    if (item != nil) {
      switch (kind) {
      case ElementKind::String:
        managed = reinterpret_cast<MonoObject *>(managed_string_of(item));
        break;
      case ElementKind::Wrapper:
        managed = brevane_get_inative_object_dynamic(item, false, element_type, &call.exception_gchandle);
        break;
      case ElementKind::Peer:
        // The element's own peer, not one made of the element type: a peer of
        // that type for an object of another class would pass the check
        // below and reach the method as what it is not.
        managed = brevane_get_managed_object_for_ptr_fast(item, &call.exception_gchandle);
        break;
      }
      if (call.exception_gchandle != 0)
        return nullptr;
      // Anything else would break the managed array's type.
      if (managed != nullptr && mono_object_isinst(managed, element_class) == nullptr) {
        fail_element_type(call, item, static_cast<unsigned long>(k), index, element_class);
        return nullptr;
      }
      brevane_verify_parameter(managed, call.sel, call.self, item, static_cast<unsigned long>(index), element_class,
                               method);
    }
    mono_array_setref(result, k, managed);
  }
  return result;
}

bool keep_if_transient(CallRecord &call, MonoMethod *method, int index, MonoObject *peer)
{
  bool transient = brevane_is_parameter_transient(method_object(method), index, &call.exception_gchandle);
  if (call.exception_gchandle != 0)
    return false;
  if (transient)
    call.transient_list =
        s_list_prepend(call.transient_list, reinterpret_cast<void *>(uintptr_t(mono_gchandle_new(peer, false))));
  return true;
}

MonoObject *object_argument(CallRecord &call, id object, MonoMethod *method, int index)
{
  if (object == nil)
    return nullptr;
  MonoClass *klass = nullptr;
  bool nsobject = false;
  MonoType *type = kept_parameter_type(method, index, &klass, &nsobject);
  MonoObject *peer;
  if (nsobject) {
    int32_t created = 0;
    peer = peer_argument(object, type, klass, &created, &call.exception_gchandle);
    if (call.exception_gchandle != 0)
      return nullptr;
    if (created != 0 && peer != nullptr && !keep_if_transient(call, method, index, peer))
      return nullptr;
  } else {
    peer = brevane_get_nsobject_with_type_for_ptr(object, false, type, &call.exception_gchandle);
    if (call.exception_gchandle != 0)
      return nullptr;
  }
  brevane_verify_parameter(peer, call.sel, call.self, object, static_cast<unsigned long>(index), klass, method);
  return peer;
}

MonoObject *inative_argument(CallRecord &call, id object, MonoType *type)
{
  if (object == nil)
    return nullptr;
  return brevane_get_inative_object_dynamic(
      object, false, reinterpret_cast<MonoObject *>(mono_type_get_object(mono_domain_get(), type)),
      &call.exception_gchandle);
}

MonoObject *protocol_argument(CallRecord &call, id object, const char *wrapper_type, const char *interface_type)
{
  if (object == nil)
    return nullptr;
  return brevane_get_inative_object_static(object, false, wrapper_type, interface_type, &call.exception_gchandle);
}

MonoObject *block_argument(CallRecord &call, void *block, MonoMethod *method, int index)
{
  if (block == nullptr)
    return nullptr;
  return brevane_get_delegate_for_block_parameter(method, BrevaneNoToken, static_cast<uint32_t>(index), block,
                                                  &call.exception_gchandle);
}

void *bindas_argument(CallRecord &call, id value, MonoType *bindas_type, MonoType *managed_type, MonoMethod *method)
{
  return brevane_generate_conversion_to_managed(value, bindas_type, managed_type, method, &call.exception_gchandle,
                                                BrevaneNoToken, &call.free_list);
}

MonoObject *object_reference_argument(CallRecord &call, id *pointer, bool out, MonoType *type, MonoMethod *method,
                                      int index)
{
  if (!mono_type_is_byref(type)) {
    fail_execution_engine(call, "Invalid type encoding for parameter");
    return nullptr;
  }
  if (out)
    return nullptr;
  // The parameter's type is the by-reference one; its class is the element's.
  MonoClass *klass = mono_class_from_mono_type(type);
  if (!brevane_is_class_nsobject(klass)) {
    fail_execution_engine(call, "Unable to marshal byref parameter type");
    return nullptr;
  }
  id object = pointer == nullptr ? nil : *pointer;
  MonoObject *peer =
      brevane_get_nsobject_with_type_for_ptr(object, false, mono_class_get_type(klass), &call.exception_gchandle);
  if (call.exception_gchandle != 0)
    return nullptr;
  brevane_verify_parameter(peer, call.sel, call.self, object, static_cast<unsigned long>(index), klass, method);
  return peer;
}

bool write_back_object(CallRecord &call, id *target, MonoObject *value, MonoType *type, MonoMethod *method, int index)
{
  if (target == nullptr)
    return true;
  MonoClass *klass = mono_class_from_mono_type(type);
  if (klass == mono_get_string_class()) {
    *target = string_result(value, false);
    return true;
  }
  if (brevane_is_class_nsobject(klass) || brevane_is_class_inativeobject(klass)) {
    id handle = brevane_get_handle(value, &call.exception_gchandle);
    if (call.exception_gchandle != 0)
      return false;
    *target = handle;
    return true;
  }
  char *type_name = brevane_type_get_full_name(type, &call.exception_gchandle);
  if (call.exception_gchandle != 0)
    return false;
  char *method_name = mono_method_full_name(method, true);
  char *message = brevane_strdup_printf("Unable to marshal the out/ref parameter #%i whose managed type is '%s' to "
                                        "Objective-C.\nAdditional information:\n\tSelector: %s\n\tMethod: %s\n",
                                        index + 1, type_name, sel_getName(call.sel), method_name);
  fail_with(call, brevane_create_exception(message));
  mono_free(type_name);
  mono_free(method_name);
  brevane_free(message);
  return false;
}

// Holds the peer where the collector sees it until the pairing is made.
static void __attribute__((noinline)) keep_alive(MonoObject *) {}

MonoObject *construct(CallRecord &call, MonoMethod *method, void **arguments, PrebuiltShim *shim)
{
  MonoObject *peer = mono_object_new(mono_domain_get(), mono_method_get_class(method));
  // The binding's constructor sees a peer made for an object native code is
  // initialising and makes no native object of its own.
  brevane_set_nsobject_handle(peer, call.self);
  brevane_set_nsobject_flags(peer, NativeObjectFlagsNativeCreated);
  if (shim != nullptr)
    invoke_prebuilt(shim, method, peer, arguments, &call.exception);
  else
    invoke_compiled(method, peer, arguments, &call.exception);
  // Paired even when the constructor raised: the binding's constructor
  // registers the peer before the type's own constructor runs, and a
  // registered peer must hold its object's native reference (else the object
  // could go and its address name another while the peer is still found).
  brevane_create_managed_ref(call.self, peer, true);
  GCHandle registered = 0;
  brevane_register_nsobject(peer, call.self, &registered);
  if (registered != 0) {
    // The constructor's own exception wins.
    if (call.failed())
      mono_gchandle_free(registered);
    else
      call.exception_gchandle = registered;
  }
  keep_alive(peer);
  return call.failed() ? nullptr : peer;
}

id inative_result(MonoObject *result, GCHandle *exception)
{
  return result == nullptr ? nil : brevane_get_handle_for_inativeobject(result, exception);
}

id block_result(MonoObject *result, MonoMethod *method, GCHandle *exception)
{
  if (result == nullptr)
    return nil;
  return static_cast<id>(brevane_get_block_for_delegate(method, result, nullptr, exception));
}

id bindas_result(MonoObject *result, MonoType *managed_type, MonoType *bindas_type, MonoMethod *method,
                 GCHandle *exception)
{
  return brevane_generate_conversion_to_native(result, managed_type, bindas_type, method, BrevaneNoToken, exception);
}

void finish_call_slow(CallRecord &call)
{
  for (SList *node = call.transient_list; node != nullptr; node = node->next) {
    auto handle = static_cast<GCHandle>(reinterpret_cast<uintptr_t>(node->data));
    MonoObject *peer = mono_gchandle_get_target(handle);
    GCHandle dispose_exception = 0;
    brevane_dispose(peer, &dispose_exception);
    mono_gchandle_free(handle);
    if (dispose_exception == 0)
      continue;
    if (!call.failed()) {
      call.exception_gchandle = dispose_exception;
      continue;
    }
    // The call's own exception wins; later ones are only logged.
    @autoreleasepool {
      NSLog(@"Brevane.iOS: An exception occurred while disposing the object %p:", peer);
      NSLog(@"%@", brevane_print_all_exceptions(mono_gchandle_get_target(dispose_exception)));
    }
    mono_gchandle_free(dispose_exception);
  }
  s_list_free(call.transient_list);
  call.transient_list = nullptr;

  s_list_free_with_data(&call.free_list);

  if (call.exception_gchandle != 0)
    brevane_process_managed_exception_gchandle(call.exception_gchandle);
  else if (call.exception != nullptr)
    brevane_process_managed_exception(call.exception);
}
