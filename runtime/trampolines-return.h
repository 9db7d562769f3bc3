// Managed results turned into native values, and the bind-as conversions
// between managed values and the native objects that stand for them
// (NSNumber, NSValue, NSString, and NSArrays of those).
//
// Every function that takes `exception` stores there a strong GCHandle to a
// managed exception on failure (the caller sets it to 0 first) and returns
// null / nil.
#ifndef BREVANE_TRAMPOLINES_RETURN_H
#define BREVANE_TRAMPOLINES_RETURN_H

#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"
#include "trampolines-invoke.h"

// No managed conversion method is named.
enum : uint32_t { BrevaneNoToken = 0xFFFFFFFF };

// With a null `buffer` the converter returns a new zero-filled block of the
// value's size (brevane_calloc; the caller frees it with brevane_free);
// otherwise it writes into `buffer` and returns it.
typedef void *(*NativeToManagedFunc)(id value, void *buffer, MonoClass *managed_class, uint32_t token,
                                     GCHandle *exception);
// The native object is not retained for the caller.
typedef id (*ManagedToNativeFunc)(MonoObject *value, uint32_t token, GCHandle *exception);

// An NSObject result as its native handle, retained for the caller and
// autoreleased unless `retain` (the caller then owns the reference); nil
// for null. Both engines' object results.
id nsobject_result(MonoObject *result, bool retain);

// The native value of an object-like result (@ # : * ^). `retval` is not
// null. Strings, arrays and NSObject handles come back autoreleased, or owned
// by the caller (+1) when `retain` is set. Fatal for an @ result of a type
// that has no native form.
BREVANE_API void *brevane_marshal_return_value(MonoType *return_type, const char *type, MonoObject *retval, bool retain,
                                               MonoMethod *method, MethodDescription *desc, GCHandle *exception);

// The argument pointer for Mono's invoke: the managed form of `value`, whose
// declared native type is `bindas_type`. Blocks the result points into are
// prepended to `free_list`.
BREVANE_API void *brevane_generate_conversion_to_managed(id value, MonoType *bindas_type, MonoType *managed_type,
                                                         MonoMethod *method, GCHandle *exception, uint32_t token,
                                                         SList **free_list);
// Not retained for the caller.
BREVANE_API id brevane_generate_conversion_to_native(MonoObject *value, MonoType *managed_type, MonoType *bindas_type,
                                                     MonoMethod *method, uint32_t token, GCHandle *exception);

BREVANE_API MonoArray *brevane_convert_nsarray_to_managed_with_func(id array, MonoClass *element_class,
                                                                    NativeToManagedFunc convert, uint32_t token,
                                                                    GCHandle *exception);
// Autoreleased.
BREVANE_API id brevane_convert_managed_to_nsarray_with_func(MonoArray *array, ManagedToNativeFunc convert,
                                                            uint32_t token, GCHandle *exception);

// A strong GCHandle to a new System.Exception naming both types and the method.
BREVANE_API GCHandle brevane_create_bindas_exception(MonoType *from, MonoType *to, MonoMethod *method);

BREVANE_API NativeToManagedFunc brevane_get_nsnumber_to_managed_func(MonoClass *managed_class, MonoMethod *method,
                                                                     GCHandle *exception);
BREVANE_API NativeToManagedFunc brevane_get_nsvalue_to_managed_func(MonoClass *managed_class, MonoMethod *method,
                                                                    GCHandle *exception);
BREVANE_API ManagedToNativeFunc brevane_get_managed_to_nsnumber_func(MonoClass *managed_class, MonoMethod *method,
                                                                     GCHandle *exception);
BREVANE_API ManagedToNativeFunc brevane_get_managed_to_nsvalue_func(MonoClass *managed_class, MonoMethod *method,
                                                                    GCHandle *exception);
BREVANE_API NativeToManagedFunc brevane_get_nsstring_to_smart_enum_func(MonoClass *managed_class, MonoMethod *method,
                                                                        GCHandle *exception);
BREVANE_API ManagedToNativeFunc brevane_get_smart_enum_to_nsstring_func(MonoClass *managed_class, MonoMethod *method,
                                                                        GCHandle *exception);

// The scalar and structure value converters. `to_managed` selects the
// direction; the result is a NativeToManagedFunc or a ManagedToNativeFunc.
BREVANE_API void *brevane_get_nsnumber_converter(MonoClass *managed_class, MonoMethod *method, bool to_managed,
                                                 GCHandle *exception);
BREVANE_API void *brevane_get_nsvalue_converter(MonoClass *managed_class, MonoMethod *method, bool to_managed,
                                                GCHandle *exception);
BREVANE_API id brevane_smart_enum_to_nsstring(MonoObject *value, uint32_t token, GCHandle *exception);
BREVANE_API void *brevane_nsstring_to_smart_enum(id value, void *buffer, MonoClass *managed_class, uint32_t token,
                                                 GCHandle *exception);

#endif
