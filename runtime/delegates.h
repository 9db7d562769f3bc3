// The binary contract with the managed binding assembly: the record passed
// to Runtime.Initialize, the table of managed callbacks it fills, and the
// host entry function of every slot.
//
// Ownership and threading: the managed side writes every slot once, during
// Runtime.Initialize on the main thread; afterwards the table is read-only
// and the entries may be called from any attached thread. Each entry that
// takes `exception` stores there a strong GCHandle to a managed exception
// it caught (the caller sets it to 0 first and processes a non-zero value).
#ifndef BREVANE_DELEGATES_H
#define BREVANE_DELEGATES_H

#include <stddef.h>

#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>
#include <objc/objc.h>

#include "brevane.h"

struct AssemblyLocations;
struct MethodDescription;
struct RegistrationMap;

struct ManagedDelegates {
  void (*register_nsobject)(MonoObject *managed, id native, GCHandle *exception);                       // 0
  void (*register_assembly)(MonoReflectionAssembly *assembly, GCHandle *exception);                     // 1
  void (*throw_ns_exception)(id exception);                                                             // 2
  void (*rethrow_managed_exception)(GCHandle handle, GCHandle *exception);                              // 3
  GCHandle (*create_ns_exception)(id ns_exception, GCHandle *exception);                                // 4
  id (*unwrap_ns_exception)(GCHandle handle, GCHandle *exception);                                      // 5
  MonoObject *(*get_block_wrapper_creator)(MonoObject *method, int32_t parameter, GCHandle *exception); // 6
  MonoObject *(*create_block_proxy)(MonoObject *creator, void *block, GCHandle *exception);             // 7
  void *(*create_delegate_proxy)(MonoObject *method, MonoObject *delegate, void *value,
                                 GCHandle *exception);                                    // 8
  void (*register_entry_assembly)(MonoReflectionAssembly *assembly, GCHandle *exception); // 9
  MonoObject *(*get_class)(Class cls, GCHandle *exception);                               // 10
  MonoObject *(*get_selector)(SEL sel, GCHandle *exception);                              // 11
  void (*get_method_for_selector)(Class cls, SEL sel, bool is_static, MethodDescription *desc,
                                  GCHandle *exception);                                                   // 12
  intptr_t (*get_nsobject)(intptr_t a, intptr_t b);                                                       // 13
  uint8_t (*has_nsobject)(id native, GCHandle *exception);                                                // 14
  id (*get_handle_for_inativeobject)(MonoObject *managed, GCHandle *exception);                           // 15
  void (*unregister_nsobject)(id native, MonoObject *managed, GCHandle *exception);                       // 16
  MonoObject *(*try_get_or_construct_nsobject)(id native, GCHandle *exception);                           // 17
  MonoObject *(*get_inative_object_dynamic)(id native, bool owns, MonoObject *type, GCHandle *exception); // 18
  MonoObject *(*get_method_from_token)(uint32_t token, GCHandle *exception);                              // 19
  intptr_t (*get_generic_method_from_token)(intptr_t a, uint32_t b, intptr_t c);                          // 20
  MonoObject *(*get_inative_object_static)(id native, bool owns, const char *implementation_type,
                                           const char *interface_type, GCHandle *exception); // 21
  MonoObject *(*get_nsobject_with_type)(id native, MonoObject *type, int32_t *created,
                                        GCHandle *exception);                                    // 22
  void (*dispose)(MonoObject *managed, GCHandle *exception);                                     // 23
  uint8_t (*is_parameter_transient)(MonoObject *method, int32_t parameter, GCHandle *exception); // 24
  uint8_t (*is_parameter_out)(MonoObject *method, int32_t parameter, GCHandle *exception);       // 25
  void (*get_method_and_object_for_selector)(Class cls, SEL sel, bool is_static, id native, MonoObject **managed,
                                             MethodDescription *desc, GCHandle *exception);               // 26
  GCHandle (*create_product_exception_for_error)(int32_t code, const char *message, GCHandle *exception); // 27
  char *(*reflection_type_get_full_name)(MonoObject *type, GCHandle *exception);                          // 28
  char *(*lookup_managed_type_name)(Class cls, GCHandle *exception);                                      // 29
  int32_t (*on_marshal_managed_exception)(GCHandle handle, GCHandle *exception);                          // 30
  int32_t (*on_marshal_objectivec_exception)(id ns_exception, bool throwing, GCHandle *exception);        // 31
  id (*convert_smart_enum_to_nsstring)(GCHandle value, GCHandle *exception);                              // 32
  GCHandle (*convert_nsstring_to_smart_enum)(id string, MonoObject *type, GCHandle *exception);           // 33
};
static_assert(sizeof(ManagedDelegates) == 34 * 8, "34 pointer slots");
static_assert(offsetof(ManagedDelegates, register_entry_assembly) == 9 * 8, "slot 9");
static_assert(offsetof(ManagedDelegates, convert_nsstring_to_smart_enum) == 33 * 8, "slot 33");

// The 17 method-implementation entry points managed code installs on the
// classes it registers; the order is part of the contract.
struct Trampolines {
  void *tramp;                     // 0
  void *stret_tramp;               // 1
  void *fpret_single_tramp;        // 2
  void *fpret_double_tramp;        // 3
  void *release_tramp;             // 4
  void *retain_tramp;              // 5
  void *static_tramp;              // 6
  void *ctor_tramp;                // 7
  void *unused_8;                  // 8: null
  void *static_fpret_single_tramp; // 9
  void *static_fpret_double_tramp; // 10
  void *static_stret_tramp;        // 11
  void *unused_12;                 // 12: null
  void *long_tramp;                // 13
  void *static_long_tramp;         // 14
  void *get_gchandle_tramp;        // 15
  void *set_gchandle_tramp;        // 16
};
static_assert(sizeof(Trampolines) == 17 * 8, "17 entry points");
static_assert(offsetof(Trampolines, long_tramp) == 13 * 8, "slot 13");

struct InitializationOptions {
  int32_t size;
  int32_t flags;
  ManagedDelegates *delegates;
  const Trampolines *trampolines;
  RegistrationMap *registration_map;
  int32_t marshal_objectivec_exception_mode;
  int32_t marshal_managed_exception_mode;
  AssemblyLocations *assembly_locations;
};
static_assert(sizeof(InitializationOptions) == 48, "record size");
static_assert(offsetof(InitializationOptions, flags) == 4, "flags");
static_assert(offsetof(InitializationOptions, delegates) == 8, "delegates");
static_assert(offsetof(InitializationOptions, trampolines) == 16, "trampolines");
static_assert(offsetof(InitializationOptions, registration_map) == 24, "registration_map");
static_assert(offsetof(InitializationOptions, marshal_objectivec_exception_mode) == 32, "objc mode");
static_assert(offsetof(InitializationOptions, marshal_managed_exception_mode) == 36, "managed mode");
static_assert(offsetof(InitializationOptions, assembly_locations) == 40, "assembly_locations");

// Bit that brevane_initialize ORs into `flags`.
enum : int32_t { InitializationFlagsIsSimulator = 0x10 };

BREVANE_API InitializationOptions options;
BREVANE_API ManagedDelegates delegates;
BREVANE_API const Trampolines trampolines;

// Host entries, one per slot, forwarding their arguments unchanged; a bool
// result is the lowest bit of what the slot returned.
BREVANE_API void brevane_register_nsobject(MonoObject *managed, id native, GCHandle *exception);
BREVANE_API void brevane_register_assembly(MonoReflectionAssembly *assembly, GCHandle *exception);
BREVANE_API void brevane_throw_ns_exception(id exception);
BREVANE_API void brevane_rethrow_managed_exception(GCHandle handle, GCHandle *exception);
BREVANE_API GCHandle brevane_create_ns_exception(id ns_exception, GCHandle *exception);
BREVANE_API id brevane_unwrap_ns_exception(GCHandle handle, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_block_wrapper_creator(MonoObject *method, int32_t parameter, GCHandle *exception);
BREVANE_API MonoObject *brevane_create_block_proxy(MonoObject *creator, void *block, GCHandle *exception);
BREVANE_API void *brevane_create_delegate_proxy(MonoObject *method, MonoObject *delegate, void *value,
                                                GCHandle *exception);
BREVANE_API void brevane_register_entry_assembly(MonoReflectionAssembly *assembly, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_class(Class cls, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_selector(SEL sel, GCHandle *exception);
BREVANE_API void brevane_get_method_for_selector(Class cls, SEL sel, bool is_static, MethodDescription *desc,
                                                 GCHandle *exception);
BREVANE_API intptr_t brevane_get_nsobject(intptr_t a, intptr_t b);
BREVANE_API bool brevane_has_nsobject(id native, GCHandle *exception);
BREVANE_API id brevane_get_handle_for_inativeobject(MonoObject *managed, GCHandle *exception);
BREVANE_API void brevane_unregister_nsobject(id native, MonoObject *managed, GCHandle *exception);
BREVANE_API MonoObject *brevane_try_get_or_construct_nsobject(id native, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_inative_object_dynamic(id native, bool owns, MonoObject *type, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_method_from_token(uint32_t token, GCHandle *exception);
BREVANE_API intptr_t brevane_get_generic_method_from_token(intptr_t a, uint32_t b, intptr_t c);
BREVANE_API MonoObject *brevane_get_inative_object_static(id native, bool owns, const char *implementation_type,
                                                          const char *interface_type, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_nsobject_with_type(id native, MonoObject *type, int32_t *created,
                                                       GCHandle *exception);
BREVANE_API void brevane_dispose(MonoObject *managed, GCHandle *exception);
BREVANE_API bool brevane_is_parameter_transient(MonoObject *method, int32_t parameter, GCHandle *exception);
BREVANE_API bool brevane_is_parameter_out(MonoObject *method, int32_t parameter, GCHandle *exception);
BREVANE_API void brevane_get_method_and_object_for_selector(Class cls, SEL sel, bool is_static, id native,
                                                            MonoObject **managed, MethodDescription *desc,
                                                            GCHandle *exception);
BREVANE_API GCHandle brevane_create_product_exception_for_error(int32_t code, const char *message, GCHandle *exception);
BREVANE_API char *brevane_reflection_type_get_full_name(MonoObject *type, GCHandle *exception);
BREVANE_API char *brevane_lookup_managed_type_name(Class cls, GCHandle *exception);
BREVANE_API int32_t brevane_on_marshal_managed_exception(GCHandle handle, GCHandle *exception);
BREVANE_API int32_t brevane_on_marshal_objectivec_exception(id ns_exception, bool throwing, GCHandle *exception);
BREVANE_API id brevane_convert_smart_enum_to_nsstring(GCHandle value, GCHandle *exception);
BREVANE_API GCHandle brevane_convert_nsstring_to_smart_enum(id string, MonoObject *type, GCHandle *exception);

#endif
