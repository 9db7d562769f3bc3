// The binary contract with the managed binding assembly: the record passed
// to Runtime.Initialize, the table of managed callbacks it fills, and the
// host entry function of every slot. The slots are the rows of
// delegates.def, which also makes the binding's side of the table.
//
// Ownership and threading: the managed side writes every slot during
// Runtime.Initialize on the main thread, with the host's stand-in for the
// slot (brevane_lazy_callbacks); on the slot's first call the stand-in has
// the managed side make the slot's own function pointer, which replaces it
// in the table. The entries may be called from any attached thread. Each entry that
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

// One pointer per row of delegates.def, in its order.
struct ManagedDelegates {
#define BREVANE_DELEGATE(result, name, parameters, arguments, host, managed) result(*name) parameters;
#include "delegates.def"
#undef BREVANE_DELEGATE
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

// Host entries, one per slot, forwarding their arguments unchanged; a
// `lowest_bit` slot's entry answers the lowest bit of the slot's byte.
#define BREVANE_DELEGATE_HOST_RESULT_plain(result) result
#define BREVANE_DELEGATE_HOST_RESULT_lowest_bit(result) bool
#define BREVANE_DELEGATE(result, name, parameters, arguments, host, managed)                                           \
  BREVANE_API BREVANE_DELEGATE_HOST_RESULT_##host(result) brevane_##name parameters;
#include "delegates.def"
#undef BREVANE_DELEGATE

// The slots' stand-ins, in slot order, for Runtime.Initialize to put in the
// table; `create_callback` makes a slot's own function pointer (and puts it
// in the table) or answers null, which is fatal.
BREVANE_API void *const *brevane_lazy_callbacks(void *(*create_callback)(int32_t slot));
// The same stand-ins, without setting anything.
void *const *delegates_stand_ins(void);

#endif
