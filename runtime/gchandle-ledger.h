// The GC handles the host owns itself: the peer handle in each GC-handle
// word and the strong handle kept on a peer while its dealloc notification
// waits for the framework-peer lock. Each has one owner, which frees it once;
// these are the only functions that make and free them.
//
// In builds with BREVANE_GCHANDLE_LEDGER (every build but a release build),
// a ledger records each such handle while it lives: made here, or handed to
// the host in a word through brevane_set_gchandle. Freeing a handle the
// ledger does not hold (freed already, or never the host's) stops the process
// at that free with "GC handle 0x%x freed twice (in %s)." Without the
// ledger these are Mono's calls and nothing more.
//
// Locks: ledger_lock (test builds only) guards the ledger; it is a leaf, held
// across Mono's free so that a slot freed here is not handed out again before
// the ledger has let go of it, and waited for GC-safe (gc-safe-lock.h).
#ifndef BREVANE_GCHANDLE_LEDGER_H
#define BREVANE_GCHANDLE_LEDGER_H

#include <stddef.h>
#include <stdint.h>

#include <mono/metadata/object.h>

uint32_t owned_gchandle_new(MonoObject *target);
// Weak, tracking resurrection.
uint32_t owned_gchandle_new_weakref(MonoObject *target);
// `handle` (not 0), made elsewhere, is the host's from now on.
void owned_gchandle_adopt(uint32_t handle);
// `where` names the freeing function in the report of a second free.
void owned_gchandle_free(uint32_t handle, const char *where);
// Handles the ledger holds; 0 without the ledger. For tests.
size_t owned_gchandle_count(void);

#endif
