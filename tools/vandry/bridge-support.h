// The steps the generated per-signature trampolines of the bridge classes
// take: finding the receiver and the managed method, then the conversions
// and the constructor step the dynamic engine takes too
// (trampolines-convert.h), which these name in the registrar's terms. Each
// trampoline is a straight line of these calls over one CallRecord.
//
// Every function that takes `call` records a failure there; the trampoline
// then stops converting, skips the invoke and ends with bridge_finish, which
// disposes and frees what the call made and hands the exception to the
// configured mode.
#ifndef BREVANE_BRIDGE_SUPPORT_H
#define BREVANE_BRIDGE_SUPPORT_H

#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"
#include "gchandle.h"
#include "peer-lookup.h"
#include "trampolines-convert.h"
#include "trampolines-invoke.h"
#include "trampolines-return.h"
#include "trampolines.h"

// The native side of a [BindAs] parameter or result. The registrar names
// these by their suffixes (its plans' bind-as kinds), so a kind it has and
// this header lacks fails to compile.
enum BridgeBindAs {
  BridgeBindAsNSNumber,
  BridgeBindAsNSValue,
  BridgeBindAsNSString,
  BridgeBindAsNSNumberArray,
  BridgeBindAsNSValueArray,
  BridgeBindAsNSStringArray,
};

// The method of the cache slot, resolved from `token` and stored there on
// the first call. Two threads racing on the first call store the same one.
MonoMethod *bridge_method(MonoMethod **slot, uint32_t token, CallRecord &call);
// Attaches the thread and resolves the method of a class method.
MonoMethod *bridge_static_method(MonoMethod **slot, uint32_t token, CallRecord &call);
// Attaches the thread, finds the peer of `self`, resolves the method and
// checks that the peer is an instance of the method's class.
MonoObject *bridge_receiver(id self, SEL sel, MonoMethod **slot, uint32_t token, MonoMethod **method, CallRecord &call);

// Constructors: attaches the thread and answers whether `self` already has
// a peer (the construction started in managed code), setting *call_super.
bool bridge_constructor_has_peer(id self, bool *call_super, CallRecord &call);
// Makes the peer of `self`, runs the constructor on it (through its
// pre-built shim) and pairs the two (see construct).
inline void bridge_construct(MonoMethod *method, PrebuiltShim *shim, void **arguments, CallRecord &call)
{
  construct(call, method, arguments, shim);
}

inline MonoObject *bridge_object_argument(id object, MonoMethod *method, int index, CallRecord &call)
{
  return object_argument(call, object, method, index);
}
inline MonoString *bridge_string_argument(id string)
{
  return managed_string_of(string);
}
inline MonoArray *bridge_array_argument(id array, MonoMethod *method, int index, CallRecord &call)
{
  return array_argument(call, array, method, index);
}
inline MonoObject *bridge_protocol_argument(id object, const char *wrapper_type, const char *interface_type,
                                            CallRecord &call)
{
  return protocol_argument(call, object, wrapper_type, interface_type);
}
inline MonoObject *bridge_inative_argument(id object, MonoMethod *method, int index, CallRecord &call)
{
  return inative_argument(call, object, brevane_get_parameter_type(method, index));
}
inline MonoObject *bridge_block_argument(id block, MonoMethod *method, int index, CallRecord &call)
{
  return block_argument(call, reinterpret_cast<void *>(block), method, index);
}
inline MonoObject *bridge_selector_argument(SEL selector, CallRecord &call)
{
  return selector_argument(call, selector);
}
inline MonoObject *bridge_class_argument(Class cls, CallRecord &call)
{
  return class_argument(call, cls);
}
void *bridge_bindas_argument(id value, BridgeBindAs kind, MonoMethod *method, int index, CallRecord &call);
// The peer of the caller's object (null for a null pointer, and for an out
// parameter); bridge_write_back stores the managed method's value back.
inline MonoObject *bridge_byref_argument(id *pointer, bool out, MonoMethod *method, int index, CallRecord &call)
{
  return object_reference_argument(call, pointer, out, brevane_get_parameter_type(method, index), method, index);
}
inline void bridge_write_back(id *pointer, MonoObject *value, MonoMethod *method, int index, CallRecord &call)
{
  write_back_object(call, pointer, value, brevane_get_parameter_type(method, index), method, index);
}

// Retained under the framework-peer lock, then autoreleased unless
// `retained` (the caller takes the reference).
inline id bridge_object_result(MonoObject *result, bool retained)
{
  return nsobject_result(result, retained);
}
inline id bridge_string_result(MonoObject *result) // autoreleased
{
  return string_result(result, false);
}
inline id bridge_inative_result(MonoObject *result, CallRecord &call)
{
  return inative_result(result, &call.exception_gchandle);
}
inline id bridge_block_result(MonoObject *result, MonoMethod *method, CallRecord &call)
{
  return block_result(result, method, &call.exception_gchandle);
}
id bridge_bindas_result(MonoObject *result, BridgeBindAs kind, MonoMethod *method, CallRecord &call);

// Disposes and frees what the call made, then processes its exceptions; may
// not return, depending on the configured mode.
inline void bridge_finish(CallRecord &call)
{
  finish_call(call);
}

#endif
