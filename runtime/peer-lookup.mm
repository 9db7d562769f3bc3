// Native-to-managed object lookup and type checks.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/image.h>
#include <mono/metadata/loader.h>

#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "peer-lookup.h"
#include "runtime.h"

// The peer the object's GC-handle word names, or null when there is none to
// hand out: no handle, a weak handle whose peer is gone, or a disposed peer
// (its handle stays on the object until dealloc). The callers then find or
// make a peer through the managed side, as for an object without a word.
static MonoObject *live_word_peer(id self)
{
  uint32_t handle = get_gchandle(self);
  if (handle == 0)
    return nullptr;
  MonoObject *target = mono_gchandle_get_target(handle);
  if (target == nullptr || (brevane_get_nsobject_flags(target) & NativeObjectFlagsDisposed) != 0)
    return nullptr;
  return target;
}

BREVANE_API MonoObject *brevane_get_managed_object_for_ptr(id self, GCHandle *exception)
{
  if (self == nil)
    return nullptr;
  MonoObject *target = live_word_peer(self);
  if (target != nullptr)
    return target;
  return brevane_try_get_or_construct_nsobject(self, exception);
}

static char *class_full_name(MonoClass *klass)
{
  GCHandle ignored = 0;
  char *name = brevane_class_get_full_name(klass, &ignored);
  return name;
}

BREVANE_API MonoObject *brevane_get_managed_object_for_ptr_fast(id self, GCHandle *exception)
{
  MonoObject *target = live_word_peer(self);
  if (target == nullptr)
    return brevane_try_get_or_construct_nsobject(self, exception);
  if (brevane_get_nsobject_handle(target) == self)
    return target;
  brevane_assertion_message("Internal consistency error, please file a bug (" BREVANE_BUG_REPORT_URL
                            "). Additional data: found managed object %p=%p (%s) in native object %p (%s).\n",
                            target, brevane_get_nsobject_handle(target), class_full_name(mono_object_get_class(target)),
                            self, object_getClassName(self));
}

BREVANE_API MonoObject *brevane_get_nsobject_with_type_for_ptr_created(id self, bool unused, MonoType *type,
                                                                       int32_t *created, GCHandle *exception)
{
  *created = 0;
  if (self == nil)
    return nullptr;
  MonoObject *target = live_word_peer(self);
  if (target != nullptr && mono_object_isinst(target, mono_class_from_mono_type(type)) != nullptr)
    return target;
  return brevane_get_nsobject_with_type(
      self, reinterpret_cast<MonoObject *>(mono_type_get_object(mono_domain_get(), type)), created, exception);
}

BREVANE_API MonoObject *brevane_get_nsobject_with_type_for_ptr(id self, bool unused, MonoType *type,
                                                               GCHandle *exception)
{
  int32_t created;
  return brevane_get_nsobject_with_type_for_ptr_created(self, unused, type, &created, exception);
}

void verify_cast(MonoClass *target, MonoObject *managed, Class native_class, SEL sel, MonoMethod *method,
                 GCHandle *exception)
{
  if (target == nullptr || mono_object_isinst(managed, target) != nullptr)
    return;
  char *from = class_full_name(mono_object_get_class(managed));
  char *to = class_full_name(target);
  char *method_name = mono_method_full_name(method, true);
  char *message = brevane_strdup_printf("Unable to cast object of type '%s' (Objective-C type: '%s') to type '%s'.\n"
                                        "Additional information:\n\tSelector: %s\n\tMethod: %s\n",
                                        from, class_getName(native_class), to, sel_getName(sel), method_name);
  MonoException *ex = mono_exception_from_name_msg(mono_get_corlib(), "System", "InvalidCastException", message);
  mono_free(from);
  mono_free(to);
  mono_free(method_name);
  brevane_free(message);
  *exception = mono_gchandle_new(reinterpret_cast<MonoObject *>(ex), false);
}

BREVANE_API void brevane_check_for_gced_object(MonoObject *managed, SEL sel, id self, MonoMethod *method,
                                               GCHandle *exception)
{
  if (managed != nullptr) {
    verify_cast(mono_method_get_class(method), managed, [self class], sel, method, exception);
    return;
  }
  char *method_name = mono_method_full_name(method, true);
  char *type_name = brevane_lookup_managed_type_name([self class], exception);
  if (*exception == 0) {
    char *message = brevane_strdup_printf(
        "Failed to marshal the Objective-C object %p (type: %s). Could not find an existing managed instance for this "
        "object, nor was it possible to create a new managed instance (because the type '%s' does not have a "
        "constructor that takes one IntPtr argument).\nAdditional information:\n\tSelector: %s\n\tMethod: %s\n",
        self, object_getClassName(self), type_name, sel_getName(sel), method_name);
    *exception = exception_gchandle_for_message(message);
    brevane_free(message);
  }
  mono_free(type_name);
  mono_free(method_name);
}

BREVANE_API void brevane_verify_parameter(MonoObject *managed, SEL sel, id self, id arg, unsigned long index,
                                          MonoClass *expected, MonoMethod *method)
{
}

BREVANE_API void brevane_check_objc_type(id obj, Class expected, SEL sel, id self, int index, MonoMethod *method) {}

BREVANE_API id brevane_get_handle(MonoObject *managed, GCHandle *exception)
{
  if (managed == nullptr)
    return nil;
  MonoClass *klass = mono_object_get_class(managed);
  if (brevane_is_class_nsobject(klass))
    return brevane_get_nsobject_handle(managed);
  if (brevane_is_class_inativeobject(klass))
    return brevane_get_handle_for_inativeobject(managed, exception);
  char *message = brevane_strdup_printf("Unable to marshal from %s.%s to an Objective-C object. The managed class must "
                                        "either inherit from NSObject or implement INativeObject.",
                                        mono_class_get_namespace(klass), mono_class_get_name(klass));
  MonoException *ex = mono_get_exception_execution_engine(message);
  brevane_free(message);
  *exception = mono_gchandle_new(reinterpret_cast<MonoObject *>(ex), false);
  return nil;
}

BREVANE_API MonoType *brevane_get_parameter_type(MonoMethod *method, int index)
{
  MonoMethodSignature *signature = mono_method_signature(method);
  if (index == -1)
    return mono_signature_get_return_type(signature);
  void *iter = nullptr;
  MonoType *type = nullptr;
  for (int i = 0; i <= index; i++) {
    type = mono_signature_get_params(signature, &iter);
    if (type == nullptr)
      break;
  }
  return type;
}

static bool is_subclass(MonoClass *klass, MonoClass *parent, bool interfaces)
{
  return parent != nullptr && mono_class_is_subclass_of(klass, parent, interfaces);
}

BREVANE_API bool brevane_is_class_nsobject(MonoClass *klass)
{
  return is_subclass(klass, nsobject_class, false);
}

BREVANE_API bool brevane_is_class_inativeobject(MonoClass *klass)
{
  return is_subclass(klass, inativeobject_class, true);
}

BREVANE_API bool brevane_is_class_array(MonoClass *klass)
{
  return is_subclass(klass, mono_get_array_class(), false);
}

BREVANE_API bool brevane_is_class_nsnumber(MonoClass *klass)
{
  return is_subclass(klass, nsnumber_class, false);
}

BREVANE_API bool brevane_is_class_nsvalue(MonoClass *klass)
{
  return is_subclass(klass, nsvalue_class, false);
}

BREVANE_API bool brevane_is_class_nsstring(MonoClass *klass)
{
  return is_subclass(klass, nsstring_class, false);
}

BREVANE_API bool brevane_is_class_nullable(MonoClass *klass, MonoClass **element, GCHandle *exception)
{
  bool nullable = mono_class_is_nullable(klass);
  if (nullable && element != nullptr)
    *element = mono_class_get_nullable_param(klass);
  return nullable;
}

BREVANE_API MonoClass *brevane_get_nullable_type(MonoClass *klass, GCHandle *exception)
{
  MonoClass *element = nullptr;
  return brevane_is_class_nullable(klass, &element, exception) ? element : nullptr;
}

static MonoClass *required_class(MonoClass *klass, const char *name)
{
  if (klass == nullptr)
    brevane_assertion_message("Internal consistency error, please file a bug (" BREVANE_BUG_REPORT_URL
                              "). Additional data: can't get the %s class because it's been linked away.\n",
                              name);
  return klass;
}

BREVANE_API MonoClass *brevane_get_nsvalue_class(void)
{
  return required_class(nsvalue_class, "NSValue");
}

BREVANE_API MonoClass *brevane_get_nsnumber_class(void)
{
  return required_class(nsnumber_class, "NSNumber");
}
