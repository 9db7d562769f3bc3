// The chain text of a managed exception and the last-chance handlers.
#import <Foundation/Foundation.h>

#include <signal.h>
#include <stdlib.h>

#include <mono/metadata/class.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/exception.h>

#include "delegates.h"
#include "exceptions.h"

static BrevaneUnhandledExceptionHook unhandled_exception_hook;

MonoObject *fetch_exception_property(MonoObject *exception, const char *getter, bool is_virtual)
{
  MonoMethod *method = mono_class_get_method_from_name(mono_get_exception_class(), getter, 0);
  if (method == nullptr) {
    brevane_printf("Could not find the property System.Exception.%s", getter);
    return nullptr;
  }
  if (is_virtual) {
    MonoMethod *override_method = mono_object_get_virtual_method(exception, method);
    if (override_method != nullptr)
      method = override_method;
  }
  // A getter that throws gives no text for its property; its exception is
  // deliberately dropped.
  MonoObject *thrown = nullptr;
  return mono_runtime_invoke(method, exception, nullptr, &thrown);
}

char *fetch_exception_property_string(MonoObject *exception, const char *getter, bool is_virtual)
{
  MonoObject *value = fetch_exception_property(exception, getter, is_virtual);
  return value == nullptr ? nullptr : mono_string_to_utf8(reinterpret_cast<MonoString *>(value));
}

static void append_exception(NSMutableString *text, MonoObject *exception, bool is_inner)
{
  MonoClass *klass = mono_object_get_class(exception);
  char *type_name = brevane_strdup_printf("%s.%s", mono_class_get_namespace(klass), mono_class_get_name(klass));
  char *trace = fetch_exception_property_string(exception, "get_StackTrace", true);
  char *message = fetch_exception_property_string(exception, "get_Message", true);

  [text appendString:is_inner ? @" --- inner exception ---\n" : @"Unhandled managed exception:\n"];
  [text appendFormat:@"%s (%s)\n%s\n", message, type_name, trace];
  if (unhandled_exception_hook != nullptr && !is_inner)
    unhandled_exception_hook(exception, type_name, message, trace);

  brevane_free(type_name);
  mono_free(trace);
  mono_free(message);
}

BREVANE_API NSString *brevane_print_all_exceptions(MonoObject *exception)
{
  NSMutableString *text = [[NSMutableString alloc] init];
  if (exception == nullptr)
    return [text autorelease];
  MonoClassField *inner_field = mono_class_get_field_from_name(mono_object_get_class(exception), "_innerException");
  int counter = 0;
  do {
    append_exception(text, exception, counter > 0);
    if (inner_field == nullptr) {
      BREVANE_LOG_VERBOSE("Could not find the field _innerException in System.Exception\n");
      break;
    }
    mono_field_get_value(exception, inner_field, &exception);
  } while (counter++ < 10 && exception != nullptr);
  return [text autorelease];
}

BREVANE_API void brevane_install_unhandled_exception_hook(BrevaneUnhandledExceptionHook hook)
{
  unhandled_exception_hook = hook;
}

// The runtime's own crash handler would follow the chain with a native
// crash report, telling the user the runtime failed when the app did: the
// abort goes to the system's default action instead.
BREVANE_API void brevane_unhandled_exception_handler(MonoObject *exception, void *user_data)
{
  @autoreleasepool {
    brevane_printf("%@", brevane_print_all_exceptions(exception));
  }
  signal(SIGABRT, SIG_DFL);
  abort();
}

void brevane_uncaught_nsexception_handler(NSException *exception)
{
  BREVANE_LOG_VERBOSE("Brevane.iOS: Received unhandled ObjectiveC exception: %@ %@", [exception name],
                      [exception reason]);
  // Before the binding filled its callbacks there is no managed side to
  // hand the exception to; Foundation's own handler then reports it.
  if (delegates.throw_ns_exception == nullptr)
    return;
  // The managed exception thrown here leaves through the function-pointer
  // boundary, where the managed mode decides what becomes of it.
  set_uncaught_nsexception(exception);
  brevane_throw_ns_exception(exception);
  set_uncaught_nsexception(nil);
}
