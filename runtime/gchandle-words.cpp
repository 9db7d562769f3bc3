#include "gchandle-words.h"

#include <sched.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/read-mostly-map.h"

namespace {

constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kRemoved = 1; // no object lives at address 1
constexpr unsigned kShardBits = 6;
constexpr size_t kInitialCapacity = 64;

struct Slot {
  std::atomic<uintptr_t> key{kEmpty};
  std::atomic<uint32_t> word{0};
};

struct Table {
  explicit Table(size_t capacity) : mask(capacity - 1), slots(new Slot[capacity]) {}
  size_t mask;
  std::unique_ptr<Slot[]> slots;
};

// Readers check `sequence` before and after their probe: odd means a writer
// is at work, a change means one was; either way they read again. Writers
// hold `lock`, so they meet only writers of the same shard.
struct alignas(64) Shard {
  std::atomic<uint32_t> sequence{0};
  std::atomic<Table *> table{nullptr};
  std::mutex lock;
  std::vector<std::unique_ptr<Table>> tables; // every table this shard had; the last is current
  size_t live = 0;                            // keys with a word
  size_t used = 0;                            // slots not empty: live keys and removed ones
};

constexpr size_t kShards = size_t(1) << kShardBits;

// Never destroyed: threads may still send messages while the process exits.
Shard *all_shards()
{
  static Shard *shards = new Shard[kShards];
  return shards;
}

size_t hash_of(const void *object)
{
  return platform::PointerHash()(object);
}

Shard &shard_of(size_t hash)
{
  return all_shards()[hash >> (sizeof(size_t) * 8 - kShardBits)];
}

// Seqlock reads: relaxed loads between two reads of the sequence, with an
// acquire fence before the second, are what the writer's release orders.
uint32_t read_word(const Shard &shard, size_t hash, uintptr_t key)
{
  for (unsigned spins = 0;; spins++) {
    uint32_t before = shard.sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      // A writer holds the shard for a few stores; if it was descheduled
      // meanwhile, let it run.
      if (spins % 64 == 63)
        sched_yield();
      continue;
    }
    const Table *table = shard.table.load(std::memory_order_acquire);
    uint32_t word = 0;
    if (table != nullptr) {
      // Bounded: a table being rebuilt under our feet may have no empty slot.
      for (size_t n = 0, i = hash & table->mask; n <= table->mask; n++, i = (i + 1) & table->mask) {
        uintptr_t k = table->slots[i].key.load(std::memory_order_relaxed);
        if (k == kEmpty)
          break;
        if (k == key) {
          word = table->slots[i].word.load(std::memory_order_relaxed);
          break;
        }
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shard.sequence.load(std::memory_order_relaxed) == before)
      return word;
  }
}

void put(Table &table, size_t hash, uintptr_t key, uint32_t word)
{
  size_t i = hash & table.mask;
  while (table.slots[i].key.load(std::memory_order_relaxed) != kEmpty)
    i = (i + 1) & table.mask;
  table.slots[i].word.store(word, std::memory_order_relaxed);
  table.slots[i].key.store(key, std::memory_order_relaxed);
}

// Moves the live keys into a table of `capacity` slots (a new one when it
// grows, the same one emptied when only removed slots are to go).
void rebuild(Shard &shard, size_t capacity)
{
  Table *old = shard.table.load(std::memory_order_relaxed);
  std::vector<std::pair<uintptr_t, uint32_t>> live;
  live.reserve(shard.live);
  for (size_t i = 0; old != nullptr && i <= old->mask; i++) {
    uintptr_t k = old->slots[i].key.load(std::memory_order_relaxed);
    if (k != kEmpty && k != kRemoved)
      live.emplace_back(k, old->slots[i].word.load(std::memory_order_relaxed));
  }
  Table *target = old;
  if (old == nullptr || capacity != old->mask + 1) {
    shard.tables.push_back(std::make_unique<Table>(capacity));
    target = shard.tables.back().get();
  } else {
    for (size_t i = 0; i <= old->mask; i++)
      old->slots[i].key.store(kEmpty, std::memory_order_relaxed);
  }
  for (const auto &[k, w] : live)
    put(*target, hash_of(reinterpret_cast<const void *>(k)), k, w);
  shard.used = live.size();
  // Release: a reader that sees the new table sees it built.
  shard.table.store(target, std::memory_order_release);
}

void write_word(Shard &shard, size_t hash, uintptr_t key, uint32_t word)
{
  Table *table = shard.table.load(std::memory_order_relaxed);
  size_t found = SIZE_MAX, removed = SIZE_MAX;
  if (table != nullptr) {
    for (size_t i = hash & table->mask;; i = (i + 1) & table->mask) {
      uintptr_t k = table->slots[i].key.load(std::memory_order_relaxed);
      if (k == kEmpty)
        break;
      if (k == key) {
        found = i;
        break;
      }
      if (k == kRemoved && removed == SIZE_MAX)
        removed = i;
    }
  }
  if (found != SIZE_MAX) {
    if (word != 0) {
      table->slots[found].word.store(word, std::memory_order_relaxed);
    } else {
      table->slots[found].key.store(kRemoved, std::memory_order_relaxed);
      table->slots[found].word.store(0, std::memory_order_relaxed);
      shard.live--;
    }
    return;
  }
  if (word == 0)
    return;
  if (removed != SIZE_MAX) {
    table->slots[removed].word.store(word, std::memory_order_relaxed);
    table->slots[removed].key.store(key, std::memory_order_relaxed);
    shard.live++;
    return;
  }
  // At most half the slots in use, so probes stay short and end at an
  // empty slot; removed slots go when they would push it past that.
  size_t capacity = table == nullptr ? kInitialCapacity : table->mask + 1;
  if (table == nullptr || (shard.used + 1) * 2 > capacity) {
    while ((shard.live + 1) * 2 > capacity)
      capacity *= 2;
    rebuild(shard, capacity);
    table = shard.table.load(std::memory_order_relaxed);
  }
  put(*table, hash, key, word);
  shard.live++;
  shard.used++;
}

} // namespace

uint32_t gchandle_words_get(const void *object)
{
  size_t hash = hash_of(object);
  return read_word(shard_of(hash), hash, reinterpret_cast<uintptr_t>(object));
}

void gchandle_words_set(const void *object, uint32_t word)
{
  size_t hash = hash_of(object);
  Shard &shard = shard_of(hash);
  std::lock_guard<std::mutex> guard(shard.lock);
  uint32_t sequence = shard.sequence.load(std::memory_order_relaxed);
  shard.sequence.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  write_word(shard, hash, reinterpret_cast<uintptr_t>(object), word);
  shard.sequence.store(sequence + 2, std::memory_order_release);
}

size_t gchandle_words_count(void)
{
  size_t count = 0;
  for (size_t i = 0; i < kShards; i++) {
    Shard &shard = all_shards()[i];
    std::lock_guard<std::mutex> guard(shard.lock);
    count += shard.live;
  }
  return count;
}
