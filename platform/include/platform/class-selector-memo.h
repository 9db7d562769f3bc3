// A thread's latest answers per class and selector, in front of a shared
// ReadMostlyMap: a thread tends to send the same few messages again and
// again, and a hit here is one slot read and three compares. An answer
// holds while the count of method changes (platform/method-generation.h)
// is the one it was kept with. The entries are plain words, so a
// thread_local memo needs no set-up and goes away with its thread:
//
//   thread_local platform::ClassSelectorMemo<int> memo
//       __attribute__((tls_model("initial-exec")));
//
// ClassSelectorCache puts the two together: one per Tag, each answer kept
// with the count it was made under.
#ifndef BREVANE_PLATFORM_CLASS_SELECTOR_MEMO_H
#define BREVANE_PLATFORM_CLASS_SELECTOR_MEMO_H

#include <objc/objc.h>

#include <stddef.h>
#include <stdint.h>

#include <utility>

#include "platform/read-mostly-map.h"

namespace platform {

template <typename Value, size_t Size = 64> struct ClassSelectorMemo {
  static_assert((Size & (Size - 1)) == 0, "a power of two");

  struct Entry {
    Class cls;
    SEL sel;
    uint64_t generation;
    Value value;
  };
  Entry entries[Size];

  Entry &slot(Class cls, SEL sel)
  {
    auto a = reinterpret_cast<uintptr_t>(cls), b = reinterpret_cast<uintptr_t>(sel);
    return entries[((a >> 4) ^ (b >> 3)) & (Size - 1)];
  }

  // The kept value, if this thread kept one for the pair under `generation`.
  bool find(Class cls, SEL sel, uint64_t generation, Value *value)
  {
    const Entry &entry = slot(cls, sel);
    if (entry.cls != cls || entry.sel != sel || entry.generation != generation)
      return false;
    *value = entry.value;
    return true;
  }

  void keep(Class cls, SEL sel, uint64_t generation, Value value)
  {
    slot(cls, sel) = Entry{cls, sel, generation, value};
  }
};

// The class-and-selector answers of one kind (named by Tag): this thread's
// memo in front of a map that every thread shares and that lives for the
// process. An answer holds while the count of method changes is the one it
// was kept with.
template <typename Tag, typename Value> class ClassSelectorCache {
public:
  // This thread's answer alone: inline, for paths that save no register.
  static bool find_in_memo(Class cls, SEL sel, uint64_t generation, Value *value)
  {
    return memo.find(cls, sel, generation, value);
  }

  // The thread's answer, else the shared one (then kept by the thread too).
  static bool find(Class cls, SEL sel, uint64_t generation, Value *value)
  {
    if (memo.find(cls, sel, generation, value))
      return true;
    const typename Map::Entry *entry = process_map<Map, Tag>().find(Key{cls, sel});
    if (entry == nullptr || entry->value.generation != generation)
      return false;
    *value = entry->value.value;
    memo.keep(cls, sel, generation, *value);
    return true;
  }

  // Keeps `value` for every thread, replacing an older answer.
  static void keep(Class cls, SEL sel, uint64_t generation, Value value)
  {
    process_map<Map, Tag>().assign(Key{cls, sel}, Answer{generation, value});
    memo.keep(cls, sel, generation, value);
  }

private:
  using Key = std::pair<Class, SEL>;
  struct Answer {
    uint64_t generation; // the count of method changes when the answer was made
    Value value;
  };
  using Map = ReadMostlyMap<Key, Answer>;
  // Plain words: no set-up, gone with the thread.
  static thread_local ClassSelectorMemo<Value> memo __attribute__((tls_model("initial-exec")));
};

template <typename Tag, typename Value>
thread_local ClassSelectorMemo<Value> ClassSelectorCache<Tag, Value>::memo __attribute__((tls_model("initial-exec")));

} // namespace platform

#endif
