// A thread's latest answers per class and selector, in front of a shared
// ReadMostlyMap: a thread tends to send the same few messages again and
// again, and a hit here is one slot read and three compares. An answer
// holds while the count of method changes (platform/method-generation.h)
// is the one it was kept with. The entries are plain words, so a
// thread_local memo needs no set-up and goes away with its thread:
//
//   thread_local platform::ClassSelectorMemo<int> memo
//       __attribute__((tls_model("initial-exec")));
#ifndef BREVANE_PLATFORM_CLASS_SELECTOR_MEMO_H
#define BREVANE_PLATFORM_CLASS_SELECTOR_MEMO_H

#include <objc/objc.h>

#include <stddef.h>
#include <stdint.h>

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

} // namespace platform

#endif
