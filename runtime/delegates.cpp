// The ManagedDelegates table, its host entries, the initialization record
// and the trampoline table.
#include "delegates.h"

// Defines the records shared with managed code and generates a host function for each row of
// delegates.def. The header expands the same rows into slots and prototypes, so the three stay in
// step. A host call to an entry goes through the matching slot of `delegates`, and the slot's
// answer is converted on the way back.
InitializationOptions options;
// Zero-initialized as a global, so slots are null until managed code fills them; the entries call
// through without checking.
ManagedDelegates delegates;

// Entry points defined by the trampoline units; a missing one fails the link.
#define TRAMPOLINE(name) extern "C" void name(void);
// Declared `void(void)` just so the address can be taken. The table below is filled by position
// and each element is a `void *`, so the compiler accepts two swapped entries.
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

// What an entry makes of its slot's answer; a bool crosses as one byte and
// only its lowest bit counts.
#define BREVANE_DELEGATE_HOST_VALUE_plain(value) value
#define BREVANE_DELEGATE_HOST_VALUE_lowest_bit(value) ((value)&1) != 0

// A slot's stand-in gives way to its own pointer on its first call, maybe on
// another thread: the slot is read atomically.
#define BREVANE_DELEGATE(result, name, parameters, arguments, host, managed)                                           \
  BREVANE_DELEGATE_HOST_RESULT_##host(result) brevane_##name parameters                                                \
  {                                                                                                                    \
    return BREVANE_DELEGATE_HOST_VALUE_##host(__atomic_load_n(&delegates.name, __ATOMIC_ACQUIRE) arguments);           \
  }
#include "delegates.def"
#undef BREVANE_DELEGATE
#undef BREVANE_DELEGATE_HOST_VALUE_plain
#undef BREVANE_DELEGATE_HOST_VALUE_lowest_bit

// The slots' stand-ins, which the managed side puts in the table: each asks
// the managed side to make its slot's own function pointer (which then
// replaces the stand-in in the table) and calls it with its arguments.
enum : int32_t {
#define BREVANE_DELEGATE(result, name, parameters, arguments, host, managed) slot_##name,
#include "delegates.def"
#undef BREVANE_DELEGATE
};

// Set once, by Runtime.Initialize, before any slot is called.
static void *(*create_callback)(int32_t slot);

static void *made_callback(int32_t slot)
{
  void *pointer = create_callback != nullptr ? create_callback(slot) : nullptr;
  if (pointer == nullptr)
    brevane_assertion_message("Could not make the managed callback of slot %i.", slot);
  return pointer;
}

#define BREVANE_DELEGATE(result, name, parameters, arguments, host, managed)                                           \
  static result lazy_##name parameters                                                                                 \
  {                                                                                                                    \
    return reinterpret_cast<result(*) parameters>(made_callback(slot_##name)) arguments;                               \
  }
#include "delegates.def"
#undef BREVANE_DELEGATE

static void *const lazy_callbacks[] = {
#define BREVANE_DELEGATE(result, name, parameters, arguments, host, managed) reinterpret_cast<void *>(&lazy_##name),
#include "delegates.def"
#undef BREVANE_DELEGATE
};
static_assert(sizeof(lazy_callbacks) == sizeof(ManagedDelegates), "one stand-in per slot");

BREVANE_API void *const *brevane_lazy_callbacks(void *(*creator)(int32_t slot))
{
  create_callback = creator;
  return lazy_callbacks;
}

void *const *delegates_stand_ins(void)
{
  return lazy_callbacks;
}
