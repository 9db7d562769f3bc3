// The ManagedDelegates table, its host entries, the initialization record
// and the trampoline table.
#include "delegates.h"

InitializationOptions options;
ManagedDelegates delegates;

// Entry points defined by the trampoline units; a missing one fails the link.
#define TRAMPOLINE(name) extern "C" void name(void);
TRAMPOLINE(brevane_trampoline)
TRAMPOLINE(brevane_stret_trampoline)
TRAMPOLINE(brevane_fpret_single_trampoline)
TRAMPOLINE(brevane_fpret_double_trampoline)
TRAMPOLINE(brevane_release_trampoline)
TRAMPOLINE(brevane_retain_trampoline)
TRAMPOLINE(brevane_static_trampoline)
TRAMPOLINE(brevane_ctor_trampoline)
TRAMPOLINE(brevane_static_fpret_single_trampoline)
TRAMPOLINE(brevane_static_fpret_double_trampoline)
TRAMPOLINE(brevane_static_stret_trampoline)
TRAMPOLINE(brevane_longret_trampoline)
TRAMPOLINE(brevane_static_longret_trampoline)
TRAMPOLINE(brevane_get_gchandle_trampoline)
TRAMPOLINE(brevane_set_gchandle_trampoline)
#undef TRAMPOLINE

const Trampolines trampolines = {
    reinterpret_cast<void *>(&brevane_trampoline),
    reinterpret_cast<void *>(&brevane_stret_trampoline),
    reinterpret_cast<void *>(&brevane_fpret_single_trampoline),
    reinterpret_cast<void *>(&brevane_fpret_double_trampoline),
    reinterpret_cast<void *>(&brevane_release_trampoline),
    reinterpret_cast<void *>(&brevane_retain_trampoline),
    reinterpret_cast<void *>(&brevane_static_trampoline),
    reinterpret_cast<void *>(&brevane_ctor_trampoline),
    nullptr,
    reinterpret_cast<void *>(&brevane_static_fpret_single_trampoline),
    reinterpret_cast<void *>(&brevane_static_fpret_double_trampoline),
    reinterpret_cast<void *>(&brevane_static_stret_trampoline),
    nullptr,
    reinterpret_cast<void *>(&brevane_longret_trampoline),
    reinterpret_cast<void *>(&brevane_static_longret_trampoline),
    reinterpret_cast<void *>(&brevane_get_gchandle_trampoline),
    reinterpret_cast<void *>(&brevane_set_gchandle_trampoline),
};

void brevane_register_nsobject(MonoObject *managed, id native, GCHandle *exception)
{
  delegates.register_nsobject(managed, native, exception);
}

void brevane_register_assembly(MonoReflectionAssembly *assembly, GCHandle *exception)
{
  delegates.register_assembly(assembly, exception);
}

void brevane_throw_ns_exception(id exception)
{
  delegates.throw_ns_exception(exception);
}

void brevane_rethrow_managed_exception(GCHandle handle, GCHandle *exception)
{
  delegates.rethrow_managed_exception(handle, exception);
}

GCHandle brevane_create_ns_exception(id ns_exception, GCHandle *exception)
{
  return delegates.create_ns_exception(ns_exception, exception);
}

id brevane_unwrap_ns_exception(GCHandle handle, GCHandle *exception)
{
  return delegates.unwrap_ns_exception(handle, exception);
}

MonoObject *brevane_get_block_wrapper_creator(MonoObject *method, int32_t parameter, GCHandle *exception)
{
  return delegates.get_block_wrapper_creator(method, parameter, exception);
}

MonoObject *brevane_create_block_proxy(MonoObject *creator, void *block, GCHandle *exception)
{
  return delegates.create_block_proxy(creator, block, exception);
}

void *brevane_create_delegate_proxy(MonoObject *method, MonoObject *delegate, void *value, GCHandle *exception)
{
  return delegates.create_delegate_proxy(method, delegate, value, exception);
}

void brevane_register_entry_assembly(MonoReflectionAssembly *assembly, GCHandle *exception)
{
  delegates.register_entry_assembly(assembly, exception);
}

MonoObject *brevane_get_class(Class cls, GCHandle *exception)
{
  return delegates.get_class(cls, exception);
}

MonoObject *brevane_get_selector(SEL sel, GCHandle *exception)
{
  return delegates.get_selector(sel, exception);
}

void brevane_get_method_for_selector(Class cls, SEL sel, bool is_static, MethodDescription *desc, GCHandle *exception)
{
  delegates.get_method_for_selector(cls, sel, is_static, desc, exception);
}

intptr_t brevane_get_nsobject(intptr_t a, intptr_t b)
{
  return delegates.get_nsobject(a, b);
}

bool brevane_has_nsobject(id native, GCHandle *exception)
{
  return (delegates.has_nsobject(native, exception) & 1) != 0;
}

id brevane_get_handle_for_inativeobject(MonoObject *managed, GCHandle *exception)
{
  return delegates.get_handle_for_inativeobject(managed, exception);
}

void brevane_unregister_nsobject(id native, MonoObject *managed, GCHandle *exception)
{
  delegates.unregister_nsobject(native, managed, exception);
}

MonoObject *brevane_try_get_or_construct_nsobject(id native, GCHandle *exception)
{
  return delegates.try_get_or_construct_nsobject(native, exception);
}

MonoObject *brevane_get_inative_object_dynamic(id native, bool owns, MonoObject *type, GCHandle *exception)
{
  return delegates.get_inative_object_dynamic(native, owns, type, exception);
}

MonoObject *brevane_get_method_from_token(uint32_t token, GCHandle *exception)
{
  return delegates.get_method_from_token(token, exception);
}

intptr_t brevane_get_generic_method_from_token(intptr_t a, uint32_t b, intptr_t c)
{
  return delegates.get_generic_method_from_token(a, b, c);
}

MonoObject *brevane_get_inative_object_static(id native, bool owns, const char *implementation_type,
                                              const char *interface_type, GCHandle *exception)
{
  return delegates.get_inative_object_static(native, owns, implementation_type, interface_type, exception);
}

MonoObject *brevane_get_nsobject_with_type(id native, MonoObject *type, int32_t *created, GCHandle *exception)
{
  return delegates.get_nsobject_with_type(native, type, created, exception);
}

void brevane_dispose(MonoObject *managed, GCHandle *exception)
{
  delegates.dispose(managed, exception);
}

bool brevane_is_parameter_transient(MonoObject *method, int32_t parameter, GCHandle *exception)
{
  return (delegates.is_parameter_transient(method, parameter, exception) & 1) != 0;
}

bool brevane_is_parameter_out(MonoObject *method, int32_t parameter, GCHandle *exception)
{
  return (delegates.is_parameter_out(method, parameter, exception) & 1) != 0;
}

void brevane_get_method_and_object_for_selector(Class cls, SEL sel, bool is_static, id native, MonoObject **managed,
                                                MethodDescription *desc, GCHandle *exception)
{
  delegates.get_method_and_object_for_selector(cls, sel, is_static, native, managed, desc, exception);
}

GCHandle brevane_create_product_exception_for_error(int32_t code, const char *message, GCHandle *exception)
{
  return delegates.create_product_exception_for_error(code, message, exception);
}

char *brevane_reflection_type_get_full_name(MonoObject *type, GCHandle *exception)
{
  return delegates.reflection_type_get_full_name(type, exception);
}

char *brevane_lookup_managed_type_name(Class cls, GCHandle *exception)
{
  return delegates.lookup_managed_type_name(cls, exception);
}

int32_t brevane_on_marshal_managed_exception(GCHandle handle, GCHandle *exception)
{
  return delegates.on_marshal_managed_exception(handle, exception);
}

int32_t brevane_on_marshal_objectivec_exception(id ns_exception, bool throwing, GCHandle *exception)
{
  return delegates.on_marshal_objectivec_exception(ns_exception, throwing, exception);
}

id brevane_convert_smart_enum_to_nsstring(GCHandle value, GCHandle *exception)
{
  return delegates.convert_smart_enum_to_nsstring(value, exception);
}

GCHandle brevane_convert_nsstring_to_smart_enum(id string, MonoObject *type, GCHandle *exception)
{
  return delegates.convert_nsstring_to_smart_enum(string, type, exception);
}
