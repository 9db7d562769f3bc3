// A hash map for answers that are computed once and read on every call:
// lookups take no lock and write nothing shared, so they scale with threads;
// inserts and replacements take a mutex.
//
// Rules:
// - Entries are never removed, only replaced. A replaced entry, and a table
//   outgrown by a larger one, stay allocated for the life of the map, since a
//   lookup on another thread may still be reading them. Keep it for answers
//   whose number is bounded (per class and selector, per type encoding).
// - `find` returns a pointer to an immutable entry; it stays valid for the
//   life of the map.
// - Key and Value must be copyable; Hash and Equal must be pure. Pointer keys
//   and pairs of pointers hash and compare by address unless told otherwise;
//   a C string key must say how it hashes and compares.
#ifndef BREVANE_PLATFORM_READ_MOSTLY_MAP_H
#define BREVANE_PLATFORM_READ_MOSTLY_MAP_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stddef.h>
#include <stdint.h>
#include <utility>
#include <vector>

namespace platform {

template <typename Key> struct KeyHash;
template <typename Key> struct KeyEqual : std::equal_to<Key> {
};
// Not by address: a string key names its own hash and equality.
template <> struct KeyEqual<const char *>;

template <typename Key, typename Value, typename Hash = KeyHash<Key>, typename Equal = KeyEqual<Key>>
class ReadMostlyMap {
public:
  struct Entry {
    Key key;
    Value value;
    size_t hash;
  };

  ReadMostlyMap() { install(std::make_unique<Table>(kInitialCapacity)); }
  ReadMostlyMap(const ReadMostlyMap &) = delete;
  ReadMostlyMap &operator=(const ReadMostlyMap &) = delete;

  const Entry *find(const Key &key) const
  {
    size_t hash = Hash()(key);
    const Table *table = current_.load(std::memory_order_acquire);
    for (size_t i = hash & table->mask;; i = (i + 1) & table->mask) {
      const Entry *entry = table->slots[i].load(std::memory_order_acquire);
      if (entry == nullptr)
        return nullptr;
      if (entry->hash == hash && Equal()(entry->key, key))
        return entry;
    }
  }

  // Stores `value` for `key`, replacing what was there; returns the entry.
  const Entry *assign(const Key &key, const Value &value) { return store(key, value, true); }

  // Stores `value` unless `key` has an entry already; returns the entry that
  // stays, so that racing first computations agree on one answer.
  const Entry *insert(const Key &key, const Value &value) { return store(key, value, false); }

  size_t size() const
  {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
  }

private:
  static constexpr size_t kInitialCapacity = 64;

  struct Table {
    explicit Table(size_t capacity) : mask(capacity - 1), slots(new std::atomic<const Entry *>[capacity])
    {
      for (size_t i = 0; i < capacity; i++)
        slots[i].store(nullptr, std::memory_order_relaxed);
    }
    size_t mask;
    std::unique_ptr<std::atomic<const Entry *>[]> slots;
  };

  const Entry *store(const Key &key, const Value &value, bool replace)
  {
    size_t hash = Hash()(key);
    std::lock_guard<std::mutex> guard(lock_);
    Table *table = tables_.back().get();
    size_t i = hash & table->mask;
    for (;; i = (i + 1) & table->mask) {
      const Entry *entry = table->slots[i].load(std::memory_order_relaxed);
      if (entry == nullptr)
        break;
      if (entry->hash == hash && Equal()(entry->key, key)) {
        if (!replace)
          return entry;
        const Entry *fresh = keep(Entry{key, value, hash});
        table->slots[i].store(fresh, std::memory_order_release);
        return fresh;
      }
    }
    // At most half full, so probes stay short and always end at a null slot.
    if ((count_ + 1) * 2 > table->mask + 1) {
      grow();
      table = tables_.back().get();
      for (i = hash & table->mask; table->slots[i].load(std::memory_order_relaxed) != nullptr;
           i = (i + 1) & table->mask) {
      }
    }
    const Entry *fresh = keep(Entry{key, value, hash});
    table->slots[i].store(fresh, std::memory_order_release);
    count_++;
    return fresh;
  }

  const Entry *keep(Entry entry)
  {
    entries_.push_back(std::make_unique<Entry>(std::move(entry)));
    return entries_.back().get();
  }

  void grow()
  {
    const Table *old = tables_.back().get();
    auto bigger = std::make_unique<Table>((old->mask + 1) * 2);
    for (size_t j = 0; j <= old->mask; j++) {
      const Entry *entry = old->slots[j].load(std::memory_order_relaxed);
      if (entry == nullptr)
        continue;
      size_t i = entry->hash & bigger->mask;
      while (bigger->slots[i].load(std::memory_order_relaxed) != nullptr)
        i = (i + 1) & bigger->mask;
      bigger->slots[i].store(entry, std::memory_order_relaxed);
    }
    install(std::move(bigger));
  }

  void install(std::unique_ptr<Table> table)
  {
    current_.store(table.get(), std::memory_order_release);
    tables_.push_back(std::move(table));
  }

  mutable std::mutex lock_;
  std::atomic<const Table *> current_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;  // every table made; the last is current
  std::vector<std::unique_ptr<Entry>> entries_; // every entry made, replaced ones included
  size_t count_ = 0;
};

// Hashes for the keys the caches use. Pointers are aligned, so their low
// bits say little; the mix spreads every input bit over the low bits that
// pick the slot.
inline size_t mix_bits(uint64_t h)
{
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  return static_cast<size_t>(h ^ (h >> 31));
}

// Class and selector pairs are hashed on every message send: two
// independent multiplies (their upper halves depend on every input bit) and
// a fold of the upper half onto the lower are as good for slot picking as
// the full mix, at a third of its latency.
struct PointerPairHash {
  template <typename A, typename B> size_t operator()(const std::pair<A, B> &key) const
  {
    auto a = reinterpret_cast<uintptr_t>(key.first), b = reinterpret_cast<uintptr_t>(key.second);
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full);
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

struct PointerHash {
  template <typename T> size_t operator()(T *key) const { return mix_bits(reinterpret_cast<uintptr_t>(key)); }
};

template <typename T> struct KeyHash<T *> : PointerHash {
};
template <> struct KeyHash<const char *>; // see KeyEqual<const char *>
template <typename A, typename B> struct KeyHash<std::pair<A, B>> : PointerPairHash {
};

// The one map of its type (or of its Tag, for maps of one type) that lives
// for the process: never destroyed, since a thread may still read it while
// the process exits.
template <typename Map, typename Tag = Map> Map &process_map()
{
  static auto *map = new Map();
  return *map;
}

} // namespace platform

#endif
