// Managed results as native values, and the bind-as conversions between
// managed values and the NSNumber, NSValue and NSString objects (or NSArrays
// of them) that stand for them on the native side.
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>

#include <string.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/reflection.h>

#include "blocks.h"
#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "trampolines-convert.h"
#include "trampolines-invoke.h"
#include "trampolines-return.h"

namespace {

id autorelease_unless(id object, bool retain)
{
  return retain ? object : [object autorelease];
}

[[noreturn]] void unknown_return_type(MonoClass *klass)
{
  brevane_assertion_message("Don't know how to marshal a return value of type '%s.%s'. Please file a bug with a test "
                            "case at " BREVANE_BUG_REPORT_URL "\n",
                            mono_class_get_namespace(klass), mono_class_get_name(klass));
}

// A temporary C array of the elements' native values.
class ObjectBuffer {
public:
  explicit ObjectBuffer(size_t count) : objects_(static_cast<id *>(brevane_calloc(count * sizeof(id) + 1))) {}
  ~ObjectBuffer() { brevane_free(objects_); }
  ObjectBuffer(const ObjectBuffer &) = delete;
  ObjectBuffer &operator=(const ObjectBuffer &) = delete;
  id *get() const { return objects_; }

private:
  id *objects_;
};

id managed_array_to_nsarray(MonoObject *retval, MonoClass *array_class, bool retain, GCHandle *exception)
{
  auto *array = reinterpret_cast<MonoArray *>(retval);
  MonoClass *element_class = mono_class_get_element_class(array_class);
  if (mono_class_is_valuetype(element_class))
    unknown_return_type(array_class);
  bool strings = element_class == mono_get_string_class();
  uintptr_t length = mono_array_length(array);
  ObjectBuffer objects(length);
  for (uintptr_t i = 0; i < length; i++) {
    MonoObject *element = mono_array_get(array, MonoObject *, i);
    id native;
    if (strings) {
      native = string_result(element, false);
    } else {
      native = brevane_get_handle(element, exception);
      if (*exception != 0)
        return nil;
    }
    // An NSArray cannot hold nil.
    objects.get()[i] = native != nil ? native : [NSNull null];
  }
  NSArray *result = [[NSArray alloc] initWithObjects:objects.get() count:length];
  return autorelease_unless(result, retain);
}

enum class ResultKind : uint8_t { String, Array, NSObject, INativeObject, Delegate, Unknown };

// The thread's latest result class and what it is: the class checks walk
// the hierarchy, and a thread tends to return objects of one class again.
// Keyed by the object's vtable (one per class), which never changes.
struct ResultKindMemo {
  void *vtable = nullptr;
  ResultKind kind = ResultKind::Unknown;
};
thread_local ResultKindMemo result_kind_memo;

ResultKind result_kind_of(MonoObject *retval)
{
  void *vtable = *reinterpret_cast<void **>(retval);
  ResultKindMemo &memo = result_kind_memo;
  if (memo.vtable == vtable)
    return memo.kind;
  MonoClass *klass = mono_object_get_class(retval);
  ResultKind kind = ResultKind::Unknown;
  if (klass == mono_get_string_class())
    kind = ResultKind::String;
  else if (brevane_is_class_array(klass))
    kind = ResultKind::Array;
  else if (brevane_is_class_nsobject(klass))
    kind = ResultKind::NSObject;
  else if (brevane_is_class_inativeobject(klass))
    kind = ResultKind::INativeObject;
  else if (mono_class_is_delegate(klass))
    kind = ResultKind::Delegate;
  memo = ResultKindMemo{vtable, kind};
  return kind;
}

id object_return_value(MonoObject *retval, bool retain, MonoMethod *method, MethodDescription *desc,
                       GCHandle *exception)
{
  if (desc != nullptr && desc->bindas_count > 0 && desc->bindas[0] != nullptr)
    return bindas_result(retval, mono_class_get_type(mono_object_get_class(retval)),
                         mono_reflection_type_get_type(reinterpret_cast<MonoReflectionType *>(desc->bindas[0])), method,
                         exception);
  switch (result_kind_of(retval)) {
  case ResultKind::String:
    return string_result(retval, retain);
  case ResultKind::Array:
    return managed_array_to_nsarray(retval, mono_object_get_class(retval), retain, exception);
  case ResultKind::NSObject:
    return nsobject_result(retval, retain);
  case ResultKind::INativeObject:
    return inative_result(retval, exception);
  case ResultKind::Delegate:
    // A block typed as an object ("@?").
    return block_result(retval, method, exception);
  default:
    unknown_return_type(mono_object_get_class(retval));
  }
}

// Whether `type` and the managed type pair up for a bind-as conversion;
// narrows both to what one converter handles.
struct BindAsPair {
  MonoClass *native;  // the bind-as class (element class for arrays)
  MonoClass *managed; // the managed class (element class for arrays, T for T?)
  MonoClass *nullable_of = nullptr;
  bool arrays = false;
};

bool pair_up(MonoType *managed_type, MonoType *bindas_type, MonoType *from, MonoType *to, MonoMethod *method,
             BindAsPair *pair, GCHandle *exception)
{
  pair->native = mono_class_from_mono_type(bindas_type);
  pair->managed = mono_class_from_mono_type(managed_type);
  bool native_array = brevane_is_class_array(pair->native);
  bool managed_array = brevane_is_class_array(pair->managed);
  if (native_array != managed_array) {
    *exception = brevane_create_bindas_exception(from, to, method);
    return false;
  }
  if (native_array) {
    pair->arrays = true;
    pair->native = mono_class_get_element_class(pair->native);
    pair->managed = mono_class_get_element_class(pair->managed);
  }
  MonoClass *underlying = nullptr;
  bool nullable = brevane_is_class_nullable(pair->managed, &underlying, exception);
  if (*exception != 0)
    return false;
  if (nullable) {
    // Array elements have no room for the missing value.
    if (pair->arrays) {
      *exception = brevane_create_bindas_exception(from, to, method);
      return false;
    }
    pair->nullable_of = underlying;
    pair->managed = underlying;
  }
  return true;
}

} // namespace

// Keeps `managed` referenced until the caller's last step.
__attribute__((noinline)) static void keep_alive(MonoObject *managed)
{
  asm volatile("" : : "r"(managed) : "memory");
}

id nsobject_result(MonoObject *result, bool retain)
{
  if (result == nullptr)
    return nil;
  id handle = brevane_get_nsobject_handle(result);
  uint8_t flags = *flags_of(result);
  if ((flags & (NativeObjectFlagsHasManagedRef | NativeObjectFlagsDisposed)) == NativeObjectFlagsHasManagedRef) {
    // The peer owns a reference to the object, which it gives up only when
    // disposed or finalized: not while `result`, referenced from this
    // frame, is the result. The object lives until the retain.
    objc_retain(handle);
  } else {
    // The collector must not decide about this object between the retain
    // and the autorelease; `result` stays referenced from this frame.
    brevane_framework_peer_lock();
    objc_retain(handle);
    brevane_framework_peer_unlock();
  }
  keep_alive(result);
  // The caller's reference: +1, or +0 that the pool keeps valid until it
  // drains, whatever the collector does with the peer meanwhile.
  return retain ? handle : objc_autorelease(handle);
}

BREVANE_API void *brevane_marshal_return_value(MonoType *return_type, const char *type, MonoObject *retval, bool retain,
                                               MonoMethod *method, MethodDescription *desc, GCHandle *exception)
{
  switch (type[0]) {
  case '#':
  case ':':
    return inative_result(retval, exception);
  case '*':
    // The caller owns the copy.
    return mono_string_to_utf8(reinterpret_cast<MonoString *>(retval));
  case '^':
    if (return_type != nullptr && mono_class_is_delegate(mono_class_from_mono_type(return_type)))
      return block_result(retval, method, exception);
    return *static_cast<void **>(mono_object_unbox(retval));
  case 'v':
    return nullptr;
  case '@':
    return object_return_value(retval, retain, method, desc, exception);
  default: {
    void *value = nullptr;
    memcpy(&value, mono_object_unbox(retval), sizeof value);
    return value;
  }
  }
}

BREVANE_API void *brevane_generate_conversion_to_managed(id value, MonoType *bindas_type, MonoType *managed_type,
                                                         MonoMethod *method, GCHandle *exception, uint32_t token,
                                                         SList **free_list)
{
  BindAsPair pair;
  if (!pair_up(managed_type, bindas_type, bindas_type, managed_type, method, &pair, exception))
    return nullptr;
  if (value == nil) {
    // Mono's invoke reads a value-type argument through its pointer: nil
    // gives the default value, not a null pointer.
    if (pair.arrays || pair.nullable_of != nullptr || !mono_class_is_valuetype(pair.managed))
      return nullptr;
    void *zero = brevane_calloc(static_cast<size_t>(mono_class_value_size(pair.managed, nullptr)));
    *free_list = s_list_prepend(*free_list, zero);
    return zero;
  }

  NativeToManagedFunc convert;
  if (brevane_is_class_nsnumber(pair.native))
    convert = brevane_get_nsnumber_to_managed_func(pair.managed, method, exception);
  else if (brevane_is_class_nsvalue(pair.native))
    convert = brevane_get_nsvalue_to_managed_func(pair.managed, method, exception);
  else if (brevane_is_class_nsstring(pair.native))
    convert = brevane_get_nsstring_to_smart_enum_func(pair.managed, method, exception);
  else
    convert = nullptr;
  if (*exception != 0)
    return nullptr;
  if (convert == nullptr) {
    *exception = brevane_create_bindas_exception(bindas_type, managed_type, method);
    return nullptr;
  }

  if (pair.arrays)
    return brevane_convert_nsarray_to_managed_with_func(value, pair.managed, convert, token, exception);
  void *buffer = convert(value, nullptr, pair.managed, token, exception);
  if (*exception != 0) {
    brevane_free(buffer);
    return nullptr;
  }
  *free_list = s_list_prepend(*free_list, buffer);
  if (pair.nullable_of != nullptr)
    return mono_value_box(mono_domain_get(), pair.nullable_of, buffer);
  return buffer;
}

BREVANE_API id brevane_generate_conversion_to_native(MonoObject *value, MonoType *managed_type, MonoType *bindas_type,
                                                     MonoMethod *method, uint32_t token, GCHandle *exception)
{
  BindAsPair pair;
  if (!pair_up(managed_type, bindas_type, managed_type, bindas_type, method, &pair, exception))
    return nil;
  if (value == nullptr)
    return nil;

  ManagedToNativeFunc convert;
  if (brevane_is_class_nsnumber(pair.native))
    convert = brevane_get_managed_to_nsnumber_func(pair.managed, method, exception);
  else if (brevane_is_class_nsvalue(pair.native))
    convert = brevane_get_managed_to_nsvalue_func(pair.managed, method, exception);
  else if (brevane_is_class_nsstring(pair.native))
    convert = brevane_get_smart_enum_to_nsstring_func(pair.managed, method, exception);
  else
    convert = nullptr;
  if (*exception != 0)
    return nil;
  if (convert == nullptr) {
    *exception = brevane_create_bindas_exception(managed_type, bindas_type, method);
    return nil;
  }
  if (pair.arrays)
    return brevane_convert_managed_to_nsarray_with_func(reinterpret_cast<MonoArray *>(value), convert, token,
                                                        exception);
  return convert(value, token, exception);
}

BREVANE_API MonoArray *brevane_convert_nsarray_to_managed_with_func(id array, MonoClass *element_class,
                                                                    NativeToManagedFunc convert, uint32_t token,
                                                                    GCHandle *exception)
{
  if (array == nil)
    return nullptr;
  auto count = static_cast<int32_t>([array count]);
  MonoArray *result = mono_array_new(mono_domain_get(), element_class, static_cast<uintptr_t>(count));
  if (count == 0)
    return result;
  int32_t size = mono_class_value_size(element_class, nullptr);
  void *buffer = nullptr;
  for (int32_t i = 0; i < count; i++) {
    // One buffer for all elements: the converter writes into the one it got.
    buffer = convert([array objectAtIndex:static_cast<NSUInteger>(i)], buffer, element_class, token, exception);
    if (*exception != 0)
      break;
    memcpy(mono_array_addr_with_size(result, size, static_cast<uintptr_t>(i)), buffer, static_cast<size_t>(size));
  }
  brevane_free(buffer);
  return result;
}

BREVANE_API id brevane_convert_managed_to_nsarray_with_func(MonoArray *array, ManagedToNativeFunc convert,
                                                            uint32_t token, GCHandle *exception)
{
  if (array == nullptr)
    return nil;
  uintptr_t length = mono_array_length(array);
  if (length == 0)
    return [NSArray array];
  MonoClass *array_class = mono_object_get_class(reinterpret_cast<MonoObject *>(array));
  MonoClass *element_class = mono_class_get_element_class(array_class);
  int32_t size = mono_array_element_size(array_class);
  ObjectBuffer objects(length);
  for (uintptr_t i = 0; i < length; i++) {
    MonoObject *boxed = mono_value_box(mono_domain_get(), element_class, mono_array_addr_with_size(array, size, i));
    id native = convert(boxed, token, exception);
    if (*exception != 0)
      return nil;
    objects.get()[i] = native != nil ? native : [NSNull null];
  }
  return [NSArray arrayWithObjects:objects.get() count:length];
}

BREVANE_API GCHandle brevane_create_bindas_exception(MonoType *from, MonoType *to, MonoMethod *method)
{
  GCHandle exception = 0;
  char *from_name = brevane_type_get_full_name(from, &exception);
  if (exception != 0)
    return exception;
  char *to_name = brevane_type_get_full_name(to, &exception);
  if (exception != 0) {
    mono_free(from_name);
    return exception;
  }
  char *method_name = mono_method_full_name(method, true);
  char *message = brevane_strdup_printf("Internal error: can't convert from '%s' to '%s' in %s. Please file a bug "
                                        "report with a test case (" BREVANE_BUG_REPORT_URL ").",
                                        from_name, to_name, method_name);
  GCHandle result = exception_gchandle_for_message(message);
  mono_free(from_name);
  mono_free(to_name);
  mono_free(method_name);
  brevane_free(message);
  return result;
}

BREVANE_API NativeToManagedFunc brevane_get_nsnumber_to_managed_func(MonoClass *managed_class, MonoMethod *method,
                                                                     GCHandle *exception)
{
  return reinterpret_cast<NativeToManagedFunc>(brevane_get_nsnumber_converter(managed_class, method, true, exception));
}

BREVANE_API NativeToManagedFunc brevane_get_nsvalue_to_managed_func(MonoClass *managed_class, MonoMethod *method,
                                                                    GCHandle *exception)
{
  return reinterpret_cast<NativeToManagedFunc>(brevane_get_nsvalue_converter(managed_class, method, true, exception));
}

BREVANE_API ManagedToNativeFunc brevane_get_managed_to_nsnumber_func(MonoClass *managed_class, MonoMethod *method,
                                                                     GCHandle *exception)
{
  return reinterpret_cast<ManagedToNativeFunc>(brevane_get_nsnumber_converter(managed_class, method, false, exception));
}

BREVANE_API ManagedToNativeFunc brevane_get_managed_to_nsvalue_func(MonoClass *managed_class, MonoMethod *method,
                                                                    GCHandle *exception)
{
  return reinterpret_cast<ManagedToNativeFunc>(brevane_get_nsvalue_converter(managed_class, method, false, exception));
}

BREVANE_API NativeToManagedFunc brevane_get_nsstring_to_smart_enum_func(MonoClass *managed_class, MonoMethod *method,
                                                                        GCHandle *exception)
{
  return brevane_nsstring_to_smart_enum;
}

BREVANE_API ManagedToNativeFunc brevane_get_smart_enum_to_nsstring_func(MonoClass *managed_class, MonoMethod *method,
                                                                        GCHandle *exception)
{
  return brevane_smart_enum_to_nsstring;
}
