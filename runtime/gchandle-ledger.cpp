/*
 * Keeps one set of live handle values, under one lock, beside Mono's own handle table: making or
 * adopting a handle enters it, freeing takes it out. Without BREVANE_GCHANDLE_LEDGER the same
 * functions keep no state.
 */
#include "gchandle-ledger.h"

#include <mono/metadata/object.h>

#include "brevane.h"
#include "gc-safe-lock.h"

#ifdef BREVANE_GCHANDLE_LEDGER
#include <mutex>
#include <unordered_set>

namespace {

std::mutex ledger_lock;

// Never destroyed: threads may still free handles while the process exits.
std::unordered_set<uint32_t> &ledger()
{
  static auto *handles = new std::unordered_set<uint32_t>();
  return *handles;
}

// Returns its argument so that a creator can wrap the Mono call, which runs before the lock is
// taken. Entering a value already held changes nothing, so it still allows one free.
uint32_t enter(uint32_t handle)
{
  GCSafeLockGuard guard(ledger_lock);
  ledger().insert(handle);
  return handle;
}

} // namespace

uint32_t owned_gchandle_new(MonoObject *target)
{
  return enter(mono_gchandle_new(target, false));
}

uint32_t owned_gchandle_new_weakref(MonoObject *target)
{
  return enter(mono_gchandle_new_weakref(target, true));
}

void owned_gchandle_adopt(uint32_t handle)
{
  enter(handle);
}

void owned_gchandle_free(uint32_t handle, const char *where)
{
  GCSafeLockGuard guard(ledger_lock);
  // erase gives 1 for a held handle and 0 on a repeat, before Mono sees it.
  if (ledger().erase(handle) == 0)
    brevane_assertion_message("GC handle 0x%x freed twice (in %s).", handle, where);
  mono_gchandle_free(handle);
}

size_t owned_gchandle_count(void)
{
  GCSafeLockGuard guard(ledger_lock);
  return ledger().size();
}

#else

uint32_t owned_gchandle_new(MonoObject *target)
{
  return mono_gchandle_new(target, false);
}

uint32_t owned_gchandle_new_weakref(MonoObject *target)
{
  return mono_gchandle_new_weakref(target, true);
}

void owned_gchandle_adopt(uint32_t handle) {}

void owned_gchandle_free(uint32_t handle, const char *where)
{
  mono_gchandle_free(handle);
}

size_t owned_gchandle_count(void)
{
  return 0;
}

#endif
