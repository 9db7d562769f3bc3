// Native blocks passed to managed methods become delegates: the managed side
// makes a creator per method parameter (cached here) and a delegate per
// block, and the host keeps a copy of the block alive as long as that
// delegate lives. Managed delegates returned to native code become blocks
// that the managed side builds around the host's descriptor.
#include <stdlib.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/object.h>
#include <mono/metadata/reflection.h>

#include <mutex>

#include "blocks.h"
#include "delegates.h"
#include "gc-safe-lock.h"

extern "C" {
// Mono's GC-aware hash table and its root registration, exported but left
// out of the public headers.
typedef struct _MonoGHashTable MonoGHashTable;
typedef unsigned int (*MonoHashFunc)(const void *key);
typedef int (*MonoEqualFunc)(const void *a, const void *b);
enum { MONO_HASH_VALUE_GC = 2 };
enum { MONO_ROOT_SOURCE_EXTERNAL = 0 };
MonoGHashTable *mono_g_hash_table_new_type(MonoHashFunc hash, MonoEqualFunc equal, int type, int source, void *key,
                                           const char *description);
void *mono_g_hash_table_lookup(MonoGHashTable *table, const void *key);
void mono_g_hash_table_insert(MonoGHashTable *table, void *key, void *value);
}

namespace {

struct MethodAndPar {
  MonoMethod *method;
  int32_t par;
};
static_assert(sizeof(MethodAndPar) == 16, "key record");

unsigned int method_and_par_hash(const void *key)
{
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(static_cast<const MethodAndPar *>(key)->method));
}

int method_and_par_compare(const void *a, const void *b)
{
  auto *x = static_cast<const MethodAndPar *>(a);
  auto *y = static_cast<const MethodAndPar *>(b);
  return x->method == y->method && x->par == y->par;
}

std::mutex wrapper_hash_lock;
MonoGHashTable *brevane_wrapper_hash;    // under wrapper_hash_lock
MonoReferenceQueue *block_wrapper_queue; // under wrapper_hash_lock

void release_block_copy(void *block)
{
  brevane_block_release(block);
}

MonoObject *get_method_block_wrapper_creator(MonoMethod *method, int32_t par, GCHandle *exception)
{
  MethodAndPar key = {method, par};
  MonoObject *creator;
  {
    GCSafeLockGuard guard(wrapper_hash_lock);
    if (brevane_wrapper_hash == nullptr)
      brevane_wrapper_hash =
          mono_g_hash_table_new_type(method_and_par_hash, method_and_par_compare, MONO_HASH_VALUE_GC,
                                     MONO_ROOT_SOURCE_EXTERNAL, &brevane_wrapper_hash, "Block wrapper creators");
    creator = static_cast<MonoObject *>(mono_g_hash_table_lookup(brevane_wrapper_hash, &key));
  }
  if (creator != nullptr)
    return creator;

  MonoReflectionMethod *reflection = mono_method_get_object(mono_domain_get(), method, nullptr);
  creator = delegates.get_block_wrapper_creator(reinterpret_cast<MonoObject *>(reflection), par, exception);
  if (*exception != 0)
    return nullptr;
  // Never freed: the table keeps its keys for the life of the process.
  auto *record = static_cast<MethodAndPar *>(calloc(1, sizeof(MethodAndPar)));
  *record = key;
  GCSafeLockGuard guard(wrapper_hash_lock);
  mono_g_hash_table_insert(brevane_wrapper_hash, record, creator);
  return creator;
}

} // namespace

BREVANE_API MonoObject *brevane_get_delegate_for_block_parameter(MonoMethod *method, uint32_t token, uint32_t parameter,
                                                                 void *block, GCHandle *exception)
{
  if (block == nullptr)
    return nullptr;
  MonoObject *creator = token != 0xFFFFFFFF
                            ? delegates.get_method_from_token(token, exception)
                            : get_method_block_wrapper_creator(method, static_cast<int32_t>(parameter), exception);
  if (*exception != 0)
    return nullptr;

  void *copy = brevane_block_copy(block);
  MonoObject *delegate = delegates.create_block_proxy(creator, copy, exception);
  if (*exception != 0 || delegate == nullptr) {
    brevane_block_release(copy);
    return nullptr;
  }

  GCSafeLockGuard guard(wrapper_hash_lock);
  if (block_wrapper_queue == nullptr)
    block_wrapper_queue = mono_gc_reference_queue_new(release_block_copy);
  mono_gc_reference_queue_add(block_wrapper_queue, delegate, copy);
  return delegate;
}

BREVANE_API void *brevane_get_block_for_delegate(MonoMethod *method, MonoObject *delegate, void *extra,
                                                 GCHandle *exception)
{
  MonoReflectionMethod *reflection = mono_method_get_object(mono_domain_get(), method, nullptr);
  return delegates.create_delegate_proxy(reinterpret_cast<MonoObject *>(reflection), delegate, extra, exception);
}
