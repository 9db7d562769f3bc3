// Stand-ins for the scalar and structure value converters until they exist:
// every lookup and conversion reports a managed exception, so a bind-as
// parameter or result fails the call instead of the process. The converters'
// own unit replaces this file.
#import <Foundation/Foundation.h>

#include <mono/metadata/class.h>

#include "exceptions.h"
#include "runtime.h"
#include "trampolines-return.h"

static void report_unavailable(const char *what, MonoClass *klass, GCHandle *exception)
{
  char *message = brevane_strdup_printf("The %s conversion for the managed type '%s.%s' is not supported yet.", what,
                                        klass == nullptr ? "" : mono_class_get_namespace(klass),
                                        klass == nullptr ? "?" : mono_class_get_name(klass));
  *exception = mono_gchandle_new(reinterpret_cast<MonoObject *>(brevane_create_exception(message)), false);
  brevane_free(message);
}

void *brevane_get_nsnumber_converter(MonoClass *managed_class, MonoMethod *method, bool to_managed, GCHandle *exception)
{
  report_unavailable("NSNumber", managed_class, exception);
  return nullptr;
}

void *brevane_get_nsvalue_converter(MonoClass *managed_class, MonoMethod *method, bool to_managed, GCHandle *exception)
{
  report_unavailable("NSValue", managed_class, exception);
  return nullptr;
}

BREVANE_API id brevane_smart_enum_to_nsstring(MonoObject *value, uint32_t token, GCHandle *exception)
{
  report_unavailable("smart enum", value == nullptr ? nullptr : mono_object_get_class(value), exception);
  return nil;
}

BREVANE_API void *brevane_nsstring_to_smart_enum(id value, void *buffer, MonoClass *managed_class, uint32_t token,
                                                 GCHandle *exception)
{
  report_unavailable("smart enum", managed_class, exception);
  return buffer;
}
