// The dynamic method trampoline: runs the managed method that managed code
// registered for a native message, reading the arguments through an
// iterator and handing the result to a return marshaller, both supplied by
// the architecture layer. The engine knows no registers.
//
// Locks and ownership: the engine takes no lock of its own and holds none
// while the managed method runs. Everything it allocates for one call
// (copies of strings and arrays, transient peers' handles) hangs on that
// call's SList and is freed or disposed before it returns; the
// MethodDescription, the frame and argument arrays live on the calling
// thread's stack, where the collector's scan keeps the objects in them alive.
// What it reads of a shared native signature is kept by the signature's
// address for the process (the platform's signatures never change), and of
// a managed method by the method, with the method's compiled entry (the
// thunk of the binding's catching shim); each message's answer is kept by
// exact class and selector against the platform's count of method changes.
// Each thread also remembers its latest facts, answers, receivers' handles
// and object arguments' peers (by weak handle) in memos of its own, read
// and written by that thread alone, each checked again before it is used.
#ifndef BREVANE_TRAMPOLINES_INVOKE_H
#define BREVANE_TRAMPOLINES_INVOKE_H

#include <stddef.h>
#include <stdint.h>

#include <mono/metadata/object.h>
#include <objc/objc.h>

#include "brevane.h"
#include "trampoline-kinds.h"

// Bits each architecture entry point passes (trampoline-kinds.h).
enum : int32_t {
  TrampolineKindNormal = TRAMPOLINE_KIND_NORMAL,
  TrampolineKindStatic = TRAMPOLINE_KIND_STATIC,
  TrampolineKindCtor = TRAMPOLINE_KIND_CTOR,
  TrampolineKindFpretSingle = TRAMPOLINE_KIND_FPRET_SINGLE,
  TrampolineKindFpretDouble = TRAMPOLINE_KIND_FPRET_DOUBLE,
  TrampolineKindStret = TRAMPOLINE_KIND_STRET,
  TrampolineKindLongret = TRAMPOLINE_KIND_LONGRET,
};

// Filled by the managed method lookup; shared by layout with managed code.
// Zeroed per call, on the caller's stack, with room for `bindas_count` entries.
struct MethodDescription {
  MonoObject *method; // reflection object of the method or constructor
  int32_t flags;      // bits 0-1 argument semantic (1: copy); 0x400 retain result; 0x800 receiver parameter
  int32_t bindas_count;
  MonoObject *bindas[]; // 0: return value, i + 1: parameter i; null: no bind-as conversion
};
static_assert(offsetof(MethodDescription, flags) == 8, "flags");
static_assert(offsetof(MethodDescription, bindas_count) == 12, "bindas_count");
static_assert(offsetof(MethodDescription, bindas) == 16, "bindas");

enum : int32_t {
  MethodDescriptionFlagsArgumentSemanticMask = 0x3,
  MethodDescriptionFlagsArgumentSemanticCopy = 0x1,
  MethodDescriptionFlagsRetainReturnValue = 0x400,
  MethodDescriptionFlagsHasReceiverParameter = 0x800,
};

typedef int32_t IteratorAction;
enum : int32_t { IteratorStart = 0, IteratorIterate = 1, IteratorEnd = 2 };

// For IteratorIterate: `type` is the argument's encoding, `size` its slot
// size, `target` receives its bytes (null: skip). A non-zero handle stored in
// `exception` reports an error.
typedef void (*iterator_func)(IteratorAction action, void *context, const char *type, size_t size, void *target,
                              GCHandle *exception);
// `value`: a boxed value or object reference; for the encoding "|" the raw
// value itself.
typedef void (*marshal_return_value_func)(void *context, const char *type, size_t size, void *value,
                                          MonoType *return_type, bool retain, MonoMethod *method,
                                          MethodDescription *desc, GCHandle *exception);

// A singly linked list of malloc'd 16-byte nodes. Each call keeps two: the
// blocks to free when it ends, and the transient peers to dispose.
struct SList {
  void *data;
  SList *next;
};
static_assert(sizeof(SList) == 16, "one 16-byte node");

// Returns the new head. Never fails: an allocation failure is fatal.
SList *s_list_prepend(SList *list, void *data);
// Frees the nodes, not the data.
void s_list_free(SList *list);
// Frees the data of every node with brevane_free, then the nodes, and
// empties the list.
void s_list_free_with_data(SList **list);

// The value inside a boxed value type: it follows the object header (the
// vtable and synchronisation words), as Mono lays boxes out; mono_object_unbox
// gives the same address through a round trip of the thread's GC mode.
inline void *boxed_value_of(MonoObject *boxed)
{
  return reinterpret_cast<uint8_t *>(boxed) + 2 * sizeof(void *);
}

// The string conversions every native-to-managed path shares: UTF-16 both
// ways, as both sides keep their strings (no UTF-8 copy in between, which
// also keeps unpaired surrogates and embedded NULs). nil <-> null.
MonoString *managed_string_of(id string);
// A +1 NSString with the managed string's characters.
id new_native_string_of(MonoString *string);

// The peer of an object argument for a parameter of `type` (of class
// `klass`, an NSObject subclass), as brevane_get_nsobject_with_type_for_ptr_created
// finds or makes it; a peer this thread met for the object lately is handed
// out again without asking while it is live, paired and of the type.
MonoObject *peer_argument(id object, MonoType *type, MonoClass *klass, int32_t *created, GCHandle *exception);
// The live, undisposed peer paired with `self` that its GC-handle word
// names, or null (the caller then asks the binding); the thread keeps its
// latest receivers' peers (see peer_argument).
MonoObject *remembered_receiver(id self);
// Parameter `index` of `method`, its class and whether that is an NSObject
// subclass, as the engine keeps them per method; null past the last one.
MonoType *kept_parameter_type(MonoMethod *method, int index, MonoClass **klass, bool *nsobject);

// Runs `method` as mono_runtime_invoke does (what it throws caught into
// *exception, a value-type result boxed), through the compiled entry the
// dynamic engine keeps for it where the binding makes one. With a
// `box_frame` of enough bytes (kCompiledBoxOverhead + the result's size), a
// value-type result's box is laid out there instead of on the heap: for a
// caller that only reads it before the frame goes.
enum : size_t { kCompiledBoxOverhead = 3 * sizeof(void *) };
MonoObject *invoke_compiled(MonoMethod *method, MonoObject *self, void **arguments, MonoObject **exception,
                            void *box_frame = nullptr, size_t box_frame_size = 0);

// The registrar's assembly of catching shims for the generated classes'
// methods (see InvokeShim in the binding), and each method's shim in it:
// static data of the generated code, filled on first use.
struct PrebuiltShims {
  const char *file; // found as the app's assemblies are
  const char *mvid; // the module the tokens belong to: another build's is not used
  MonoImage *image; // once opened and checked
  int state;        // 0 not yet tried, 1 usable, 2 not there or not this build's
};
struct PrebuiltShim {
  PrebuiltShims *shims;
  uint32_t token; // of the shim method; 0: the registrar made none
  void *thunk;    // once resolved; 1 when there is none
};
// Runs `method` as invoke_compiled does, through its pre-built shim; where
// that is missing, through the one the dynamic engine builds at run time.
MonoObject *invoke_prebuilt(PrebuiltShim *shim, MonoMethod *method, MonoObject *self, void **arguments,
                            MonoObject **exception, void *box_frame = nullptr, size_t box_frame_size = 0);
// The number of pre-built shims resolved so far, for checks.
BREVANE_API int32_t brevane_prebuilt_shims_resolved(void);

BREVANE_API void brevane_invoke_trampoline(int32_t kind, id self, SEL sel, iterator_func iterator,
                                           marshal_return_value_func marshaller, void *context);

// Where the architecture passes a call's first arguments as whole words,
// each in a register of its own: a kept answer whose arguments all travel
// so takes them from there at once instead of through the iterator.
struct ArgumentWords {
  // Whether `count` arguments of these encodings (flags skipped) all travel
  // so for an entry point of `kind`; asked once per kept answer, which then
  // serves only callers with the same `fit`.
  bool (*fit)(int32_t kind, unsigned long count, const char *const *types);
  // The first argument's word, the others after it in order; only the
  // argument's own bytes of each are defined.
  const uint64_t *words;
};

// The same, for a return marshaller that reads the value only while it
// runs: a value-type result may then be a box laid out on the engine's
// stack instead of one from the managed heap. With `words`, a kept answer
// may read its arguments there.
void brevane_invoke_trampoline_call_scoped(int32_t kind, id self, SEL sel, iterator_func iterator,
                                           marshal_return_value_func marshaller, void *context,
                                           const ArgumentWords *words = nullptr);

#endif
