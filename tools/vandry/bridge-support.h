// The steps the generated per-signature trampolines of the bridge classes
// share: finding the receiver and the managed method, converting arguments
// and results, constructing peers and processing exceptions. Each
// trampoline is a straight line of these calls.
//
// Every function that takes `call` records a failure there (a strong
// GCHandle to a managed exception in `exception_gchandle`); the trampoline
// then stops converting, skips the invoke and ends with bridge_finish, which
// frees what the call allocated and hands the exception to the configured
// mode.
#ifndef BREVANE_BRIDGE_SUPPORT_H
#define BREVANE_BRIDGE_SUPPORT_H

#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"
#include "gchandle.h"
#include "thread-attachment.h"
#include "trampolines-invoke.h"
#include "trampolines.h"

struct BridgeCall {
  ThreadAttachment thread; // first, so that it detaches after the rest is freed
  GCHandle exception_gchandle = 0;
  MonoObject *exception = nullptr; // raised by the managed method
  SList *free_list = nullptr;      // brevane_calloc'd blocks bind-as conversions point into
  bool failed() const { return exception_gchandle != 0; }
};

// What an array parameter's elements are. The registrar names these and
// the bind-as kinds below by their suffixes (its plans' array element and
// bind-as kinds), so a kind it has and this header lacks fails to compile.
enum BridgeElement { BridgeElementObject, BridgeElementString, BridgeElementInative };

// The native side of a [BindAs] parameter or result.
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
MonoMethod *bridge_method(MonoMethod **slot, uint32_t token, BridgeCall &call);
// Attaches the thread and resolves the method of a class method.
MonoMethod *bridge_static_method(MonoMethod **slot, uint32_t token, BridgeCall &call);
// Attaches the thread, finds the peer of `self`, resolves the method and
// checks that the peer is an instance of the method's class.
MonoObject *bridge_receiver(id self, SEL sel, MonoMethod **slot, uint32_t token, MonoMethod **method, BridgeCall &call);

// Constructors: attaches the thread and answers whether `self` already has
// a peer (the construction started in managed code), setting *call_super.
bool bridge_constructor_has_peer(id self, bool *call_super, BridgeCall &call);
// Makes the peer of `self` (flags NativeCreated), runs the constructor on it
// and pairs the two, even when the constructor raised.
void bridge_construct(id self, MonoMethod *method, PrebuiltShim *shim, void **arguments, BridgeCall &call);

MonoObject *bridge_object_argument(id object, MonoMethod *method, int index, BridgeCall &call);
MonoString *bridge_string_argument(id string);
MonoArray *bridge_array_argument(id array, MonoMethod *method, int index, BridgeElement element, BridgeCall &call);
MonoObject *bridge_protocol_argument(id object, const char *wrapper_type, const char *interface_type, BridgeCall &call);
MonoObject *bridge_inative_argument(id object, MonoMethod *method, int index, BridgeCall &call);
MonoObject *bridge_block_argument(id block, MonoMethod *method, int index, BridgeCall &call);
MonoObject *bridge_selector_argument(SEL selector, BridgeCall &call);
MonoObject *bridge_class_argument(Class cls, BridgeCall &call);
void *bridge_bindas_argument(id value, BridgeBindAs kind, MonoMethod *method, int index, BridgeCall &call);
// The peer of the caller's object (null for a null pointer, and for an out
// parameter); bridge_write_back stores the managed method's value back.
MonoObject *bridge_byref_argument(id *pointer, bool out, MonoMethod *method, int index, BridgeCall &call);
void bridge_write_back(id *pointer, MonoObject *value);

// Retained under the framework-peer lock, then autoreleased unless
// `retained` (the caller takes the reference).
id bridge_object_result(MonoObject *result, bool retained);
id bridge_string_result(MonoObject *result); // autoreleased
id bridge_inative_result(MonoObject *result, BridgeCall &call);
id bridge_block_result(MonoObject *result, MonoMethod *method, BridgeCall &call);
id bridge_bindas_result(MonoObject *result, BridgeBindAs kind, MonoMethod *method, BridgeCall &call);

// Frees the call's blocks, then processes its exceptions; may not return,
// depending on the configured mode.
void bridge_finish(BridgeCall &call);

#endif
