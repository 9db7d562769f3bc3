// Exception marshalling between managed and native frames.
//
// Unwinding a managed exception through native frames uses Mono's own
// raise (mono_raise_exception); native exceptions are real NSExceptions
// thrown with objc_exception_throw and unwound by the system unwinder.
//
// What the two unwinders do with each other's frames here (Linux x86-64,
// libgcc's unwinder, Mono 6.8 JIT), as measured by the exception tests:
// - The system unwinder cannot walk JIT-compiled managed frames: Mono
//   registers no unwind tables for them. An NSException thrown below a
//   managed frame never reaches a native @catch further out; the search
//   phase ends at the first JIT frame (end of stack), nothing is unwound,
//   and the runtime calls the uncaught-exception handler on top of the
//   intact stack. "Unwinding managed frames" (the Objective-C unwind mode,
//   and no interception at all) therefore always ends in that handler,
//   which hands the NSException to managed code as a managed exception.
//   The same holds for an NSException thrown from the function-pointer
//   exception callback, which runs inside Mono's own throw machinery: it
//   can never reach a native handler.
// - mono_raise_exception does unwind through native frames back into
//   managed code, from native code called by managed code and from the
//   function-pointer callback alike: Mono resumes at the nearest managed
//   handler from the context it saved when managed code last called out.
//   The native frames in between are discarded, not unwound: their
//   @catch, @finally and C++ destructors do not run.
#import <Foundation/Foundation.h>

#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/image.h>
#include <mono/metadata/mono-debug.h>
#include <mono/metadata/threads.h>
#include <objc/objc-exception.h>

#include "delegates.h"
#include "exceptions.h"
#include "gc-safe-lock.h"
#include "mono-private.h"
#include "runtime.h"
#include "thread-attachment.h"

static NSString *const managed_exception_handle_key = @"BrevaneManagedExceptionHandle";

// Owns one GC handle to a managed exception, for as long as the NSException
// made from that exception keeps this object in its user info.
@interface BrevaneGCHandle : NSObject {
  int32_t handle;
}
+ (BrevaneGCHandle *)createWithHandle:(int32_t)h;
- (int32_t)getHandle;
@end

@implementation BrevaneGCHandle
+ (BrevaneGCHandle *)createWithHandle:(int32_t)h
{
  BrevaneGCHandle *rv = [[BrevaneGCHandle alloc] init];
  rv->handle = h;
  return [rv autorelease];
}
- (int32_t)getHandle
{
  return handle;
}
- (void)dealloc
{
  mono_gchandle_free(static_cast<uint32_t>(handle));
  [super dealloc];
}
@end

static MonoObject *take_handle_target(GCHandle handle)
{
  if (handle == 0)
    return nullptr;
  MonoObject *target = mono_gchandle_get_target(handle);
  mono_gchandle_free(handle);
  return target;
}

// Logs an exception thrown by a marshalling callback; it never replaces the
// exception being processed.
static void log_ignored_exception(const char *what, GCHandle handle)
{
  @autoreleasepool {
    brevane_printf("%s", what);
    brevane_printf("%@", brevane_print_all_exceptions(take_handle_target(handle)));
  }
}

static void abort_with_chain_text(MonoObject *exception)
{
  @autoreleasepool {
    brevane_assertion_message("Aborting due to:\n%s\n", [brevane_print_all_exceptions(exception) UTF8String]);
  }
}

// Set by the uncaught-NSException handler while it hands an NSException to
// managed code, which throws it there; the managed exception that leaves
// that call takes it (see brevane_ftnptr_exception_handler).
static thread_local NSException *uncaught_nsexception;

void set_uncaught_nsexception(NSException *exception)
{
  uncaught_nsexception = exception;
}

static void unwind_native_frames(MonoObject *exception)
{
  if (brevane_is_gc_coop)
    brevane_assertion_message("Cannot unwind native frames for managed exceptions when the GC is in cooperative mode.");
  GCHandle handle = mono_gchandle_new(exception, false);
  GCHandle rethrow = 0;
  brevane_rethrow_managed_exception(handle, &rethrow);
  mono_gchandle_free(handle);
  if (rethrow != 0) {
    exception = take_handle_target(rethrow);
  } else {
    brevane_printf("Brevane.iOS: Did not get a rethrow exception, will throw the original exception. The original "
                   "stack trace will be lost.");
  }
  mono_raise_exception(reinterpret_cast<MonoException *>(exception));
}

// `uncaught`: the NSException that reached the uncaught-exception handler
// and came back as this managed exception, or nil.
static void throw_objectivec_exception(MonoObject *exception, NSException *uncaught)
{
  // No native frame on this stack catches an NSException thrown now: it
  // would come back through the uncaught-exception handler, forever.
  if (uncaught != nil)
    brevane_assertion_message("Aborting due to unhandled Objective-C exception:\n%s\n",
                              [[uncaught description] UTF8String]);

  GCHandle handle = mono_gchandle_new(exception, false);
  GCHandle thrown = 0;
  NSException *wrapped = brevane_unwrap_ns_exception(handle, &thrown);
  if (thrown != 0) {
    log_ignored_exception("Brevane.iOS: Got an exception while unwrapping a managed NSException wrapper (this "
                          "exception will be ignored):",
                          thrown);
    wrapped = nil;
  }
  if (wrapped != nil) {
    mono_gchandle_free(handle);
    // Freeing the handle may let the wrapper, which holds the only
    // reference, be collected while the NSException unwinds.
    objc_exception_throw([[wrapped retain] autorelease]);
  }

  ThreadAttachment attachment{ThreadAttachment::now};
  thrown = 0;
  char *type_name = brevane_type_get_full_name(mono_class_get_type(mono_object_get_class(exception)), &thrown);
  if (thrown != 0) {
    log_ignored_exception("Brevane.iOS: Got an exception when trying to get the typename for an exception (this "
                          "exception will be ignored):",
                          thrown);
    type_name = nullptr;
  }
  char *message = fetch_exception_property_string(exception, "get_Message", true);
  NSString *name = type_name != nullptr ? [NSString stringWithUTF8String:type_name] : @"Unknown";
  // A null Message still gives the NSException a reason.
  NSString *reason = message != nullptr ? [NSString stringWithUTF8String:message] : @"";
  mono_free(type_name);
  mono_free(message);
  NSDictionary *user_info =
      [NSDictionary dictionaryWithObject:[BrevaneGCHandle createWithHandle:static_cast<int32_t>(handle)]
                                  forKey:managed_exception_handle_key];
  @throw [NSException exceptionWithName:name reason:reason userInfo:user_info];
}

static void process_managed_exception(MonoObject *exception, NSException *uncaught)
{
  GCHandle handle = mono_gchandle_new(exception, false);
  GCHandle thrown = 0;
  int32_t mode = brevane_on_marshal_managed_exception(handle, &thrown);
  mono_gchandle_free(handle);
  if (thrown != 0) {
    log_ignored_exception("Brevane.iOS: Got an exception while executing the MarshalManagedCException event (this "
                          "exception will be ignored):",
                          thrown);
    mode = MarshalManagedExceptionModeDefault;
  }
  if (mode == MarshalManagedExceptionModeDefault)
    mode = brevane_is_gc_coop ? MarshalManagedExceptionModeThrowObjectiveCException
                              : MarshalManagedExceptionModeUnwindNativeCode;

  switch (mode) {
  case MarshalManagedExceptionModeUnwindNativeCode:
  case MarshalManagedExceptionModeDisable:
    unwind_native_frames(exception);
    break;
  case MarshalManagedExceptionModeThrowObjectiveCException:
    throw_objectivec_exception(exception, uncaught);
    break;
  default:
    abort_with_chain_text(exception);
  }
  abort(); // every path above raises, throws or stops
}

// The processing holds the exception's address between the runtime's
// calls: the caller may be native code inside a platform invocation, GC-safe,
// where a collection would move the exception under it. Every way out of
// the processing raises, throws or stops the process: a throw runs the
// region's end on its way through.
BREVANE_API void brevane_process_managed_exception(MonoObject *exception)
{
  if (exception == nullptr)
    return;
  GCUnsafeRegion unsafe;
  process_managed_exception(exception, nil);
}

BREVANE_API void brevane_process_managed_exception_gchandle(GCHandle handle)
{
  if (handle == 0)
    return;
  GCUnsafeRegion unsafe;
  brevane_process_managed_exception(take_handle_target(handle));
}

BREVANE_API void brevane_ftnptr_exception_handler(GCHandle handle)
{
  // The first managed exception to leave managed code after the uncaught
  // handler called it is the one that call threw.
  NSException *uncaught = uncaught_nsexception;
  uncaught_nsexception = nil;
  if (handle == 0)
    return;
  // The runtime calls this GC-safe, as native code.
  GCUnsafeRegion unsafe;
  MonoObject *exception = take_handle_target(handle);
  // An NSException that no native handler could catch came back as this
  // managed exception: it belongs to the managed frames, whatever the
  // managed mode says about managed exceptions leaving for native code
  // (converting it again would only bring it back here; aborting would
  // ignore the managed caller's catch).
  if (uncaught != nil)
    unwind_native_frames(exception);
  process_managed_exception(exception, nil);
}

BREVANE_API void brevane_process_nsexception(NSException *exception)
{
  brevane_process_nsexception_using_mode(exception, false);
}

// The mode for this exception, after the app's handlers had their say.
static int32_t objectivec_exception_mode(NSException *exception, bool throw_managed_as_default)
{
  GCUnsafeRegion unsafe; // the handle of an exception the event threw is read
  GCHandle thrown = 0;
  int32_t mode = brevane_on_marshal_objectivec_exception(exception, throw_managed_as_default, &thrown);
  if (thrown != 0)
    log_ignored_exception("Brevane.iOS: Got an exception while executing the MarshalObjectiveCException event (this "
                          "exception will be ignored):",
                          thrown);
  if (mode == MarshalObjectiveCExceptionModeDefault)
    mode = brevane_is_gc_coop ? MarshalObjectiveCExceptionModeThrowManagedException
                              : MarshalObjectiveCExceptionModeUnwindManagedCode;
  return mode;
}

// Makes the managed exception for `exception` this thread's pending one,
// which its platform invocation throws on return. The caller is usually
// inside that invocation, GC-safe; the runtime's calls here and the raw
// pointer to the managed exception need it running.
static void set_pending_managed_exception(NSException *exception)
{
  GCUnsafeRegion unsafe;
  id original = [[exception userInfo] objectForKey:managed_exception_handle_key];
  if ([original isKindOfClass:[BrevaneGCHandle class]]) {
    // The handle stays owned by the BrevaneGCHandle.
    mono_runtime_set_pending_exception(
        reinterpret_cast<MonoException *>(mono_gchandle_get_target(static_cast<GCHandle>([original getHandle]))), true);
    return;
  }
  GCHandle thrown = 0;
  GCHandle wrapper = brevane_create_ns_exception(exception, &thrown);
  if (thrown != 0) {
    @autoreleasepool {
      brevane_printf("Brevane.iOS: Got an exception while creating a managed NSException wrapper (will throw this "
                     "exception instead):");
      brevane_printf("%@", brevane_print_all_exceptions(mono_gchandle_get_target(thrown)));
    }
    if (wrapper != 0)
      mono_gchandle_free(wrapper);
    wrapper = thrown;
  }
  MonoObject *managed = take_handle_target(wrapper);
  // A wrapper that is missing without an exception would lose this one.
  if (managed == nullptr)
    managed = reinterpret_cast<MonoObject *>(brevane_create_exception(
        [[NSString stringWithFormat:@"No managed exception was created for the Objective-C exception %@: %@",
                                    [exception name], [exception reason]] UTF8String]));
  mono_runtime_set_pending_exception(reinterpret_cast<MonoException *>(managed), true);
}

BREVANE_API void brevane_process_nsexception_using_mode(NSException *exception, bool throw_managed_as_default)
{
  switch (objectivec_exception_mode(exception, throw_managed_as_default)) {
  case MarshalObjectiveCExceptionModeUnwindManagedCode:
    if (brevane_is_gc_coop)
      brevane_assertion_message(
          "Cannot unwind managed frames for Objective-C exceptions when the GC is in cooperative mode.");
    objc_exception_throw(exception);
  case MarshalObjectiveCExceptionModeThrowManagedException:
    set_pending_managed_exception(exception);
    return;
  default:
    brevane_assertion_message("Aborting due to unhandled Objective-C exception:\n%s\n",
                              [[exception description] UTF8String]);
  }
}

BREVANE_API bool brevane_is_managed_exception_marshaling_disabled(void)
{
  if (brevane_is_gc_coop)
    return false;
  switch (brevane_marshal_managed_exception_mode) {
  case MarshalManagedExceptionModeDefault:
    return mono_is_debugger_attached();
  case MarshalManagedExceptionModeDisable:
    return true;
  default:
    return false;
  }
}

BREVANE_API MonoException *brevane_create_exception(const char *message)
{
  return mono_exception_from_name_msg(mono_get_corlib(), "System", "Exception", message);
}

GCHandle exception_gchandle_for_message(const char *message)
{
  GCUnsafeRegion unsafe; // the new exception's address, until its handle holds it
  return mono_gchandle_new(reinterpret_cast<MonoObject *>(brevane_create_exception(message)), false);
}

BREVANE_API void brevane_throw_product_exception(int32_t code, const char *message)
{
  GCHandle thrown = 0;
  GCHandle created = brevane_create_product_exception_for_error(code, message, &thrown);
  if (thrown != 0 && created != 0)
    mono_gchandle_free(created);
  brevane_process_managed_exception_gchandle(thrown != 0 ? thrown : created);
  brevane_assertion_message("No managed exception was created for the error %i: %s", code, message);
}
