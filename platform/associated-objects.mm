// Associated objects: a process-wide table from owner to (key -> value).
// Owners are freed of their associations by a replacement of NSObject's
// -dealloc, installed when the first association is made.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include "platform-export.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Association {
  id value;
  objc_AssociationPolicy policy;
};

using AssociationMap = std::unordered_map<const void *, Association>;

std::mutex table_lock;
std::unordered_map<id, AssociationMap> &table()
{
  static auto *t = new std::unordered_map<id, AssociationMap>(); // lives for the process
  return *t;
}
// Owners currently in the table; lets -dealloc skip the lock when none exist.
std::atomic<size_t> owner_count{0};

// Owners currently in the table, by a hash of their address: an object whose
// bucket counts none owns no associations, and its -dealloc skips the lock
// (every dealloc took it while any object in the process had one).
// Changed under table_lock, read without it.
constexpr size_t kOwnerBuckets = 4096;
std::atomic<uint32_t> owner_buckets[kOwnerBuckets];

std::atomic<uint32_t> &owner_bucket(id object)
{
  auto bits = reinterpret_cast<uintptr_t>(object);
  return owner_buckets[((bits >> 4) ^ (bits >> 16)) % kOwnerBuckets];
}

void count_owner(id object)
{
  owner_count.fetch_add(1, std::memory_order_relaxed);
  owner_bucket(object).fetch_add(1, std::memory_order_release);
}

void uncount_owner(id object)
{
  owner_count.fetch_sub(1, std::memory_order_relaxed);
  owner_bucket(object).fetch_sub(1, std::memory_order_release);
}

IMP original_dealloc;

bool retains(objc_AssociationPolicy policy)
{
  return policy != OBJC_ASSOCIATION_ASSIGN;
}

id acquire(id value, objc_AssociationPolicy policy)
{
  switch (policy & 0xff) {
  case OBJC_ASSOCIATION_RETAIN_NONATOMIC:
    return [value retain];
  case OBJC_ASSOCIATION_COPY_NONATOMIC:
    return [value copy];
  default:
    return value;
  }
}

// Releases outside the table lock: a release may deallocate an object that
// owns associations of its own.
void release_all(const std::vector<Association> &old)
{
  for (const Association &a : old)
    if (retains(a.policy))
      [a.value release];
}

std::vector<Association> take_associations(id object)
{
  std::vector<Association> old;
  std::lock_guard<std::mutex> guard(table_lock);
  auto it = table().find(object);
  if (it == table().end())
    return old;
  for (auto &entry : it->second)
    old.push_back(entry.second);
  table().erase(it);
  uncount_owner(object);
  return old;
}

void associations_dealloc(id self, SEL cmd)
{
  // An owner's associations were made before its last release, which
  // orders them before this.
  if (owner_bucket(self).load(std::memory_order_acquire) != 0)
    release_all(take_associations(self));
  reinterpret_cast<void (*)(id, SEL)>(original_dealloc)(self, cmd);
}

// Installed before main: replacing a method while other threads send
// messages races with their lookups in this runtime. This unit's own
// selectors may not be registered yet, so the selector is looked up by name.
__attribute__((constructor)) void install_dealloc_hook()
{
  Method m = class_getInstanceMethod(objc_getClass("NSObject"), sel_registerName("dealloc"));
  original_dealloc = method_setImplementation(m, reinterpret_cast<IMP>(associations_dealloc));
}

} // namespace

PLATFORM_API void objc_setAssociatedObject(id object, const void *key, id value, objc_AssociationPolicy policy)
{
  if (object == nil)
    return;
  std::vector<Association> old;
  id stored = acquire(value, policy);
  {
    std::lock_guard<std::mutex> guard(table_lock);
    auto it = table().find(object);
    if (it == table().end()) {
      if (stored == nil)
        return;
      it = table().emplace(object, AssociationMap()).first;
      count_owner(object);
    }
    AssociationMap &map = it->second;
    auto found = map.find(key);
    if (found != map.end()) {
      old.push_back(found->second);
      if (stored == nil)
        map.erase(found);
      else
        found->second = Association{stored, policy};
    } else if (stored != nil) {
      map.emplace(key, Association{stored, policy});
    }
    if (map.empty()) {
      table().erase(it);
      uncount_owner(object);
    }
  }
  release_all(old);
}

PLATFORM_API id objc_getAssociatedObject(id object, const void *key)
{
  if (object == nil || owner_count.load(std::memory_order_relaxed) == 0)
    return nil;
  std::lock_guard<std::mutex> guard(table_lock);
  auto it = table().find(object);
  if (it == table().end())
    return nil;
  auto found = it->second.find(key);
  return found == it->second.end() ? nil : found->second.value;
}

PLATFORM_API void objc_removeAssociatedObjects(id object)
{
  if (object != nil)
    release_all(take_associations(object));
}
