// From native pointers to managed peers of the expected type, the checks
// that report a missing or mistyped peer, and the class predicates the
// marshalling code uses.
//
// Lookups that can fail store a strong GCHandle to a managed exception in
// `exception` (set to 0 by the caller, never cleared here) and return null.
#ifndef BREVANE_PEER_LOOKUP_H
#define BREVANE_PEER_LOOKUP_H

#include <mono/metadata/class.h>
#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"

BREVANE_API MonoObject *brevane_get_managed_object_for_ptr(id self, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_managed_object_for_ptr_fast(id self, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_nsobject_with_type_for_ptr_created(id self, bool unused, MonoType *type,
                                                                       int32_t *created, GCHandle *exception);
BREVANE_API MonoObject *brevane_get_nsobject_with_type_for_ptr(id self, bool unused, MonoType *type,
                                                               GCHandle *exception);
BREVANE_API void brevane_check_for_gced_object(MonoObject *managed, SEL sel, id self, MonoMethod *method,
                                               GCHandle *exception);
BREVANE_API void brevane_verify_parameter(MonoObject *managed, SEL sel, id self, id arg, unsigned long index,
                                          MonoClass *expected, MonoMethod *method);
BREVANE_API void brevane_check_objc_type(id obj, Class expected, SEL sel, id self, int index, MonoMethod *method);
BREVANE_API id brevane_get_handle(MonoObject *managed, GCHandle *exception);
BREVANE_API MonoType *brevane_get_parameter_type(MonoMethod *method, int index);

BREVANE_API bool brevane_is_class_nsobject(MonoClass *klass);
BREVANE_API bool brevane_is_class_inativeobject(MonoClass *klass);
BREVANE_API bool brevane_is_class_array(MonoClass *klass);
BREVANE_API bool brevane_is_class_nsnumber(MonoClass *klass);
BREVANE_API bool brevane_is_class_nsvalue(MonoClass *klass);
BREVANE_API bool brevane_is_class_nsstring(MonoClass *klass);
BREVANE_API bool brevane_is_class_nullable(MonoClass *klass, MonoClass **element, GCHandle *exception);
BREVANE_API MonoClass *brevane_get_nullable_type(MonoClass *klass, GCHandle *exception);
BREVANE_API MonoClass *brevane_get_nsvalue_class(void);
BREVANE_API MonoClass *brevane_get_nsnumber_class(void);

void verify_cast(MonoClass *target, MonoObject *managed, Class native_class, SEL sel, MonoMethod *method,
                 GCHandle *exception);

#endif
