// The scalar and structure value converters, one pair per managed type:
// brevane_nsnumber_to_NAME / brevane_NAME_to_nsnumber for the numeric types,
// brevane_nsvalue_to_NAME / brevane_NAME_to_nsvalue for the structures. The
// lookups that pick them are declared in trampolines-return.h.
//
// To-managed converters read the native object into `buffer` (a new
// zero-filled block when null) and return it; a nil object gives zero. An
// object of the wrong kind (one that does not answer the NSNumber getter, or
// an NSValue holding another type) is reported through `exception` and the
// buffer comes back as it was given. To-native converters return an
// autoreleased NSNumber or NSValue.
#ifndef BREVANE_VALUE_CONVERTERS_H
#define BREVANE_VALUE_CONVERTERS_H

#include <platform/value-types.h>

#include "trampolines-return.h"

#define BREVANE_DECLARE_CONVERTERS(family, name)                                                                       \
  BREVANE_API void *brevane_##family##_to_##name(id value, void *buffer, MonoClass *managed_class, uint32_t token,     \
                                                 GCHandle *exception);                                                 \
  BREVANE_API id brevane_##name##_to_##family(MonoObject *value, uint32_t token, GCHandle *exception);

// clang-format off
BREVANE_DECLARE_CONVERTERS(nsnumber, bool)
BREVANE_DECLARE_CONVERTERS(nsnumber, sbyte)
BREVANE_DECLARE_CONVERTERS(nsnumber, byte)
BREVANE_DECLARE_CONVERTERS(nsnumber, short)
BREVANE_DECLARE_CONVERTERS(nsnumber, ushort)
BREVANE_DECLARE_CONVERTERS(nsnumber, int)
BREVANE_DECLARE_CONVERTERS(nsnumber, uint)
BREVANE_DECLARE_CONVERTERS(nsnumber, long)
BREVANE_DECLARE_CONVERTERS(nsnumber, ulong)
BREVANE_DECLARE_CONVERTERS(nsnumber, float)
BREVANE_DECLARE_CONVERTERS(nsnumber, double)
BREVANE_DECLARE_CONVERTERS(nsnumber, nint)
BREVANE_DECLARE_CONVERTERS(nsnumber, nuint)
BREVANE_DECLARE_CONVERTERS(nsnumber, nfloat)

#define BREVANE_DECLARE_VALUE_CONVERTERS(name, ctype, getter, factory, managed) BREVANE_DECLARE_CONVERTERS(nsvalue, name)
PLATFORM_VALUE_TYPES(BREVANE_DECLARE_VALUE_CONVERTERS)
#undef BREVANE_DECLARE_VALUE_CONVERTERS
// clang-format on

#undef BREVANE_DECLARE_CONVERTERS

// Looks up the to-native converter for the class and applies it; nil (and
// the bind-as error) when the class has none.
BREVANE_API id brevane_convert_managed_to_nsnumber(MonoObject *value, MonoClass *managed_class, MonoMethod *method,
                                                   uint32_t token, GCHandle *exception);
BREVANE_API id brevane_convert_managed_to_nsvalue(MonoObject *value, MonoClass *managed_class, MonoMethod *method,
                                                  uint32_t token, GCHandle *exception);

#endif
