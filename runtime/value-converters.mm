// Converters between managed values and their Foundation forms: NSNumber
// for the numeric types and enums, NSValue for the platform structures,
// NSString for smart enums; and the lookups that pick one by managed type.
#import <AVFoundation/AVFoundation.h>
#import <Foundation/Foundation.h>
#import <MapKit/MapKit.h>
#import <QuartzCore/QuartzCore.h>
#import <SceneKit/SceneKit.h>
#import <UIKit/UIKit.h>

#include <objc/runtime.h>
#include <string.h>

#include <platform/encoding-layout.h>
#include <platform/value-types.h>

#include <string>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/metadata.h>
#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>

#include "delegates.h"
#include "exceptions.h"
#include "gchandle.h"
#include "peer-lookup.h"
#include "runtime.h"
#include "trampolines-return.h"
#include "value-converters.h"

namespace {

std::string managed_name(MonoClass *klass)
{
  std::string name = mono_class_get_namespace(klass);
  if (!name.empty())
    name += ".";
  return name + mono_class_get_name(klass);
}

void report(GCHandle *exception, char *message)
{
  *exception = exception_gchandle_for_message(message);
  brevane_free(message);
}

void *buffer_of(void *buffer, size_t size)
{
  return buffer != nullptr ? buffer : brevane_calloc(size);
}

// Messaging nil answers zero only in rax on this runtime, and leaves the
// floating-point registers and hidden result memory alone: a nil native
// object is tested here for every type, not only for the structures
// returned in memory.
template <typename T, typename Get>
void *number_to_managed(id value, void *buffer, MonoClass *managed_class, SEL getter, GCHandle *exception, Get get)
{
  T result{};
  if (value != nil) {
    // Anything that answers the getter will do, as NSString answers intValue.
    if (![value respondsToSelector:getter]) {
      report(exception, brevane_strdup_printf("Can't convert an object of class '%s' to '%s': it does not respond to "
                                              "'%s'.",
                                              class_getName(object_getClass(value)),
                                              managed_name(managed_class).c_str(), sel_getName(getter)));
      return buffer;
    }
    result = get(value);
  }
  buffer = buffer_of(buffer, sizeof result);
  memcpy(buffer, &result, sizeof result);
  return buffer;
}

template <typename T> T unboxed(MonoObject *value)
{
  T result;
  memcpy(&result, mono_object_unbox(value), sizeof result);
  return result;
}

template <typename T, typename Get>
void *structure_to_managed(id value, void *buffer, MonoClass *managed_class, GCHandle *exception, Get get)
{
  T result;
  memset(&result, 0, sizeof result);
  if (value != nil) {
    // The getter of another structure would copy a value of the wrong size.
    if (![value isKindOfClass:[NSValue class]]) {
      report(exception,
             brevane_strdup_printf("Can't convert an object of class '%s' to '%s': it is not an NSValue.",
                                   class_getName(object_getClass(value)), managed_name(managed_class).c_str()));
      return buffer;
    }
    const char *held = [static_cast<NSValue *>(value) objCType];
    if (held == nullptr || !platform_same_encoding_layout(held, @encode(T))) {
      report(exception, brevane_strdup_printf("Can't convert an NSValue of type '%s' to '%s'.", held ? held : "",
                                              managed_name(managed_class).c_str()));
      return buffer;
    }
    result = get(static_cast<NSValue *>(value));
  }
  buffer = buffer_of(buffer, sizeof result);
  memcpy(buffer, &result, sizeof result);
  return buffer;
}

} // namespace

#define NUMBER_CONVERTERS(name, ctype, getter, factory)                                                                \
  BREVANE_API void *brevane_nsnumber_to_##name(id value, void *buffer, MonoClass *managed_class, uint32_t token,       \
                                               GCHandle *exception)                                                    \
  {                                                                                                                    \
    return number_to_managed<ctype>(value, buffer, managed_class, @selector(getter), exception,                        \
                                    [](id v) { return static_cast<ctype>([v getter]); });                              \
  }                                                                                                                    \
  BREVANE_API id brevane_##name##_to_nsnumber(MonoObject *value, uint32_t token, GCHandle *exception)                  \
  {                                                                                                                    \
    return [NSNumber factory unboxed<ctype>(value)];                                                                   \
  }

#define VALUE_CONVERTERS(name, ctype, getter, factory, managed)                                                        \
  BREVANE_API void *brevane_nsvalue_to_##name(id value, void *buffer, MonoClass *managed_class, uint32_t token,        \
                                              GCHandle *exception)                                                     \
  {                                                                                                                    \
    return structure_to_managed<ctype>(value, buffer, managed_class, exception,                                        \
                                       [](NSValue *v) { return [v getter]; });                                         \
  }                                                                                                                    \
  BREVANE_API id brevane_##name##_to_nsvalue(MonoObject *value, uint32_t token, GCHandle *exception)                   \
  {                                                                                                                    \
    return [NSValue factory:unboxed<ctype>(value)];                                                                    \
  }

// A managed bool is one byte, 0 or 1.
BREVANE_API void *brevane_nsnumber_to_bool(id value, void *buffer, MonoClass *managed_class, uint32_t token,
                                           GCHandle *exception)
{
  return number_to_managed<uint8_t>(value, buffer, managed_class, @selector(boolValue), exception,
                                    [](id v) { return static_cast<uint8_t>([v boolValue] ? 1 : 0); });
}

BREVANE_API id brevane_bool_to_nsnumber(MonoObject *value, uint32_t token, GCHandle *exception)
{
  return [NSNumber numberWithBool:unboxed<uint8_t>(value) != 0];
}

NUMBER_CONVERTERS(sbyte, int8_t, charValue, numberWithChar:)
NUMBER_CONVERTERS(byte, uint8_t, unsignedCharValue, numberWithUnsignedChar:)
NUMBER_CONVERTERS(short, int16_t, shortValue, numberWithShort:)
NUMBER_CONVERTERS(ushort, uint16_t, unsignedShortValue, numberWithUnsignedShort:)
NUMBER_CONVERTERS(int, int32_t, intValue, numberWithInt:)
NUMBER_CONVERTERS(uint, uint32_t, unsignedIntValue, numberWithUnsignedInt:)
NUMBER_CONVERTERS(long, int64_t, longLongValue, numberWithLongLong:)
NUMBER_CONVERTERS(ulong, uint64_t, unsignedLongLongValue, numberWithUnsignedLongLong:)
NUMBER_CONVERTERS(float, float, floatValue, numberWithFloat:)
NUMBER_CONVERTERS(double, double, doubleValue, numberWithDouble:)
NUMBER_CONVERTERS(nint, NSInteger, integerValue, numberWithInteger:)
NUMBER_CONVERTERS(nuint, NSUInteger, unsignedIntegerValue, numberWithUnsignedInteger:)
NUMBER_CONVERTERS(nfloat, double, doubleValue, numberWithDouble:)

PLATFORM_VALUE_TYPES(VALUE_CONVERTERS)
#undef VALUE_CONVERTERS

namespace {

struct ConverterPair {
  NativeToManagedFunc to_managed;
  ManagedToNativeFunc to_native;
};

#define PAIR(name)                                                                                                     \
  {                                                                                                                    \
    brevane_nsnumber_to_##name, brevane_##name##_to_nsnumber                                                           \
  }

ConverterPair number_pair_for_type_code(int type_code)
{
  switch (type_code) {
  case MONO_TYPE_BOOLEAN:
    return PAIR(bool);
  case MONO_TYPE_I1:
    return PAIR(sbyte);
  case MONO_TYPE_U1:
    return PAIR(byte);
  case MONO_TYPE_I2:
    return PAIR(short);
  case MONO_TYPE_U2:
    return PAIR(ushort);
  case MONO_TYPE_I4:
    return PAIR(int);
  case MONO_TYPE_U4:
    return PAIR(uint);
  case MONO_TYPE_I8:
    return PAIR(long);
  case MONO_TYPE_U8:
    return PAIR(ulong);
  case MONO_TYPE_R4:
    return PAIR(float);
  case MONO_TYPE_R8:
    return PAIR(double);
  default: // System.Char among others: no NSNumber form.
    return {nullptr, nullptr};
  }
}

ConverterPair number_pair_for_name(const char *name)
{
  if (strcmp(name, "System.nint") == 0)
    return PAIR(nint);
  if (strcmp(name, "System.nuint") == 0)
    return PAIR(nuint);
  if (strcmp(name, "System.nfloat") == 0)
    return PAIR(nfloat);
  return {nullptr, nullptr};
}

#undef PAIR
#define PAIR(name, ctype, getter, factory, managed) {managed, {brevane_nsvalue_to_##name, brevane_##name##_to_nsvalue}},

struct NamedPair {
  const char *managed;
  ConverterPair pair;
};

const NamedPair value_pairs[] = {PLATFORM_VALUE_TYPES(PAIR)};

#undef PAIR

void *pick(const ConverterPair &pair, bool to_managed)
{
  return to_managed ? reinterpret_cast<void *>(pair.to_managed) : reinterpret_cast<void *>(pair.to_native);
}

// The bind-as error from the managed type to the Foundation class it has no
// converter for.
void no_converter(MonoClass *managed_class, MonoClass *foundation_class, const char *foundation_name,
                  MonoMethod *method, GCHandle *exception)
{
  if (foundation_class == nullptr) {
    report(exception, brevane_strdup_printf("The binding has no %s class to convert '%s' to.", foundation_name,
                                            managed_name(managed_class).c_str()));
    return;
  }
  *exception = brevane_create_bindas_exception(mono_class_get_type(managed_class),
                                               mono_class_get_type(foundation_class), method);
}

void *number_converter(MonoClass *managed_class, bool to_managed, GCHandle *exception)
{
  char *name = brevane_class_get_full_name(managed_class, exception);
  if (*exception != 0)
    return nullptr;
  ConverterPair pair = number_pair_for_type_code(mono_type_get_type(mono_class_get_type(managed_class)));
  if (pair.to_managed == nullptr)
    pair = number_pair_for_name(name);
  mono_free(name);
  if (pair.to_managed != nullptr)
    return pick(pair, to_managed);
  if (mono_class_is_enum(managed_class))
    return number_converter(mono_class_from_mono_type(mono_class_enum_basetype(managed_class)), to_managed, exception);
  return nullptr;
}

MonoObject *invoke_static(MonoMethod *method, void **args, GCHandle *exception)
{
  MonoObject *thrown = nullptr;
  MonoObject *result = mono_runtime_invoke(method, nullptr, args, &thrown);
  if (thrown != nullptr) {
    *exception = mono_gchandle_new(thrown, false);
    return nullptr;
  }
  return result;
}

} // namespace

void *brevane_get_nsnumber_converter(MonoClass *managed_class, MonoMethod *method, bool to_managed, GCHandle *exception)
{
  void *converter = number_converter(managed_class, to_managed, exception);
  if (converter == nullptr && *exception == 0)
    no_converter(managed_class, brevane_get_nsnumber_class(), "Foundation.NSNumber", method, exception);
  return converter;
}

void *brevane_get_nsvalue_converter(MonoClass *managed_class, MonoMethod *method, bool to_managed, GCHandle *exception)
{
  char *name = brevane_class_get_full_name(managed_class, exception);
  if (*exception != 0)
    return nullptr;
  void *converter = nullptr;
  for (const NamedPair &row : value_pairs) {
    if (strcmp(row.managed, name) == 0) {
      converter = pick(row.pair, to_managed);
      break;
    }
  }
  mono_free(name);
  if (converter == nullptr)
    no_converter(managed_class, brevane_get_nsvalue_class(), "Foundation.NSValue", method, exception);
  return converter;
}

BREVANE_API id brevane_convert_managed_to_nsnumber(MonoObject *value, MonoClass *managed_class, MonoMethod *method,
                                                   uint32_t token, GCHandle *exception)
{
  auto convert =
      reinterpret_cast<ManagedToNativeFunc>(brevane_get_nsnumber_converter(managed_class, method, false, exception));
  return convert == nullptr ? nil : convert(value, token, exception);
}

BREVANE_API id brevane_convert_managed_to_nsvalue(MonoObject *value, MonoClass *managed_class, MonoMethod *method,
                                                  uint32_t token, GCHandle *exception)
{
  auto convert =
      reinterpret_cast<ManagedToNativeFunc>(brevane_get_nsvalue_converter(managed_class, method, false, exception));
  return convert == nullptr ? nil : convert(value, token, exception);
}

BREVANE_API id brevane_smart_enum_to_nsstring(MonoObject *value, uint32_t token, GCHandle *exception)
{
  if (token == BrevaneNoToken) {
    GCHandle handle = mono_gchandle_new(value, false);
    id result = brevane_convert_smart_enum_to_nsstring(handle, exception);
    mono_gchandle_free(handle);
    return result;
  }
  MonoMethod *method = brevane_get_managed_method_for_token(token, exception);
  if (*exception != 0 || method == nullptr)
    return nil;
  void *args[] = {mono_object_unbox(value)};
  MonoObject *string = invoke_static(method, args, exception);
  if (string == nullptr)
    return nil;
  return brevane_get_nsobject_handle(string);
}

// On failure the buffer it was given comes back unchanged, so a caller that
// reuses one buffer across array elements still frees it.
BREVANE_API void *brevane_nsstring_to_smart_enum(id value, void *buffer, MonoClass *managed_class, uint32_t token,
                                                 GCHandle *exception)
{
  GCHandle handle = 0;
  MonoObject *boxed;
  if (token == BrevaneNoToken) {
    auto *type =
        reinterpret_cast<MonoObject *>(mono_type_get_object(mono_domain_get(), mono_class_get_type(managed_class)));
    handle = brevane_convert_nsstring_to_smart_enum(value, type, exception);
    if (*exception != 0)
      return buffer;
    boxed = mono_gchandle_get_target(handle);
  } else {
    MonoMethod *method = brevane_get_managed_method_for_token(token, exception);
    if (*exception != 0 || method == nullptr)
      return buffer;
    MonoObject *peer =
        brevane_get_nsobject_with_type_for_ptr(value, false, brevane_get_parameter_type(method, 0), exception);
    if (*exception != 0)
      return buffer;
    void *args[] = {peer};
    boxed = invoke_static(method, args, exception);
    if (*exception != 0)
      return buffer;
  }
  auto size = static_cast<size_t>(mono_class_value_size(managed_class, nullptr));
  buffer = buffer_of(buffer, size);
  if (boxed != nullptr)
    memcpy(buffer, mono_object_unbox(boxed), size);
  else
    memset(buffer, 0, size);
  if (handle != 0)
    mono_gchandle_free(handle);
  return buffer;
}
