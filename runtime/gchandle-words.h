// The GC-handle words of objects of run-time-registered classes, by object
// pointer: what their get and set trampolines read and write.
//
// Reads take no lock and write nothing shared, so any number of threads
// read at once; every message to such an object reads its word. Writes
// (a handle made, switched or cleared) take the lock of one of several
// shards, chosen by the object's address, so writers to different objects
// rarely meet. A read that overlaps a write to its shard tries again.
//
// A missing object reads as 0; storing 0 removes the object. Keys are not
// retained. Tables are never freed while the process runs (a reader may
// still be in one); a shard's table only grows.
#ifndef BREVANE_GCHANDLE_WORDS_H
#define BREVANE_GCHANDLE_WORDS_H

#include <stddef.h>
#include <stdint.h>

uint32_t gchandle_words_get(const void *object);
void gchandle_words_set(const void *object, uint32_t word);
// Objects with a non-zero word, for tests.
size_t gchandle_words_count(void);

#endif
