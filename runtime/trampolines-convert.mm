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
