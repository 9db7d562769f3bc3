// The call record's helpers and clean-up (see the header).
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <stdint.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/object.h>

#include "blocks.h"
#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "trampolines-convert.h"
#include "trampolines-return.h"

void fail_with(CallRecord &call, MonoException *exception)
{
  call.exception_gchandle = mono_gchandle_new(reinterpret_cast<MonoObject *>(exception), false);
}

void fail_execution_engine(CallRecord &call, const char *message)
{
  fail_with(call, mono_get_exception_execution_engine(message));
}

MonoObject *method_object(MonoMethod *method)
{
  return reinterpret_cast<MonoObject *>(mono_method_get_object(mono_domain_get(), method, nullptr));
}

void finish_call_slow(CallRecord &call)
{
  for (SList *node = call.transient_list; node != nullptr; node = node->next) {
    auto handle = static_cast<GCHandle>(reinterpret_cast<uintptr_t>(node->data));
    MonoObject *peer = mono_gchandle_get_target(handle);
    GCHandle dispose_exception = 0;
    brevane_dispose(peer, &dispose_exception);
    mono_gchandle_free(handle);
    if (dispose_exception == 0)
      continue;
    if (!call.failed()) {
      call.exception_gchandle = dispose_exception;
      continue;
    }
    // The call's own exception wins; later ones are only logged.
    @autoreleasepool {
      NSLog(@"Brevane.iOS: An exception occurred while disposing the object %p:", peer);
      NSLog(@"%@", brevane_print_all_exceptions(mono_gchandle_get_target(dispose_exception)));
    }
    mono_gchandle_free(dispose_exception);
  }
  s_list_free(call.transient_list);
  call.transient_list = nullptr;

  s_list_free_with_data(&call.free_list);

  if (call.exception_gchandle != 0)
    brevane_process_managed_exception_gchandle(call.exception_gchandle);
  else if (call.exception != nullptr)
    brevane_process_managed_exception(call.exception);
}
