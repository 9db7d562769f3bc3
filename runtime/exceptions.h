// Exceptions that cross between managed and native frames, and the text
// and last-chance handlers for exceptions that end the process.
//
// No locks: the marshalling modes are launch settings, written before
// managed code runs; the uncaught handler's note is per thread. Handles
// passed in are consumed by the process functions (they free or raise
// them); created exceptions come back as new strong handles the caller owns.
#ifndef BREVANE_EXCEPTIONS_H
#define BREVANE_EXCEPTIONS_H

#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"

#ifdef __OBJC__
@class NSException;
@class NSString;
#else
typedef struct objc_object NSException;
typedef struct objc_object NSString;
#endif

enum : int32_t {
  MarshalManagedExceptionModeDefault = 0,
  MarshalManagedExceptionModeUnwindNativeCode = 1,
  MarshalManagedExceptionModeThrowObjectiveCException = 2,
  MarshalManagedExceptionModeAbort = 3,
  MarshalManagedExceptionModeDisable = 4,
};

enum : int32_t {
  MarshalObjectiveCExceptionModeDefault = 0,
  MarshalObjectiveCExceptionModeUnwindManagedCode = 1,
  MarshalObjectiveCExceptionModeThrowManagedException = 2,
  MarshalObjectiveCExceptionModeAbort = 3,
  MarshalObjectiveCExceptionModeDisable = 4,
};

typedef void (*BrevaneUnhandledExceptionHook)(MonoObject *exception, const char *type_name, const char *message,
                                              const char *trace);

// Never return for a non-null exception / non-zero handle.
BREVANE_API void brevane_process_managed_exception(MonoObject *exception);
BREVANE_API void brevane_process_managed_exception_gchandle(GCHandle handle);
BREVANE_API void brevane_ftnptr_exception_handler(GCHandle handle);
BREVANE_API void brevane_process_nsexception(NSException *exception);
BREVANE_API void brevane_process_nsexception_using_mode(NSException *exception, bool throw_managed_as_default);
BREVANE_API bool brevane_is_managed_exception_marshaling_disabled(void);
BREVANE_API MonoException *brevane_create_exception(const char *message);
// A new strong GC handle to brevane_create_exception(message), the form in
// which host code reports its own errors; the caller keeps `message`.
GCHandle exception_gchandle_for_message(const char *message);
BREVANE_API void brevane_throw_product_exception(int32_t code, const char *message) __attribute__((noreturn));

// Returns an autoreleased string: the exception and at most 10 inner ones.
BREVANE_API NSString *brevane_print_all_exceptions(MonoObject *exception);
BREVANE_API void brevane_install_unhandled_exception_hook(BrevaneUnhandledExceptionHook hook);
BREVANE_API void brevane_unhandled_exception_handler(MonoObject *exception, void *user_data);

MonoObject *fetch_exception_property(MonoObject *exception, const char *getter, bool is_virtual);
// Result freed with mono_free; null when the property is null.
char *fetch_exception_property_string(MonoObject *exception, const char *getter, bool is_virtual);
// Installed by runtime initialization unless the GC is cooperative.
void brevane_uncaught_nsexception_handler(NSException *exception);
// The uncaught handler's note, for this thread, of the NSException it is
// handing to managed code (nil when done): the managed exception that comes
// back must not be turned into an NSException again.
void set_uncaught_nsexception(NSException *exception);

#endif
