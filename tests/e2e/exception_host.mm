// A launcher for the exception tests. Its set-up hook takes the two
// exception modes, the cooperative-GC flag and the log level from the
// environment (OBJC_EXCEPTION_MODE, MANAGED_EXCEPTION_MODE, GC_COOP,
// LOG_LEVEL; UNHANDLED_HOOK=1 installs a hook that prints what it sees). It
// carries the native crossing points the test app uses:
// - the class ExceptionThrower, messaged from managed code through the
//   message-send wrappers: +raise: raises a new NSException (as do the
//   forms with stack arguments and a result through memory),
//   +raiseAsTypedWrapper: also catches it as the typed message-send
//   wrappers do, and +invokeAndCatch: runs a managed delegate the way the method trampolines
//   do (invoke, then hand a managed exception to the exception processing)
//   and reports an NSException that comes back before passing it on;
// - exceptiontest_call, which calls managed code through a function
//   pointer, the boundary at which Mono hands a managed exception leaving
//   managed code to the host;
// - exceptiontest_inject, which replaces one managed callback with a
//   failing or empty one, for the failure paths the real binding never
//   takes.
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mono/metadata/exception.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/object.h>

#include "brevane.h"
#include "delegates.h"
#include "exceptions.h"
#include "registrar-generated.h"

static int32_t env_int(const char *name, int32_t fallback)
{
  const char *value = getenv(name);
  return value != nullptr ? atoi(value) : fallback;
}

static void print_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void print_line(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

static void print_hook(MonoObject *exception, const char *type_name, const char *message, const char *trace)
{
  print_line("hook %s: %s", type_name, message != nullptr ? message : "(null)");
}

static void setup_from_environment(void)
{
  // The binding's generated classes, as the app launcher has them.
  brevane_create_classes_Brevane_iOS();
  brevane_marshal_objectivec_exception_mode = env_int("OBJC_EXCEPTION_MODE", 1);
  brevane_marshal_managed_exception_mode = env_int("MANAGED_EXCEPTION_MODE", 4);
  brevane_is_gc_coop = env_int("GC_COOP", 0) != 0;
  brevane_log_level = env_int("LOG_LEVEL", 0);
  if (env_int("UNHANDLED_HOOK", 0) != 0)
    brevane_install_unhandled_exception_hook(print_hook);
}

__attribute__((constructor)) static void install_setup(void)
{
  brevane_setup = setup_from_environment;
}

// The NSException +raise: made last, retained. Threads may raise at the
// same time: the pointer changes hands under the lock.
static NSException *last_raised;
static pthread_mutex_t last_raised_lock = PTHREAD_MUTEX_INITIALIZER;

static void remember_raised(NSException *exception)
{
  [exception retain];
  pthread_mutex_lock(&last_raised_lock);
  NSException *old = last_raised;
  last_raised = exception;
  pthread_mutex_unlock(&last_raised_lock);
  [old release];
}

static bool raised_last(NSException *exception)
{
  pthread_mutex_lock(&last_raised_lock);
  bool same = exception == last_raised;
  pthread_mutex_unlock(&last_raised_lock);
  return same;
}

// Returned through memory: a _stret send.
struct ExceptionResult {
  double values[4];
};

@interface ExceptionThrower : NSObject
@end

@implementation ExceptionThrower
+ (void)raise:(const char *)reason
{
  NSException *exception = [NSException exceptionWithName:@"TestException"
                                                   reason:[NSString stringWithUTF8String:reason]
                                                 userInfo:nil];
  remember_raised(exception);
  print_line("native raise %s", [[exception description] UTF8String]);
  @throw exception;
}

// Raise like +raise: when the arguments after the reason arrived as
// 1, 2, 3, ...: the last ones on the stack (in the second only because the
// hidden result pointer of a _stret send takes a register). The reason says
// when they did not.
+ (void)raise:(const char *)reason a:(long)a b:(long)b c:(long)c d:(long)d e:(long)e
{
  [self raise:a == 1 && b == 2 && c == 3 && d == 4 && e == 5 ? reason : "stack arguments wrong"];
}

+ (ExceptionResult)raiseWithResult:(const char *)reason a:(long)a b:(long)b c:(long)c
{
  [self raise:a == 1 && b == 2 && c == 3 ? reason : "stack arguments wrong"];
  return ExceptionResult{};
}

// Raises like +raise: and handles the exception as the typed message-send
// wrappers do, asking for conversion as the default.
+ (void)raiseAsTypedWrapper:(const char *)reason
{
  @try {
    [self raise:reason];
  } @catch (NSException *exception) {
    brevane_process_nsexception_using_mode(exception, true);
  }
}

// `handle`: a GC handle to a managed delegate without parameters.
+ (void)invokeAndCatch:(uintptr_t)handle
{
  MonoObject *delegate = mono_gchandle_get_target(static_cast<uint32_t>(handle));
  MonoMethod *invoke = mono_get_delegate_invoke(mono_object_get_class(delegate));
  @try {
    MonoObject *thrown = nullptr;
    mono_runtime_invoke(invoke, delegate, nullptr, &thrown);
    brevane_process_managed_exception(thrown);
    print_line("native invoke returned");
  } @catch (NSException *exception) {
    bool has_handle = [[exception userInfo] objectForKey:@"BrevaneManagedExceptionHandle"] != nil;
    print_line("native caught %s: %s managed-handle=%d raised-here=%d", [[exception name] UTF8String],
               [[exception reason] UTF8String], has_handle, raised_last(exception));
    @throw;
  }
}
@end

// Kept alive by the caller's pool even if another thread raises meanwhile.
BREVANE_API NSException *exceptiontest_last_raised(void)
{
  pthread_mutex_lock(&last_raised_lock);
  NSException *exception = [[last_raised retain] autorelease];
  pthread_mutex_unlock(&last_raised_lock);
  return exception;
}

typedef void (*ManagedAction)(void);

// Calls managed code with no catch of its own.
BREVANE_API void exceptiontest_call(ManagedAction action)
{
  action();
  print_line("native call returned");
}

static GCHandle injected_exception(const char *slot)
{
  char message[128];
  snprintf(message, sizeof message, "injected failure in %s", slot);
  return mono_gchandle_new(reinterpret_cast<MonoObject *>(brevane_create_exception(message)), false);
}

// Replaces one managed callback; returns false for an unknown fault.
BREVANE_API bool exceptiontest_inject(const char *fault)
{
  if (strcmp(fault, "rethrow-delivers-nothing") == 0) {
    delegates.rethrow_managed_exception = [](GCHandle, GCHandle *) {};
  } else if (strcmp(fault, "unwrap-throws") == 0) {
    delegates.unwrap_ns_exception = [](GCHandle, GCHandle *exception) -> id {
      *exception = injected_exception("unwrap");
      return nil;
    };
  } else if (strcmp(fault, "type-name-throws") == 0) {
    delegates.reflection_type_get_full_name = [](MonoObject *, GCHandle *exception) -> char * {
      *exception = injected_exception("type name");
      return nullptr;
    };
  } else if (strcmp(fault, "create-wrapper-throws") == 0) {
    delegates.create_ns_exception = [](id, GCHandle *exception) -> GCHandle {
      *exception = injected_exception("create wrapper");
      return 0;
    };
  } else {
    return false;
  }
  return true;
}

int main(int argc, char **argv)
{
  void *pool = objc_autoreleasePoolPush();
  int rv = brevane_main(argc, argv, LaunchModeApp);
  objc_autoreleasePoolPop(pool);
  return rv;
}
