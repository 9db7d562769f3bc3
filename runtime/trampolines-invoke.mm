// The dynamic method trampoline: one native message to a managed method
// registered at run time. Arguments come through the iterator, the result
// leaves through the return marshaller; everything the call allocates is
// released in finish_call, on every path once the thread is attached.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <alloca.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <memory>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/metadata.h>
#include <mono/metadata/mono-debug.h>
#include <mono/metadata/reflection.h>
#include <mono/metadata/threads.h>

#include "assembly-location.h"
#include "blocks.h"
#include "delegates.h"
#include "encoding-codes.h"
#include "exceptions.h"
#include "gc-safe-lock.h"
#include "gchandle.h"
#include "object-lifetime.h"
#include "peer-lookup.h"
#include "platform/method-generation.h"
#include "platform/method-signatures.h"
#include "platform/read-mostly-map.h"
#include "runtime.h"
#include "thread-attachment.h"
#include "trampolines-convert.h"
#include "trampolines-invoke.h"
#include "trampolines-return.h"
#include "trampolines.h"
#include "type-encoding.h"

// Defined by the architecture layer.
extern "C" void brevane_ctor_trampoline(void);

SList *s_list_prepend(SList *list, void *data)
{
  auto *node = static_cast<SList *>(malloc(sizeof(SList)));
  if (node == nullptr)
    brevane_assertion_message("Out of memory for a list node.\n");
  node->data = data;
  node->next = list;
  return node;
}

void s_list_free(SList *list)
{
  while (list != nullptr) {
    SList *next = list->next;
    free(list);
    list = next;
  }
}

void s_list_free_with_data(SList **list)
{
  for (SList *node = *list; node != nullptr; node = node->next)
    brevane_free(node->data);
  s_list_free(*list);
  *list = nullptr;
}

MonoString *managed_string_of(id string)
{
  if (string == nil)
    return nullptr;
  using Length = NSUInteger (*)(id, SEL);
  using GetCharacters = void (*)(id, SEL, unichar *, NSRange);
  auto length = reinterpret_cast<Length>(objc_msgSend)(string, @selector(length));
  MonoString *managed = mono_string_new_size(mono_domain_get(), static_cast<int32_t>(length));
  if (managed == nullptr)
    return nullptr;
  // Read once, straight into the managed string: it is referenced from this
  // frame (so it stays in place), and the native side runs no managed code.
  reinterpret_cast<GetCharacters>(objc_msgSend)(string, @selector(getCharacters:range:),
                                                reinterpret_cast<unichar *>(mono_string_chars(managed)),
                                                NSMakeRange(0, length));
  return managed;
}

namespace {

// NSString's +alloc hands out one placeholder every time (Foundation keeps
// one per zone, and its initializers make the real string, leaving the
// placeholder as it was), but finds it in a table under a lock on every
// call. The one it gave is kept while NSString's +alloc and +allocWithZone:
// are still the implementations it came from.
struct StringPlaceholder {
  Class meta = nullptr;
  IMP alloc = nullptr;
  IMP alloc_with_zone = nullptr;
  id placeholder = nil;
};

id send_alloc(Class cls)
{
  return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(reinterpret_cast<id>(cls), @selector(alloc));
}

id allocated_string()
{
  static Class nsstring = [NSString class];
  static const StringPlaceholder kept = [] {
    StringPlaceholder p;
    p.meta = object_getClass(reinterpret_cast<id>(nsstring));
    p.alloc = class_getMethodImplementation(p.meta, @selector(alloc));
    p.alloc_with_zone = class_getMethodImplementation(p.meta, @selector(allocWithZone:));
    id first = send_alloc(nsstring);
    if (first != nil && send_alloc(nsstring) == first)
      p.placeholder = first;
    return p;
  }();
  if (kept.placeholder != nil && class_getMethodImplementation(kept.meta, @selector(alloc)) == kept.alloc &&
      class_getMethodImplementation(kept.meta, @selector(allocWithZone:)) == kept.alloc_with_zone)
    return kept.placeholder;
  return send_alloc(nsstring);
}

} // namespace

id new_native_string_of(MonoString *string)
{
  if (string == nullptr)
    return nil;
  using InitWithCharacters = id (*)(id, SEL, const unichar *, NSUInteger);
  id allocated = allocated_string();
  // The characters stay in place: the string is referenced from this frame,
  // and no managed code runs meanwhile.
  return reinterpret_cast<InitWithCharacters>(objc_msgSend)(
      allocated, @selector(initWithCharacters:length:), reinterpret_cast<const unichar *>(mono_string_chars(string)),
      static_cast<NSUInteger>(mono_string_length(string)));
}

namespace {

// One call: its record (what it owns beyond its stack frame) and how it
// reads its arguments and hands back its result.
struct Call : CallRecord {
  Call(int32_t kind, id self, SEL sel, iterator_func iterator, marshal_return_value_func marshaller, void *context)
      : CallRecord{self, sel}, kind(kind), iterator(iterator), marshaller(marshaller), context(context)
  {
  }

  int32_t kind;
  iterator_func iterator;
  marshal_return_value_func marshaller;
  void *context;
  // Where the architecture layer passes whole-word arguments; null: none.
  const ArgumentWords *words = nullptr;

  // Always caught, even where marshalling counts as disabled: an exception
  // that unwound through this frame would skip finish_call, which hands it
  // on in the configured mode and raises it again for the unwinding ones.
  MonoObject **exception_ptr = &exception;
  // The marshaller reads the result only while it runs.
  bool call_scoped_result = false;
  // A managed debugger was attached when the call began: no answer is kept
  // or taken, and the method runs through the runtime's invoke.
  bool debugging = false;

  bool is_ctor() const { return kind == TrampolineKindCtor; }
  bool is_static() const { return (kind & TrampolineKindStatic) != 0; }
};

// What a call reads of its native signature, asked through message sends
// otherwise (several per parameter and per pass).
struct SignatureFacts {
  unsigned long count;     // parameters after the selector
  const char **types;      // each parameter's encoding, flags skipped
  size_t *sizes;           // and its slot size
  size_t slot_sum;         // the parameters' frame slots
  long frame_length;       // as the signature declares it
  const char *return_type; // flags skipped
  size_t return_length;
};

// Reads the facts into `facts`, with the two arrays from `types` and `sizes`
// (room for the signature's parameters each).
void read_facts(NSMethodSignature *native, SignatureFacts &facts, const char **types, size_t *sizes)
{
  facts.count = [native numberOfArguments] - 2;
  facts.types = types;
  facts.sizes = sizes;
  facts.slot_sum = 0;
  for (unsigned long i = 0; i < facts.count; i++) {
    types[i] = brevane_skip_encoding_flags([native getArgumentTypeAtIndex:i + 2]);
    sizes[i] = static_cast<size_t>(brevane_objc_type_size(types[i]));
    facts.slot_sum += round_up<size_t>(sizes[i], 8);
  }
  facts.frame_length = static_cast<long>([native frameLength]);
  facts.return_type = brevane_skip_encoding_flags([native methodReturnType]);
  facts.return_length = [native methodReturnLength];
}

// The facts of one shared signature, with its arrays.
struct KeptFacts {
  SignatureFacts facts;
  std::unique_ptr<const char *[]> types;
  std::unique_ptr<size_t[]> sizes;
};

using FactsMap = platform::ReadMostlyMap<const void *, const KeptFacts *>;

// Signature -> its facts, for the signatures the platform's caches share:
// those live for the process and never change, so their address names them
// and their number is bounded (one per encoding). A signature made
// otherwise (a class's own -methodSignatureForSelector:) is read per call.
FactsMap &kept_facts()
{
  return platform::process_map<FactsMap>();
}

// The last answers of the two kept-facts maps on this thread, in front of
// them: a thread tends to send the same message again, and the memo is one
// compare where a map is a chain of dependent loads. What the maps hold
// lives for the process and never changes, so a memo never goes stale;
// each thread has its own, so none is shared.
struct ManagedFacts;
struct FactsMemo {
  const void *native = nullptr;
  const SignatureFacts *facts = nullptr;
  const MonoMethod *method = nullptr;
  const ManagedFacts *managed_facts = nullptr;
};
thread_local FactsMemo facts_memo;

const SignatureFacts *find_facts_of_shared(NSMethodSignature *native)
{
  if (const FactsMap::Entry *entry = kept_facts().find(native))
    return &entry->value->facts;
  if (!platform_method_signature_is_shared(native))
    return nullptr;
  auto kept = std::make_unique<KeptFacts>();
  unsigned long count = [native numberOfArguments] - 2;
  kept->types = std::make_unique<const char *[]>(count + 1);
  kept->sizes = std::make_unique<size_t[]>(count + 1);
  read_facts(native, kept->facts, kept->types.get(), kept->sizes.get());
  const FactsMap::Entry *entry = kept_facts().insert(native, kept.get());
  if (entry->value == kept.get())
    kept.release(); // lives for the process, as the map; else another thread's facts won the race
  return &entry->value->facts;
}

const SignatureFacts *facts_of_shared(NSMethodSignature *native)
{
  FactsMemo &memo = facts_memo;
  if (memo.native == native && native != nil)
    return memo.facts;
  const SignatureFacts *facts = find_facts_of_shared(native);
  if (facts != nullptr) {
    memo.native = native;
    memo.facts = facts;
  }
  return facts;
}

// What a call reads of the managed method's signature: a call into Mono
// per parameter and pass otherwise.
// A method's compiled entry: the thunk of the binding's catching shim for it
// (Runtime.CreateInvokeShim). `frame` receives at 0 what the method threw
// and at 24 a value-type result; a reference result is returned.
using ShimThunk = MonoObject *(*)(MonoObject *self, void **arguments, void *frame, MonoException **exception);

// What an `@` argument becomes, by the managed parameter's class (tried in
// this order).
enum class ObjectKind : uint8_t { IntPtr, String, Array, NSObject, INativeObject, Delegate, Other };

ObjectKind object_kind_of(MonoClass *klass)
{
  if (klass == mono_get_intptr_class())
    return ObjectKind::IntPtr;
  if (klass == mono_get_string_class())
    return ObjectKind::String;
  if (brevane_is_class_array(klass))
    return ObjectKind::Array;
  if (brevane_is_class_nsobject(klass))
    return ObjectKind::NSObject;
  if (brevane_is_class_inativeobject(klass))
    return ObjectKind::INativeObject;
  if (mono_class_is_delegate(klass))
    return ObjectKind::Delegate;
  return ObjectKind::Other;
}

struct ManagedFacts {
  MonoMethodSignature *signature;
  uint32_t count;
  std::unique_ptr<MonoType *[]> parameters;
  std::unique_ptr<MonoClass *[]> classes; // each parameter's (the element's for a by-reference one)
  std::unique_ptr<ObjectKind[]> kinds;    // and what an object argument for it becomes
  MonoType *return_type;
  MonoClass *return_class;   // null for void
  bool return_is_value;      // a value type: the shim stores its bytes
  size_t return_value_size;  // of a value-type result
  MonoVTable *return_vtable; // of a value-type result: a box of it is laid out on the stack
  // Built on the method's first call; racing builders each make one and
  // the first stored wins.
  mutable std::atomic<ShimThunk> thunk{nullptr};
  mutable std::atomic<bool> thunk_tried{false};
};

using ManagedFactsMap = platform::ReadMostlyMap<const MonoMethod *, const ManagedFacts *>;

// Method -> its facts. A method of a loaded assembly lives as long as the
// domain (the host never unloads one) and its signature never changes; the
// number is bounded by the exported methods.
ManagedFactsMap &kept_managed_facts()
{
  return platform::process_map<ManagedFactsMap>();
}

const ManagedFacts *find_managed_facts_of(MonoMethod *method)
{
  if (const ManagedFactsMap::Entry *entry = kept_managed_facts().find(method))
    return entry->value;
  auto facts = std::make_unique<ManagedFacts>();
  facts->signature = mono_method_signature(method);
  facts->count = mono_signature_get_param_count(facts->signature);
  facts->parameters = std::make_unique<MonoType *[]>(facts->count + 1);
  void *iter = nullptr;
  facts->classes = std::make_unique<MonoClass *[]>(facts->count + 1);
  facts->kinds = std::make_unique<ObjectKind[]>(facts->count + 1);
  for (uint32_t i = 0; i < facts->count; i++) {
    facts->parameters[i] = mono_signature_get_params(facts->signature, &iter);
    facts->classes[i] = mono_class_from_mono_type(facts->parameters[i]);
    facts->kinds[i] = object_kind_of(facts->classes[i]);
  }
  facts->return_type = mono_signature_get_return_type(facts->signature);
  if (mono_type_get_type(facts->return_type) != MONO_TYPE_VOID) {
    facts->return_class = mono_class_from_mono_type(facts->return_type);
    facts->return_is_value = !mono_type_is_byref(facts->return_type) && mono_class_is_valuetype(facts->return_class);
    if (facts->return_is_value) {
      facts->return_value_size = static_cast<size_t>(mono_class_value_size(facts->return_class, nullptr));
      facts->return_vtable = mono_class_vtable(mono_domain_get(), facts->return_class);
    }
  }
  const ManagedFactsMap::Entry *entry = kept_managed_facts().insert(method, facts.get());
  if (entry->value == facts.get())
    facts.release(); // lives for the process, as the map; else another thread's facts won the race
  return entry->value;
}

// Inline: the generated trampolines ask it twice a call, and a hit is one
// compare.
[[gnu::always_inline]] inline const ManagedFacts *managed_facts_of(MonoMethod *method)
{
  FactsMemo &memo = facts_memo;
  if (memo.method == method && method != nullptr)
    return memo.managed_facts;
  const ManagedFacts *facts = find_managed_facts_of(method);
  memo.method = method;
  memo.managed_facts = facts;
  return facts;
}

// What a call does with each argument, decided once per kept answer from
// the native encodings and the managed parameters, so that the call does
// not decide it again per argument.
enum class ArgumentStep : uint8_t {
  Bytes,   // the bytes are the argument: read straight into its frame slots
  Peer,    // an object for an NSObject subclass: its peer
  String,  // an object for a string: a managed copy
  Convert, // anything else: convert_argument
};

// The per-message facts the two passes share.
struct Signature {
  NSMethodSignature *native;
  const SignatureFacts *facts;
  const ManagedFacts *managed_facts;
  unsigned long count; // parameters after the selector
  MonoMethod *method;
  MonoMethodSignature *managed;
  MethodDescription *desc;
  int semantic;
  int receiver_shift;        // 1 for a method that takes the receiver's peer first
  bool facts_shared;         // the platform shares the native signature
  const ArgumentStep *steps; // from a kept answer: each argument's step; null: decided per argument
  ShimThunk thunk;           // null: through mono_runtime_invoke
};

// The architecture layer refuses a type it cannot pass ("Brevane.iOS: Cannot
// marshal ...") knowing the type alone; the refusal goes on naming the
// selector and the method, as the engine's own refusals do.
[[gnu::noinline]] void name_method_in_refusal(Call &call, const Signature &sig)
{
  static const char refusal[] = "Brevane.iOS: Cannot marshal ";
  if (sig.method == nullptr)
    return;
  char *message =
      fetch_exception_property_string(mono_gchandle_get_target(call.exception_gchandle), "get_Message", true);
  if (message != nullptr && strncmp(message, refusal, sizeof refusal - 1) == 0) {
    char *method_name = mono_method_full_name(sig.method, true);
    char *named = brevane_strdup_printf("%sAdditional information:\n\tSelector: %s\n\tMethod: %s\n", message,
                                        sel_getName(call.sel), method_name);
    mono_gchandle_free(call.exception_gchandle);
    call.exception_gchandle = exception_gchandle_for_message(named);
    brevane_free(named);
    mono_free(method_name);
  }
  mono_free(message);
}

struct RefusalNamer {
  Call &call;
  const Signature &sig;
  ~RefusalNamer()
  {
    if (__builtin_expect(call.exception_gchandle != 0, 0))
      name_method_in_refusal(call, sig);
  }
};

const char *argument_type(const Signature &sig, unsigned long i)
{
  return sig.facts->types[i];
}

id copy_if_asked(const Signature &sig, id object)
{
  if (sig.semantic == MethodDescriptionFlagsArgumentSemanticCopy && object != nil)
    return [[object copy] autorelease];
  return object;
}

// The thread's latest object arguments and their peers, by object: a peer
// found once is handed out again without asking the binding while it is
// alive, undisposed and paired with the object (a paired peer holds a
// reference to its object, so the address cannot name another meanwhile)
// and of the parameter's type. Weak handles: the memo keeps no peer alive.
// Not freed when the thread ends (the runtime may be gone by then): a few
// weak handles per thread that sent object arguments.
// A GC handle's target as last read, with the count of the collector's
// stops of the world then: good while the count is unchanged (see
// gc_world_stops), which spares the handle read (a full memory barrier for
// a weak handle).
struct KeptTarget {
  MonoObject *object = nullptr;
  uint64_t stops = 0;
};

MonoObject *target_of(GCHandle handle, KeptTarget &kept)
{
  MonoObject *object = kept.object;
  // From here the address is in a register, which pins the object should
  // the world stop; the count is read after it.
  asm volatile("" : "+r"(object) : : "memory");
  uint64_t stops = gc_world_stops.load(std::memory_order_acquire);
  if (stops != 0 && stops == kept.stops)
    return object;
  object = mono_gchandle_get_target(handle);
  kept = KeptTarget{object, stops};
  return object;
}

struct PeerMemo {
  static constexpr size_t kEntries = 16;
  struct Entry {
    id object = nil;
    GCHandle peer = 0;
    KeptTarget target;          // the peer's address
    void *vtable = nullptr;     // the peer's
    MonoClass *klass = nullptr; // a class it is an instance of
  };
  Entry entries[kEntries];

  static size_t index_of(id object) { return (reinterpret_cast<uintptr_t>(object) >> 4) % kEntries; }
};
thread_local PeerMemo peer_memo;

bool is_live_peer_of(MonoObject *peer, id object)
{
  return peer != nullptr && (*flags_of(peer) & NativeObjectFlagsDisposed) == 0 &&
         *reinterpret_cast<id *>(reinterpret_cast<uint8_t *>(peer) + NSObjectHandleOffset) == object;
}

MonoObject *remembered_peer(id object, MonoClass *klass)
{
  PeerMemo::Entry &entry = peer_memo.entries[PeerMemo::index_of(object)];
  if (entry.object != object || entry.peer == 0)
    return nullptr;
  MonoObject *peer = target_of(entry.peer, entry.target);
  if (!is_live_peer_of(peer, object))
    return nullptr;
  // A peer's vtable never changes: the class checked once holds.
  if (entry.klass != klass || *reinterpret_cast<void **>(peer) != entry.vtable) {
    if (mono_object_isinst(peer, klass) == nullptr)
      return nullptr;
    entry.klass = klass;
    entry.vtable = *reinterpret_cast<void **>(peer);
  }
  return peer;
}

void remember_peer(id object, MonoObject *peer, MonoClass *klass)
{
  if (!is_live_peer_of(peer, object))
    return;
  PeerMemo::Entry &entry = peer_memo.entries[PeerMemo::index_of(object)];
  if (entry.object == object && entry.peer != 0 && mono_gchandle_get_target(entry.peer) == peer)
    return;
  if (entry.peer != 0)
    mono_gchandle_free(entry.peer);
  entry.object = object;
  entry.peer = mono_gchandle_new_weakref(peer, false);
  entry.target = KeptTarget{};
  entry.klass = klass;
  entry.vtable = *reinterpret_cast<void **>(peer);
}

} // namespace

MonoObject *peer_argument(id object, MonoType *type, MonoClass *klass, int32_t *created, GCHandle *exception)
{
  *created = 0;
  if (object == nil)
    return nullptr;
  if (MonoObject *known = remembered_peer(object, klass))
    return known;
  MonoObject *peer = brevane_get_nsobject_with_type_for_ptr_created(object, false, type, created, exception);
  if (*exception == 0 && peer != nullptr)
    remember_peer(object, peer, klass);
  return peer;
}

MonoType *kept_parameter_type(MonoMethod *method, int index, MonoClass **klass, bool *nsobject)
{
  const ManagedFacts &facts = *managed_facts_of(method);
  if (index < 0 || static_cast<uint32_t>(index) >= facts.count) {
    *klass = nullptr;
    *nsobject = false;
    return nullptr;
  }
  *klass = facts.classes[index];
  *nsobject = facts.kinds[index] == ObjectKind::NSObject;
  return facts.parameters[index];
}

namespace {

// A non-nil `@` argument for parameter i, of an NSObject subclass: its peer
// (of a copy where the description asks for one).
MonoObject *object_peer(Call &call, const Signature &sig, unsigned long i, id object, MonoType *type, MonoClass *klass)
{
  size_t index = i + static_cast<size_t>(sig.receiver_shift);
  object = copy_if_asked(sig, object);
  int32_t created = 0;
  MonoObject *peer = peer_argument(object, type, klass, &created, &call.exception_gchandle);
  if (call.exception_gchandle != 0)
    return nullptr;
  if (__builtin_expect(created != 0, 0) && peer != nullptr &&
      !keep_if_transient(call, sig.method, static_cast<int>(index), peer))
    return nullptr;
  brevane_verify_parameter(peer, call.sel, call.self, object, i, klass, sig.method);
  return peer;
}

// An `@` argument (anything but a bind-as one); stores into `slot` what
// lives in the frame and returns the argument pointer.
void *convert_object(Call &call, const Signature &sig, unsigned long i, id object, MonoType *type, uint64_t *slot)
{
  size_t index = i + static_cast<size_t>(sig.receiver_shift);
  MonoClass *klass = sig.managed_facts->classes[index];
  ObjectKind kind = sig.managed_facts->kinds[index];
  if (kind == ObjectKind::IntPtr) {
    *slot = reinterpret_cast<uint64_t>(object);
    return slot;
  }
  if (object == nil)
    return nullptr;
  switch (kind) {
  case ObjectKind::String:
    return managed_string_of(object);
  case ObjectKind::Array:
    return array_argument(call, object, sig.method, static_cast<int>(index));
  case ObjectKind::NSObject:
    return object_peer(call, sig, i, object, type, klass);
  case ObjectKind::INativeObject:
    return inative_argument(call, copy_if_asked(sig, object), type);
  case ObjectKind::Delegate:
    return block_argument(call, object, sig.method, static_cast<int>(index));
  default:
    return object_argument(call, copy_if_asked(sig, object), sig.method, static_cast<int>(index));
  }
}

// A `^@` argument: the caller's variable for an out or by-reference object.
void *convert_object_reference(Call &call, const Signature &sig, unsigned long i, id *pointer, MonoType *type,
                               uint64_t *slot, bool *write_back)
{
  int index = static_cast<int>(i) + sig.receiver_shift;
  bool out = false;
  if (mono_type_is_byref(type)) {
    out = brevane_is_parameter_out(method_object(sig.method), index, &call.exception_gchandle);
    if (call.exception_gchandle != 0)
      return nullptr;
  }
  MonoObject *peer = object_reference_argument(call, pointer, out, type, sig.method, index);
  if (call.exception_gchandle != 0)
    return nullptr;
  *slot = reinterpret_cast<uint64_t>(peer);
  *write_back = true;
  return slot;
}

// A `^` argument other than `^@` and `^^`.
void *convert_pointer(Call &call, const Signature &sig, unsigned long i, void *pointer, MonoType *type, uint64_t *slot)
{
  MonoClass *klass = mono_class_from_mono_type(type);
  *slot = reinterpret_cast<uint64_t>(pointer);
  if (mono_type_is_byref(type))
    return pointer;
  if (mono_class_is_valuetype(klass))
    return slot;
  if (mono_class_is_delegate(klass))
    return block_argument(call, pointer, sig.method, static_cast<int>(i) + sig.receiver_shift);
  if (brevane_is_class_inativeobject(klass))
    return inative_argument(call, copy_if_asked(sig, static_cast<id>(pointer)), type);
  // Any other reference type would receive a raw address as an object.
  fail_execution_engine(call, "Unable to marshal pointer parameter type");
  return nullptr;
}

// Whether an argument of at most 8 bytes reaches the managed method as its
// own bytes in a frame slot (scalars, small structures), when it has no
// bind-as conversion: every encoding but objects, classes, selectors,
// C strings and pointers.
bool is_plain_value(const char *type)
{
  switch (type[0]) {
  case '#':
  case ':':
  case '*':
  case '@':
  case '^':
    return false;
  default:
    return true;
  }
}

// One argument of at most 8 bytes, read into `value`; returns the argument
// pointer for Mono's invoke.
void *convert_argument(Call &call, const Signature &sig, unsigned long i, const char *type, uint64_t value,
                       MonoType *managed_type, uint64_t *slot, bool *write_back)
{
  MonoObject *bindas = sig.desc->bindas[i + 1];
  if (bindas != nullptr)
    return bindas_argument(call, reinterpret_cast<id>(value),
                           mono_reflection_type_get_type(reinterpret_cast<MonoReflectionType *>(bindas)), managed_type,
                           sig.method);

  switch (type[0]) {
  case '#':
    return class_argument(call, reinterpret_cast<Class>(value));
  case ':':
    return selector_argument(call, reinterpret_cast<SEL>(value));
  case '*':
    return c_string_argument(reinterpret_cast<const char *>(value));
  case '@':
    return convert_object(call, sig, i, reinterpret_cast<id>(value), managed_type, slot);
  case '^':
    if (type[1] == '@')
      return convert_object_reference(call, sig, i, reinterpret_cast<id *>(value), managed_type, slot, write_back);
    if (type[1] == '^') {
      if (mono_type_is_byref(managed_type))
        return reinterpret_cast<void *>(value);
      *slot = value;
      return slot;
    }
    return convert_pointer(call, sig, i, reinterpret_cast<void *>(value), managed_type, slot);
  default:
    *slot = value;
    return slot;
  }
}

// Managed parameter `index` (the receiver parameter counts); null, with the
// failure recorded, past the last one.
MonoType *managed_parameter(Call &call, const Signature &sig, size_t index)
{
  if (index >= sig.managed_facts->count) {
    fail_execution_engine(call, "The managed method has fewer parameters than the native message");
    return nullptr;
  }
  return sig.managed_facts->parameters[index];
}

// The second walk over the arguments: stores out and by-reference objects
// through the caller's pointers.
void write_back(Call &call, const Signature &sig, uint64_t *frame)
{
  call.iterator(IteratorStart, call.context, nullptr, 0, nullptr, &call.exception_gchandle);
  if (call.exception_gchandle != 0)
    return;
  size_t cursor = 0;
  for (unsigned long i = 0; i < sig.count; i++) {
    const char *type = argument_type(sig, i);
    size_t size = sig.facts->sizes[i];
    // The first pass found every one of these.
    MonoType *managed_type = sig.managed_facts->parameters[i + static_cast<size_t>(sig.receiver_shift)];
    if (size > 8) {
      call.iterator(IteratorIterate, call.context, type, size, nullptr, &call.exception_gchandle);
      if (call.exception_gchandle != 0)
        return;
      cursor += size / 8;
      continue;
    }
    uint64_t value = 0;
    call.iterator(IteratorIterate, call.context, type, size, &value, &call.exception_gchandle);
    if (call.exception_gchandle != 0)
      return;
    auto *target = reinterpret_cast<id *>(value);
    if (type[0] == '^' && type[1] == '@' &&
        !write_back_object(call, target, reinterpret_cast<MonoObject *>(frame[cursor]), managed_type, sig.method,
                           static_cast<int>(i) + sig.receiver_shift))
      return;
    cursor++;
  }
  call.iterator(IteratorEnd, call.context, nullptr, 0, nullptr, &call.exception_gchandle);
}

NSMethodSignature *native_signature(const Call &call)
{
  if (call.is_static()) {
    Method method = class_getClassMethod(reinterpret_cast<Class>(call.self), call.sel);
    return [NSMethodSignature signatureWithObjCTypes:method_getTypeEncoding(method)];
  }
  // Both sends of every call go through the platform's objc_msgSend, whose
  // dispatch-table read is inline where the compiler's sends call the
  // runtime's lookup first.
  using SignatureSend = NSMethodSignature *(*)(id, SEL, SEL);
  return reinterpret_cast<SignatureSend>(objc_msgSend)(call.self, @selector(methodSignatureForSelector:), call.sel);
}

Class class_of(id self)
{
  return reinterpret_cast<Class (*)(id, SEL)>(objc_msgSend)(self, @selector(class));
}

ShimThunk thunk_of(const ManagedFacts &facts, MonoObject *reflected);

// The managed method and its receiver; `desc` is zeroed, with room for the
// signature's bind-as entries.
bool lookup(Call &call, Signature &sig, MonoObject **this_object, MethodDescription *desc)
{
  sig.desc = desc;
  Class cls = class_of(call.self);
  if (call.is_ctor() || call.is_static())
    brevane_get_method_for_selector(cls, call.sel, call.is_static(), sig.desc, &call.exception_gchandle);
  else
    brevane_get_method_and_object_for_selector(cls, call.sel, call.is_static(), call.self, this_object, sig.desc,
                                               &call.exception_gchandle);
  if (call.exception_gchandle != 0)
    return false;
  if (sig.desc->method == nullptr) {
    fail_execution_engine(call, "No managed method was found for the native message");
    return false;
  }

  sig.method = brevane_get_reflection_method_method(sig.desc->method);
  sig.managed_facts = managed_facts_of(sig.method);
  sig.managed = sig.managed_facts->signature;
  sig.semantic = sig.desc->flags & MethodDescriptionFlagsArgumentSemanticMask;
  sig.receiver_shift = (sig.desc->flags & MethodDescriptionFlagsHasReceiverParameter) != 0 ? 1 : 0;
  sig.thunk = thunk_of(*sig.managed_facts, sig.desc->method);
  return true;
}

// Whether the return marshaller reads a value-type result past a box's
// header (so a frame laid out as a box serves) rather than as an object.
bool result_read_as_box_payload(const char *type)
{
  switch (type[0]) {
  case 'f':
  case 'd':
  case 'c':
  case 'C':
  case 'B':
  case 's':
  case 'S':
  case 'i':
  case 'I':
  case 'l':
  case 'L':
  case 'q':
  case 'Q':
  case '{':
  case '(':
    return true;
  default:
    return false;
  }
}

// A compiled call's result frame: the thrown exception at 0, then a box of
// a value-type result (vtable, synchronisation word, the value at 24), which
// the return marshaller reads as it reads one from the runtime's invoke.
enum : size_t { ResultBoxOffset = sizeof(void *), ResultValueOffset = 3 * sizeof(void *) };
static_assert(ResultValueOffset == kCompiledBoxOverhead, "the box frame's layout");

size_t result_frame_size(const Signature &sig)
{
  size_t value = std::max<size_t>(sig.managed_facts->return_value_size, sig.facts->return_length);
  return round_up<size_t>(ResultValueOffset + std::max<size_t>(value, 16), 16);
}

// The compiled call itself. `result_frame` is zeroed, at least
// ResultValueOffset + the result's size; with `stack_box` a value-type
// result is handed back as a box laid out in it, else boxed on the heap.
MonoObject *run_compiled(ShimThunk thunk, const ManagedFacts &managed, MonoObject *self, void **arguments,
                         uint8_t *result_frame, bool stack_box, MonoObject **exception)
{
  MonoException *escaped = nullptr; // the shim catches everything; kept for the thunk's contract
  MonoObject *result = thunk(self, arguments, result_frame, &escaped);
  MonoObject *thrown = *reinterpret_cast<MonoObject **>(result_frame);
  if (thrown == nullptr)
    thrown = reinterpret_cast<MonoObject *>(escaped);
  if (thrown != nullptr) {
    *exception = thrown;
    return nullptr;
  }
  if (!managed.return_is_value)
    return result;
  if (!stack_box || managed.return_vtable == nullptr)
    return mono_value_box(mono_domain_get(), managed.return_class, result_frame + ResultValueOffset);
  auto *box = reinterpret_cast<MonoVTable **>(result_frame + ResultBoxOffset);
  *box = managed.return_vtable;
  return reinterpret_cast<MonoObject *>(box);
}

// Runs the method through its shim; `result_frame` is zeroed, of
// result_frame_size bytes, and lives until the result is handed back.
MonoObject *call_method(Call &call, const Signature &sig, MonoObject *self, void **arguments, uint8_t *result_frame)
{
  // A debugger shows and steps the frames of the runtime's own invoke: no
  // shim of ours between the method and the native caller.
  if (sig.thunk == nullptr || call.debugging) {
    MonoObject *result = mono_runtime_invoke(sig.method, self, arguments, call.exception_ptr);
    return call.failed() ? nullptr : result;
  }
  bool stack_box = call.call_scoped_result && result_read_as_box_payload(sig.facts->return_type);
  return run_compiled(sig.thunk, *sig.managed_facts, self, arguments, result_frame, stack_box, &call.exception);
}

MonoObject *invoke(Call &call, const Signature &sig, MonoObject *this_object, void **arguments, uint8_t *result_frame)
{
  if (!call.is_ctor())
    return call_method(call, sig, this_object, arguments, result_frame);
  return construct(call, sig.method, arguments);
}

void hand_back_result(Call &call, const Signature &sig, MonoObject *result)
{
  bool retain = (sig.desc->flags & MethodDescriptionFlagsRetainReturnValue) != 0;
  MonoType *return_type = sig.managed_facts->return_type;
  if (call.is_ctor()) {
    // A constructor always hands back the native receiver.
    call.marshaller(call.context, "|", 8, call.self, return_type, retain, sig.method, sig.desc,
                    &call.exception_gchandle);
    return;
  }
  const char *type = sig.facts->return_type;
  if (type[0] == 'v')
    return;
  call.marshaller(call.context, type, sig.facts->return_length, result, return_type, retain, sig.method, sig.desc,
                  &call.exception_gchandle);
}

// The plan of a kept answer whose call is all words: an instance method
// with a managed receiver and a compiled entry, whose arguments (at most as
// many as the architecture passes in registers of their own) are each a
// plain integer value or an object for an NSObject subclass (not copied),
// and whose result is nothing, such a value or an NSObject subclass. Such a
// call reads its arguments from the architecture's words at once, calls
// the entry and hands the result back as a raw word: no iterator, no
// per-argument decision, no boxing, no marshalling by class.
struct WordPlan {
  static constexpr unsigned long kMostArguments = 6;
  enum class Result : uint8_t { None, Value, Object };

  bool (*fit)(int32_t kind, unsigned long count, const char *const *types); // the callers it serves
  unsigned long count;
  uint64_t masks[kMostArguments];       // each argument's own bytes
  MonoType *peer_types[kMostArguments]; // an object argument's parameter type; null: the word itself
  MonoClass *peer_classes[kMostArguments];
  Result result;
  uint64_t result_mask; // a value result's own bytes
  bool retain;          // an object result is handed back owned by the caller
};

// What a message needs that stays the same from one call to the next, kept
// per exact class and selector: the managed method and its description's
// flags, the signature's facts, the compiled entry, and for instance
// methods the class of the receiver's peer. It holds while the count of
// method changes is what it was before the answer was made (a class
// gaining or losing methods, a module loaded), the entry
// point's kind is the same and no managed debugger is attached; each call
// still checks that the receiver's peer is live, undisposed, paired with
// the receiver and of the kept class. Answers are not kept for what could
// differ between calls: a class's own -methodSignatureForSelector: or
// -respondsToSelector:, a signature the platform does not share, bind-as
// conversions (their reflection objects could move).
struct KeptAnswer {
  std::atomic<uint64_t> generation;
  int32_t kind;
  MonoMethod *method;
  const SignatureFacts *facts;
  const ManagedFacts *managed_facts;
  int32_t flags;
  void *peer_vtable; // of the receiver's peer; null: the method takes no managed receiver
  ShimThunk thunk;
  // Each argument's step (see plan_arguments); null where the native
  // message has more arguments than the managed method has parameters.
  std::unique_ptr<ArgumentStep[]> steps;
  std::unique_ptr<uint64_t[]> desc_storage; // a description with no bind-as entries, for the marshaller
  // The whole call as a fixed plan where it is that simple (see WordPlan);
  // null: the steps above.
  std::unique_ptr<const WordPlan> word_plan;

  MethodDescription *desc() const { return reinterpret_cast<MethodDescription *>(desc_storage.get()); }
  bool same_as(const KeptAnswer &other) const
  {
    return kind == other.kind && method == other.method && facts == other.facts &&
           managed_facts == other.managed_facts && flags == other.flags && peer_vtable == other.peer_vtable &&
           thunk == other.thunk;
  }
};

using AnswerKey = std::pair<Class, SEL>;
using AnswerMap = platform::ReadMostlyMap<AnswerKey, const KeptAnswer *>;

// (class, selector) -> answer. An answer is replaced when a refill finds a
// different one, and lives for the process (a reader may hold it); a refill
// that finds the same one only moves its count forward, so the number stays
// bounded by the classes and selectors sent.
AnswerMap &kept_answers()
{
  return platform::process_map<AnswerMap>();
}

// The thread's last answer, in front of the map.
struct AnswerMemo {
  Class cls = nullptr;
  SEL sel = nullptr;
  const KeptAnswer *answer = nullptr;
};
thread_local AnswerMemo answer_memo;

const KeptAnswer *find_answer(Class cls, SEL sel)
{
  AnswerMemo &memo = answer_memo;
  if (memo.cls == cls && memo.sel == sel && cls != nullptr)
    return memo.answer;
  const AnswerMap::Entry *entry = kept_answers().find(AnswerKey(cls, sel));
  if (entry == nullptr)
    return nullptr;
  memo = AnswerMemo{cls, sel, entry->value};
  return entry->value;
}

// Whether `peer` is the live, undisposed peer of `self` of the kept class
// (the object header's first word is the vtable, one per class).
bool is_kept_receiver(MonoObject *peer, id self, const KeptAnswer &answer)
{
  return peer != nullptr && *reinterpret_cast<void **>(peer) == answer.peer_vtable && is_live_peer_of(peer, self);
}

// The thread's latest receivers and the handles their words held: a hit
// spares the word's table read. A handle is only a hint: if the word has
// moved on, the handle names another object or none, which the check of
// the peer's pairing rejects, and the word is read again.
struct ReceiverMemo {
  static constexpr size_t kEntries = 8;
  struct Entry {
    id self = nil;
    uint32_t handle = 0;
    KeptTarget target; // the handle's
  };
  Entry entries[kEntries];
  static size_t index_of(id self) { return (reinterpret_cast<uintptr_t>(self) >> 4) % kEntries; }
};
thread_local ReceiverMemo receiver_memo;

// The receiver's peer by its GC-handle word, remembered in `entry`.
[[gnu::noinline]] MonoObject *receiver_by_word(id self, ReceiverMemo::Entry &entry)
{
  uint32_t handle = get_gchandle(self);
  if (handle == 0)
    return nullptr;
  MonoObject *peer = mono_gchandle_get_target(handle);
  if (!is_live_peer_of(peer, self))
    return nullptr;
  entry = ReceiverMemo::Entry{self, handle, KeptTarget{}};
  return peer;
}

// remembered_receiver, with the memo's hit inline.
inline MonoObject *receiver_of(id self)
{
  ReceiverMemo::Entry &entry = receiver_memo.entries[ReceiverMemo::index_of(self)];
  if (entry.self == self) {
    MonoObject *peer = target_of(entry.handle, entry.target);
    if (is_live_peer_of(peer, self))
      return peer;
  }
  return receiver_by_word(self, entry);
}

} // namespace

MonoObject *remembered_receiver(id self)
{
  return receiver_of(self);
}

namespace {

// The receiver's peer as the kept answer expects it, or null: the call then
// asks the managed lookup, which finds, makes or rejects the peer.
MonoObject *kept_receiver(const KeptAnswer &answer, id self)
{
  MonoObject *peer = receiver_of(self);
  return is_kept_receiver(peer, self, answer) ? peer : nullptr;
}

// Whether a kept answer holds for this call; then `this_object` is the
// receiver's peer where the method takes one.
bool answer_holds(const Call &call, const KeptAnswer *answer, MonoObject **this_object)
{
  if (answer == nullptr || answer->kind != call.kind ||
      answer->generation.load(std::memory_order_acquire) != platform_method_generation() || call.debugging)
    return false;
  if (answer->peer_vtable != nullptr) {
    *this_object = kept_receiver(*answer, call.self);
    if (*this_object == nullptr)
      return false;
  }
  return true;
}

// Fills the call's facts from a kept answer that holds.
void take_answer(const KeptAnswer *answer, Signature &sig)
{
  sig.facts = answer->facts;
  sig.facts_shared = true;
  sig.count = answer->facts->count;
  sig.method = answer->method;
  sig.managed_facts = answer->managed_facts;
  sig.managed = answer->managed_facts->signature;
  sig.desc = answer->desc();
  sig.semantic = answer->flags & MethodDescriptionFlagsArgumentSemanticMask;
  sig.receiver_shift = (answer->flags & MethodDescriptionFlagsHasReceiverParameter) != 0 ? 1 : 0;
  sig.thunk = answer->thunk;
  sig.steps = answer->steps.get();
}

// Whether the class answers -methodSignatureForSelector: and
// -respondsToSelector: as NSObject does.
bool answers_as_nsobject(Class cls)
{
  static Class root = [NSObject class];
  SEL signature = @selector(methodSignatureForSelector:), responds = @selector(respondsToSelector:);
  return class_getMethodImplementation(cls, signature) == class_getMethodImplementation(root, signature) &&
         class_getMethodImplementation(cls, responds) == class_getMethodImplementation(root, responds);
}

// The binding's ObjCRuntime.Runtime method `name`, looked up on first use.
// Not a function-local static: an entry runs with its thread running, and a
// thread waiting on a static's guard while the initializing one is stopped
// inside the runtime's lookup for a collection would hold that collection
// up for ever. Racing first lookups find the same method.
MonoMethod *runtime_method(std::atomic<MonoMethod *> &slot, const char *name, int parameters)
{
  MonoMethod *method = slot.load(std::memory_order_acquire);
  if (method != nullptr)
    return method;
  MonoClass *runtime = mono_class_from_name(platform_image, "ObjCRuntime", "Runtime");
  method = runtime == nullptr ? nullptr : mono_class_get_method_from_name(runtime, name, parameters);
  slot.store(method, std::memory_order_release);
  return method;
}

std::atomic<MonoMethod *> create_invoke_shim_method{nullptr};
std::atomic<MonoMethod *> is_method_lookup_kept_method{nullptr};

// The binding's shim for the method (Runtime.CreateInvokeShim), through its
// thunk; null where the binding has none for the method's shape.
ShimThunk build_thunk(MonoObject *reflected)
{
  MonoMethod *create = runtime_method(create_invoke_shim_method, "CreateInvokeShim", 1);
  if (create == nullptr || reflected == nullptr)
    return nullptr;
  void *arguments[] = {reflected};
  MonoObject *exception = nullptr;
  MonoObject *boxed = mono_runtime_invoke(create, nullptr, arguments, &exception);
  if (exception != nullptr || boxed == nullptr)
    return nullptr;
  auto *shim = *static_cast<MonoMethod **>(boxed_value_of(boxed));
  return shim == nullptr ? nullptr : reinterpret_cast<ShimThunk>(mono_method_get_unmanaged_thunk(shim));
}

ShimThunk thunk_of(const ManagedFacts &facts, MonoObject *reflected)
{
  if (facts.thunk_tried.load(std::memory_order_acquire))
    return facts.thunk.load(std::memory_order_acquire);
  ShimThunk thunk = build_thunk(reflected);
  ShimThunk expected = nullptr;
  if (thunk != nullptr && !facts.thunk.compare_exchange_strong(expected, thunk, std::memory_order_acq_rel))
    thunk = expected; // another thread's shim won
  facts.thunk_tried.store(true, std::memory_order_release);
  return thunk;
}

// Whether the binding keeps the method as its answer for the lookup's class
// and selector (Runtime.IsMethodLookupKept): an answer it found while the
// registrar gave a class methods is good for one call only, and a lookup of
// another making is never kept.
bool binding_keeps(const Call &call, Class lookup_class, MonoObject *reflected)
{
  MonoMethod *is_kept = runtime_method(is_method_lookup_kept_method, "IsMethodLookupKept", 4);
  if (is_kept == nullptr || reflected == nullptr)
    return false;
  Class cls = lookup_class;
  SEL sel = call.sel;
  int32_t lookup = call.is_static() ? 1 : call.is_ctor() ? 2 : 0;
  void *arguments[] = {&cls, &sel, &lookup, reflected};
  MonoObject *exception = nullptr;
  MonoObject *kept = mono_runtime_invoke(is_kept, nullptr, arguments, &exception);
  return exception == nullptr && kept != nullptr && *static_cast<bool *>(boxed_value_of(kept));
}

// Each argument's step, for an answer without bind-as conversions: an
// aggregate or a value of at most 8 bytes that needs no conversion is its
// bytes; an object for an NSObject subclass or for a string has a step of
// its own; the rest converts as on a first call. Null where a native
// argument has no managed parameter (each call then fails as the first).
std::unique_ptr<ArgumentStep[]> plan_arguments(const Signature &sig)
{
  size_t shift = static_cast<size_t>(sig.receiver_shift);
  if (sig.count + shift > sig.managed_facts->count)
    return nullptr;
  auto steps = std::make_unique<ArgumentStep[]>(sig.count + 1);
  for (unsigned long i = 0; i < sig.count; i++) {
    const char *type = sig.facts->types[i];
    ObjectKind kind = sig.managed_facts->kinds[i + shift];
    if (sig.facts->sizes[i] > 8 || is_plain_value(type))
      steps[i] = ArgumentStep::Bytes;
    else if (type[0] == '@' && kind == ObjectKind::NSObject)
      steps[i] = ArgumentStep::Peer;
    else if (type[0] == '@' && kind == ObjectKind::String)
      steps[i] = ArgumentStep::String;
    else
      steps[i] = ArgumentStep::Convert;
  }
  return steps;
}

// The bytes of a one-code integer scalar (numbers and booleans) of at most
// 8 bytes, else 0: what a word plan passes and hands back as a word.
size_t integer_word_size(const char *type)
{
  EncodingCode code = encoding_code(type[0]);
  return code.kind == EncodingKind::Scalar && !code.floating && code.size <= 8 ? code.size : 0;
}

uint64_t word_mask(size_t size)
{
  return size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1;
}

// The word plan of an answer being kept, where its call is that simple
// (see WordPlan) and the caller passes words; else null.
std::unique_ptr<const WordPlan> plan_words(const Call &call, const Signature &sig, const ArgumentStep *steps,
                                           bool takes_receiver)
{
  if (call.words == nullptr || steps == nullptr || !takes_receiver || sig.thunk == nullptr || sig.receiver_shift != 0 ||
      sig.semantic == MethodDescriptionFlagsArgumentSemanticCopy ||
      (call.kind != TrampolineKindNormal && call.kind != TrampolineKindLongret) ||
      sig.count > WordPlan::kMostArguments || !call.words->fit(call.kind, sig.count, sig.facts->types))
    return nullptr;
  auto plan = std::make_unique<WordPlan>();
  plan->fit = call.words->fit;
  plan->count = sig.count;
  for (unsigned long i = 0; i < sig.count; i++) {
    const char *type = sig.facts->types[i];
    plan->masks[i] = ~uint64_t(0);
    plan->peer_types[i] = nullptr;
    plan->peer_classes[i] = nullptr;
    if (steps[i] == ArgumentStep::Peer) {
      plan->peer_types[i] = sig.managed_facts->parameters[i];
      plan->peer_classes[i] = sig.managed_facts->classes[i];
    } else if (steps[i] == ArgumentStep::Bytes && integer_word_size(type) != 0) {
      plan->masks[i] = word_mask(integer_word_size(type));
    } else {
      return nullptr;
    }
  }
  const ManagedFacts &managed = *sig.managed_facts;
  const char *result = sig.facts->return_type;
  plan->retain = (sig.desc->flags & MethodDescriptionFlagsRetainReturnValue) != 0;
  if (result[0] == 'v') {
    plan->result = WordPlan::Result::None;
  } else if (result[0] == '@' && managed.return_class != nullptr && !managed.return_is_value &&
             !mono_type_is_byref(managed.return_type) && brevane_is_class_nsobject(managed.return_class)) {
    // Whatever object it returns is of an NSObject subclass.
    plan->result = WordPlan::Result::Object;
  } else if (integer_word_size(result) != 0 && managed.return_is_value && managed.return_value_size <= 8 &&
             sig.facts->return_length <= 8) {
    plan->result = WordPlan::Result::Value;
    plan->result_mask = word_mask(integer_word_size(result));
  } else {
    return nullptr;
  }
  return plan;
}

bool has_bindas(const MethodDescription *desc)
{
  for (int32_t i = 0; i < desc->bindas_count; i++)
    if (desc->bindas[i] != nullptr)
      return true;
  return false;
}

// After a full lookup: keeps the answer for the next calls where it holds
// (see KeptAnswer); `generation` was read before the lookup began.
void keep_answer(const Call &call, Class cls, Class lookup_class, Signature &sig, MonoObject *this_object,
                 uint64_t generation)
{
  if (!sig.facts_shared || has_bindas(sig.desc) || call.debugging || platform_method_generation() != generation)
    return;
  // Asking the binding is a managed call: the native reasons go first.
  if ((!call.is_static() && !answers_as_nsobject(cls)) || !binding_keeps(call, lookup_class, sig.desc->method))
    return;
  bool takes_receiver = !call.is_ctor() && !call.is_static() && this_object != nullptr;
  auto answer = std::make_unique<KeptAnswer>();
  answer->generation.store(generation, std::memory_order_relaxed);
  answer->kind = call.kind;
  answer->method = sig.method;
  answer->facts = sig.facts;
  answer->managed_facts = sig.managed_facts;
  answer->flags = sig.desc->flags;
  answer->peer_vtable = takes_receiver ? *reinterpret_cast<void **>(this_object) : nullptr;
  answer->thunk = sig.thunk;
  answer->steps = plan_arguments(sig);
  answer->word_plan = plan_words(call, sig, answer->steps.get(), takes_receiver);
  size_t words = sig.count + 4; // the header's two words and count + 2 entries
  answer->desc_storage = std::make_unique<uint64_t[]>(words);
  answer->desc()->flags = sig.desc->flags;
  answer->desc()->bindas_count = static_cast<int32_t>(sig.count + 2);

  AnswerKey key(cls, call.sel);
  if (const AnswerMap::Entry *entry = kept_answers().find(key); entry != nullptr && entry->value->same_as(*answer)) {
    const_cast<KeptAnswer *>(entry->value)->generation.store(generation, std::memory_order_release);
    return;
  }
  kept_answers().assign(key, answer.release()); // lives for the process, as the map
  answer_memo = AnswerMemo{};
}

// Zeroes `bytes` (a multiple of 16) at `block`, 16-byte aligned: a few
// words for most calls, where the C library's call costs more than the
// stores.
inline void zero_blocks(void *block, size_t bytes)
{
  auto *words = static_cast<uint64_t *>(block);
  for (size_t i = 0; i < bytes / 8; i += 2) {
    words[i] = 0;
    words[i + 1] = 0;
    asm volatile("" : : "r"(words) : "memory"); // stays a loop, not a call
  }
}

// The first pass over the arguments, deciding each one's conversion as it
// goes (a first call, a signature of the class's own making, bind-as
// conversions): stops at the first failure, recorded in `call`.
void read_arguments(Call &call, const Signature &sig, uint64_t *frame, void **arguments, bool *needs_write_back)
{
  const char *const *types = sig.facts->types;
  const size_t *sizes = sig.facts->sizes;
  size_t cursor = 0;
  for (unsigned long i = 0; i < sig.count; i++) {
    const char *type = types[i];
    size_t size = sizes[i];
    MonoType *managed_type = managed_parameter(call, sig, i + static_cast<size_t>(sig.receiver_shift));
    if (managed_type == nullptr)
      return;
    void **argument = &arguments[i + static_cast<size_t>(sig.receiver_shift)];
    if (size > 8) {
      call.iterator(IteratorIterate, call.context, type, size, &frame[cursor], &call.exception_gchandle);
      *argument = &frame[cursor];
      cursor += size / 8;
    } else if (is_plain_value(type) && sig.desc->bindas[i + 1] == nullptr) {
      // The bytes themselves are the argument: read straight into the slot.
      call.iterator(IteratorIterate, call.context, type, size, &frame[cursor], &call.exception_gchandle);
      *argument = &frame[cursor];
      cursor++;
    } else {
      uint64_t value = 0;
      call.iterator(IteratorIterate, call.context, type, size, &value, &call.exception_gchandle);
      if (call.failed())
        return;
      *argument = convert_argument(call, sig, i, type, value, managed_type, &frame[cursor], needs_write_back);
      cursor++;
    }
    if (call.failed())
      return;
  }
}

// The same pass by a kept answer's steps (it has no bind-as conversions,
// and every argument a managed parameter).
void read_planned_arguments(Call &call, const Signature &sig, uint64_t *frame, void **arguments, bool *needs_write_back)
{
  const char *const *types = sig.facts->types;
  const size_t *sizes = sig.facts->sizes;
  size_t shift = static_cast<size_t>(sig.receiver_shift);
  size_t cursor = 0;
  for (unsigned long i = 0; i < sig.count; i++) {
    ArgumentStep step = sig.steps[i];
    void **argument = &arguments[i + shift];
    if (step == ArgumentStep::Bytes) {
      call.iterator(IteratorIterate, call.context, types[i], sizes[i], &frame[cursor], &call.exception_gchandle);
      *argument = &frame[cursor];
      cursor += sizes[i] > 8 ? sizes[i] / 8 : 1;
      if (call.failed())
        return;
      continue;
    }
    uint64_t value = 0;
    call.iterator(IteratorIterate, call.context, types[i], sizes[i], &value, &call.exception_gchandle);
    if (call.failed())
      return;
    id object = reinterpret_cast<id>(value);
    MonoType *managed_type = sig.managed_facts->parameters[i + shift];
    switch (step) {
    case ArgumentStep::Peer:
      *argument = object == nil
                      ? nullptr
                      : object_peer(call, sig, i, object, managed_type, sig.managed_facts->classes[i + shift]);
      break;
    case ArgumentStep::String:
      *argument = managed_string_of(object);
      break;
    default:
      *argument = convert_argument(call, sig, i, types[i], value, managed_type, &frame[cursor], needs_write_back);
      break;
    }
    cursor++;
    if (call.failed())
      return;
  }
}

// An object argument of a word plan: its peer, as object_peer finds it.
// The parameter-check hook it calls does nothing, and is left out here.
MonoObject *word_peer(Call &call, MonoMethod *method, unsigned long i, id object, MonoType *type, MonoClass *klass)
{
  // The thread's memo first, inline (peer_argument asks it too).
  if (MonoObject *known = remembered_peer(object, klass))
    return known;
  int32_t created = 0;
  MonoObject *peer = peer_argument(object, type, klass, &created, &call.exception_gchandle);
  if (call.exception_gchandle != 0)
    return nullptr;
  if (__builtin_expect(created != 0, 0) && peer != nullptr &&
      !keep_if_transient(call, method, static_cast<int>(i), peer))
    return nullptr;
  return peer;
}

// A call by its kept answer's word plan, with the receiver's peer the
// answer expects; returns at the first failure, recorded in `call`.
void run_words(Call &call, const KeptAnswer &answer, const WordPlan &plan, MonoObject *self)
{
  const uint64_t *words = call.words->words;
  uint64_t values[WordPlan::kMostArguments];
  void *arguments[WordPlan::kMostArguments];
  for (unsigned long i = 0; i < plan.count; i++) {
    uint64_t word = words[i] & plan.masks[i];
    if (plan.peer_types[i] == nullptr) {
      values[i] = word;
      arguments[i] = &values[i];
      continue;
    }
    auto object = reinterpret_cast<id>(word);
    arguments[i] =
        object == nil ? nullptr : word_peer(call, answer.method, i, object, plan.peer_types[i], plan.peer_classes[i]);
    if (call.failed())
      return;
  }
  // What the shim stores: the exception at 0, a value result at
  // ResultValueOffset (its bytes only: the rest stays zero).
  alignas(16) uint8_t result_frame[ResultValueOffset + 24] = {};
  MonoException *escaped = nullptr; // the shim catches everything; kept for the thunk's contract
  MonoObject *result = answer.thunk(self, arguments, result_frame, &escaped);
  MonoObject *thrown = *reinterpret_cast<MonoObject **>(result_frame);
  if (thrown == nullptr)
    thrown = reinterpret_cast<MonoObject *>(escaped);
  if (thrown != nullptr) {
    call.exception = thrown;
    return;
  }
  uint64_t word;
  switch (plan.result) {
  case WordPlan::Result::None:
    return;
  case WordPlan::Result::Object:
    word = reinterpret_cast<uint64_t>(nsobject_result(result, plan.retain));
    break;
  case WordPlan::Result::Value:
    memcpy(&word, result_frame + ResultValueOffset, sizeof word);
    word &= plan.result_mask;
    break;
  }
  call.marshaller(call.context, "|", 8, reinterpret_cast<void *>(word), answer.managed_facts->return_type, plan.retain,
                  answer.method, answer.desc(), &call.exception_gchandle);
}

// A call by a kept answer's steps (`kept`: it holds, with the receiver's
// peer in `this_object`), or by a full lookup, which keeps the answer.
[[gnu::noinline]] void run_steps(Call &call, Class cls, const KeptAnswer *answer, bool kept, MonoObject *this_object)
{
  Signature sig = {};
  RefusalNamer refusal_namer{call, sig};
  if (kept) {
    take_answer(answer, sig);
  } else {
    this_object = nullptr;
    uint64_t generation = platform_method_generation();
    sig.native = native_signature(call);
    sig.facts = facts_of_shared(sig.native);
    sig.facts_shared = sig.facts != nullptr;
    if (sig.facts == nullptr) {
      // A signature of the class's own making: read for this call alone.
      unsigned long own_count = [sig.native numberOfArguments] - 2;
      auto *own = static_cast<SignatureFacts *>(alloca(sizeof(SignatureFacts)));
      auto *own_types = static_cast<const char **>(alloca(own_count * sizeof(const char *) + 1));
      auto *own_sizes = static_cast<size_t *>(alloca(own_count * sizeof(size_t) + 1));
      read_facts(sig.native, *own, own_types, own_sizes);
      sig.facts = own;
    }
    sig.count = sig.facts->count;
    // On this thread's stack: nothing to free, and the collector sees the
    // reflection objects the lookup stores in it.
    size_t desc_size = 8 * (sig.count + 2) + 16;
    auto *desc = static_cast<MethodDescription *>(alloca(desc_size));
    memset(desc, 0, desc_size);
    desc->bindas_count = static_cast<int32_t>(sig.count + 2);
    if (!lookup(call, sig, &this_object, desc))
      return;
    keep_answer(call, cls, class_of(call.self), sig, this_object, generation);
  }

  size_t parameters = sig.count + static_cast<size_t>(sig.receiver_shift);
  long declared = sig.facts->frame_length - (sig.receiver_shift != 0 ? 8 : 16);
  size_t frame_size =
      round_up<size_t>(call_frame_size(declared > 0 ? static_cast<size_t>(declared) : 0, sig.facts->slot_sum), 16);
  size_t pointers_size = round_up<size_t>(parameters * sizeof(void *), 16);
  size_t result_size = result_frame_size(sig);
  // Scanned by the collector as part of this thread's stack, which keeps the
  // managed objects in them alive and in place.
  // One block, zeroed at once: the frame, the argument pointers, the result.
  auto *frame = static_cast<uint64_t *>(alloca(frame_size + pointers_size + result_size));
  // Every argument pointer is written before the call; the frame's slots and
  // the result are zeroed (a value narrower than its slot or than the native
  // result reads as zero-extended).
  zero_blocks(frame, frame_size);
  zero_blocks(reinterpret_cast<uint8_t *>(frame) + frame_size + pointers_size, result_size);
  auto **arguments = reinterpret_cast<void **>(frame + frame_size / sizeof(uint64_t));
  auto *result_frame = reinterpret_cast<uint8_t *>(frame) + frame_size + pointers_size;

  if (sig.receiver_shift != 0) {
    MonoType *receiver_type = managed_parameter(call, sig, 0);
    if (receiver_type == nullptr)
      return;
    arguments[0] = brevane_get_nsobject_with_type_for_ptr(call.self, false, receiver_type, &call.exception_gchandle);
    if (call.failed())
      return;
  }

  call.iterator(IteratorStart, call.context, nullptr, 0, nullptr, &call.exception_gchandle);
  if (call.failed())
    return;
  bool needs_write_back = false;
  if (sig.steps != nullptr)
    read_planned_arguments(call, sig, frame, arguments, &needs_write_back);
  else
    read_arguments(call, sig, frame, arguments, &needs_write_back);
  if (call.failed())
    return;
  call.iterator(IteratorEnd, call.context, nullptr, 0, nullptr, &call.exception_gchandle);
  if (call.failed())
    return;

  MonoObject *result = invoke(call, sig, this_object, arguments, result_frame);
  if (call.failed())
    return;
  if (needs_write_back) {
    write_back(call, sig, frame);
    if (call.failed())
      return;
  }
  hand_back_result(call, sig, result);
}

// Steps after the attach up to the result; returns at the first failure,
// with the failure recorded in `call`. The word plan's calls have a frame
// of their own, without the larger one of the other calls.
void run(Call &call)
{
  MonoObject *this_object = nullptr;
  Class cls = object_getClass(call.self);
  const KeptAnswer *answer = find_answer(cls, call.sel);
  bool kept = answer_holds(call, answer, &this_object);
  if (kept && answer->word_plan != nullptr && call.words != nullptr && call.words->fit == answer->word_plan->fit)
    run_words(call, *answer, *answer->word_plan, this_object);
  else
    run_steps(call, cls, answer, kept, this_object);
}

} // namespace

namespace {

void invoke_trampoline(Call &call)
{
  if (call.is_ctor()) {
    bool has_peer = brevane_has_nsobject(call.self, &call.exception_gchandle);
    if (call.exception_gchandle != 0) {
      brevane_process_managed_exception_gchandle(call.exception_gchandle);
      return;
    }
    if (has_peer) {
      // The managed constructor is running and chained to the native
      // initializer: only the native side of the initializer is left to do.
      id result = brevane_invoke_objc_method_implementation(call.self, call.sel,
                                                            reinterpret_cast<IMP>(&brevane_ctor_trampoline));
      call.marshaller(call.context, "|", 8, result, nullptr, false, nullptr, nullptr, &call.exception_gchandle);
      brevane_process_managed_exception_gchandle(call.exception_gchandle);
      return;
    }
  }

  call.thread.attach();
  call.debugging = mono_is_debugger_attached();
  run(call);
  finish_call(call);
}

} // namespace

namespace {

MonoObject *invoke_thunk(ShimThunk thunk, const ManagedFacts &managed, MonoMethod *method, MonoObject *self,
                         void **arguments, MonoObject **exception, void *box_frame, size_t box_frame_size)
{
  if (thunk == nullptr || mono_is_debugger_attached())
    return mono_runtime_invoke(method, self, arguments, exception);
  size_t needed = ResultValueOffset + std::max<size_t>(managed.return_value_size, 16);
  bool stack_box = box_frame != nullptr && box_frame_size >= needed;
  // Most results fit a small frame, zeroed inline.
  alignas(16) uint8_t small[ResultValueOffset + 24] = {};
  uint8_t *frame = small;
  if (stack_box || needed > sizeof small) {
    frame = static_cast<uint8_t *>(stack_box ? box_frame : alloca(needed));
    memset(frame, 0, needed);
  }
  return run_compiled(thunk, managed, self, arguments, frame, stack_box, exception);
}

// The image of the registrar's shims if it is this build's (the module id
// the generated code names), else null.
MonoImage *open_prebuilt_image(const PrebuiltShims &shims)
{
  char path[1024];
  MonoImageOpenStatus status = MONO_IMAGE_OK;
  MonoAssembly *assembly = nullptr;
  if (brevane_locate_assembly_resource(shims.file, nullptr, shims.file, path, sizeof(path)))
    assembly = mono_assembly_open(path, &status);
  MonoImage *image = assembly == nullptr ? nullptr : mono_assembly_get_image(assembly);
  const char *mvid = image == nullptr ? nullptr : mono_image_get_guid(image);
  if (mvid != nullptr && strcasecmp(mvid, shims.mvid) == 0)
    return image;
  BREVANE_LOG_VERBOSE("Brevane.iOS: %s %s: the generated classes' methods get their shims at run time", shims.file,
                      image == nullptr ? "is not in the app" : "is not the one the launcher was built with");
  return nullptr;
}

// Opening the image and resolving each shim happen once, under this lock.
// Mono hands a thread the assembly another thread is still opening before
// its ahead-of-time code is loaded; a shim called through it then faults in
// the runtime's lazy set-up of that code. Waiters wait GC-safe, so a holder
// stopped for a collection under cooperative suspension holds nothing up;
// recursive, should the runtime's set-up send a message into a generated
// class on the holder's own thread.
pthread_mutex_t prebuilt_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The image, opened on first use; null where the app has none (a bundle
// without it, a test host) or it is another build's. Called with the lock
// held.
MonoImage *prebuilt_image(PrebuiltShims &shims)
{
  if (shims.state == 0) {
    shims.image = open_prebuilt_image(shims);
    shims.state = shims.image != nullptr ? 1 : 2;
  }
  return shims.state == 1 ? shims.image : nullptr;
}

std::atomic<int32_t> prebuilt_resolved{0};
void *const kNoPrebuiltShim = reinterpret_cast<void *>(uintptr_t{1});

// The shim's thunk; null where there is none. Called with the lock held.
// The shim is compiled and its code looked up here, so that its first call
// finds the runtime's lazy set-up of the image's code and of its table of
// code ranges done: made by several threads at once, either faults.
ShimThunk thunk_of_prebuilt(const PrebuiltShim &shim)
{
  MonoImage *image = shim.token == 0 ? nullptr : prebuilt_image(*shim.shims);
  MonoMethod *method = image == nullptr ? nullptr : mono_get_method(image, shim.token, nullptr);
  void *code = method == nullptr ? nullptr : mono_compile_method(method);
  if (code == nullptr)
    return nullptr;
  mono_jit_info_table_find(mono_domain_get(), code);
  return reinterpret_cast<ShimThunk>(mono_method_get_unmanaged_thunk(method));
}

// A method's first call; threads racing on it wait for one resolution.
ShimThunk resolve_prebuilt(PrebuiltShim &shim)
{
  brevane_gc_safe_lock(&prebuilt_lock);
  void *stored = __atomic_load_n(&shim.thunk, __ATOMIC_ACQUIRE);
  if (stored == nullptr) {
    ShimThunk thunk = thunk_of_prebuilt(shim);
    stored = thunk != nullptr ? reinterpret_cast<void *>(thunk) : kNoPrebuiltShim;
    __atomic_store_n(&shim.thunk, stored, __ATOMIC_RELEASE);
    prebuilt_resolved.fetch_add(thunk != nullptr ? 1 : 0, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&prebuilt_lock);
  return stored == kNoPrebuiltShim ? nullptr : reinterpret_cast<ShimThunk>(stored);
}

} // namespace

MonoObject *invoke_compiled(MonoMethod *method, MonoObject *self, void **arguments, MonoObject **exception,
                            void *box_frame, size_t box_frame_size)
{
  const ManagedFacts &managed = *managed_facts_of(method);
  ShimThunk thunk = managed.thunk.load(std::memory_order_acquire);
  if (thunk == nullptr && !managed.thunk_tried.load(std::memory_order_acquire))
    thunk =
        thunk_of(managed, reinterpret_cast<MonoObject *>(mono_method_get_object(mono_domain_get(), method, nullptr)));
  return invoke_thunk(thunk, managed, method, self, arguments, exception, box_frame, box_frame_size);
}

MonoObject *invoke_prebuilt(PrebuiltShim *shim, MonoMethod *method, MonoObject *self, void **arguments,
                            MonoObject **exception, void *box_frame, size_t box_frame_size)
{
  void *known = __atomic_load_n(&shim->thunk, __ATOMIC_ACQUIRE);
  ShimThunk thunk = known == nullptr           ? resolve_prebuilt(*shim)
                    : known == kNoPrebuiltShim ? nullptr
                                               : reinterpret_cast<ShimThunk>(known);
  if (thunk == nullptr)
    return invoke_compiled(method, self, arguments, exception, box_frame, box_frame_size);
  return invoke_thunk(thunk, *managed_facts_of(method), method, self, arguments, exception, box_frame, box_frame_size);
}

BREVANE_API int32_t brevane_prebuilt_shims_resolved(void)
{
  return prebuilt_resolved.load(std::memory_order_relaxed);
}

BREVANE_API void brevane_invoke_trampoline(int32_t kind, id self, SEL sel, iterator_func iterator,
                                           marshal_return_value_func marshaller, void *context)
{
  Call call{kind, self, sel, iterator, marshaller, context};
  invoke_trampoline(call);
}

void brevane_invoke_trampoline_call_scoped(int32_t kind, id self, SEL sel, iterator_func iterator,
                                           marshal_return_value_func marshaller, void *context,
                                           const ArgumentWords *words)
{
  Call call{kind, self, sel, iterator, marshaller, context};
  call.call_scoped_result = true;
  call.words = words;
  invoke_trampoline(call);
}
