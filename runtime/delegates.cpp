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
// 0x03 gives true and 0x02 gives false, where a plain conversion to bool would make both true.
#define BREVANE_DELEGATE_HOST_VALUE_lowest_bit(value) ((value)&1) != 0

// `host` is pasted into two macro names, so a new kind needs both a RESULT and a VALUE macro.
// `parameters` and `arguments` bring their own parentheses.
#define BREVANE_DELEGATE(result, name, parameters, arguments, host, managed)                                           \
  BREVANE_DELEGATE_HOST_RESULT_##host(result) brevane_##name parameters                                                \
  {                                                                                                                    \
    return BREVANE_DELEGATE_HOST_VALUE_##host(delegates.name arguments);                                               \
  }
#include "delegates.def"
#undef BREVANE_DELEGATE
#undef BREVANE_DELEGATE_HOST_VALUE_plain
#undef BREVANE_DELEGATE_HOST_VALUE_lowest_bit
