// The no-callback mutable dictionary: raw pointer keys and values, compared
// by identity.
#include <CoreFoundation/CoreFoundation.h>

#include "platform-export.h"

#include <cstddef>
#include <unordered_map>

// Hashes and compares the pointer values themselves and never reads what they point to, so a null
// key is a key like any other.
struct __CFDictionary {
  std::unordered_map<const void *, const void *> entries;
};

// A C++ const is local to its file by default; the header's earlier extern declaration is what
// makes this one visible to the linker.
PLATFORM_API const CFAllocatorRef kCFAllocatorDefault = nullptr;

PLATFORM_API CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                              const CFDictionaryKeyCallBacks *keyCallBacks,
                                                              const CFDictionaryValueCallBacks *valueCallBacks)
{
  // A negative capacity would turn into a huge size in the cast below.
  if (keyCallBacks != nullptr || valueCallBacks != nullptr || capacity < 0)
    return nullptr;
  auto *dict = new __CFDictionary(); // owned by the caller for the process's life
  // Capacity only sizes the table in advance; the dictionary can grow past it.
  dict->entries.reserve(static_cast<std::size_t>(capacity));
  return dict;
}

// Null means either a missing key or a stored null; CFDictionaryGetValueIfPresent tells them
// apart.
PLATFORM_API const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key)
{
  auto it = dict->entries.find(key);
  return it == dict->entries.end() ? nullptr : it->second;
}

PLATFORM_API Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void *key, const void **value)
{
  auto it = dict->entries.find(key);
  if (it == dict->entries.end())
    return false;
  if (value != nullptr)
    *value = it->second;
  return true;
}

// Adds the key or replaces its value. Nothing is retained, so the caller keeps both objects alive.
PLATFORM_API void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key, const void *value)
{
  dict->entries[key] = value;
}

PLATFORM_API void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key)
{
  dict->entries.erase(key);
}

PLATFORM_API CFIndex CFDictionaryGetCount(CFDictionaryRef dict)
{
  return static_cast<CFIndex>(dict->entries.size());
}
