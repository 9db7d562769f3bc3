// Method signatures made once and shared, as the device's Foundation does:
// +[NSMethodSignature signatureWithObjCTypes:] answers one signature per type
// encoding, and -[NSObject methodSignatureForSelector:] (and its class-side
// twin) one per class and selector. Here each call would otherwise format
// the types anew, parse them, search the class's method lists and leave an
// autoreleased signature in the caller's pool.
//
// Both caches keep their signatures for the life of the process and hand
// them out unretained, so nothing is autoreleased per call. A signature is
// fully parsed before it is shared: its argument information is filled in
// lazily otherwise, which would race between threads.
//
// The per-class answer is checked on every use against the count of method
// changes (platform/method-generation.h): a class (or a superclass) that
// gains or replaces the method, or a module that brings a category, makes it
// look again. The thread's latest answers sit in a small table of its own in
// front of the shared map: the dynamic trampoline asks on every call.
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <stdlib.h>
#include <string.h>

#include "platform-export.h"
#include "platform/class-selector-memo.h"
#include "platform/method-generation.h"
#include "platform/method-signatures.h"
#include "platform/read-mostly-map.h"

namespace {

struct CStringKeyHash {
  size_t operator()(const char *s) const
  {
    // FNV-1a: no copy of the caller's string on a lookup.
    uint64_t h = 0xcbf29ce484222325ull;
    for (; *s != 0; s++)
      h = (h ^ static_cast<unsigned char>(*s)) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};
struct CStringKeyEqual {
  bool operator()(const char *a, const char *b) const { return strcmp(a, b) == 0; }
};

// Type encoding (a copy owned by the map) -> signature.
using TypesMap = platform::ReadMostlyMap<const char *, NSMethodSignature *, CStringKeyHash, CStringKeyEqual>;
TypesMap &by_types()
{
  return platform::process_map<TypesMap>();
}

// Class and selector -> signature, per thread and shared.
struct ClassSignatures;
using ClassCache = platform::ClassSelectorCache<ClassSignatures, NSMethodSignature *>;

// Every signature either cache holds: kept for the process, so their
// addresses name them for good.
using SharedSet = platform::ReadMostlyMap<const void *, bool>;
SharedSet &shared()
{
  return platform::process_map<SharedSet>();
}

using TypesImp = NSMethodSignature *(*)(id, SEL, const char *);
using SelectorImp = NSMethodSignature *(*)(id, SEL, SEL);
TypesImp original_signature_with_types;
SelectorImp original_instance_signature;
SelectorImp original_class_signature;

// Parses every part now, before another thread can see the signature.
void parse_fully(NSMethodSignature *signature)
{
  [signature methodReturnType];
  NSUInteger count = [signature numberOfArguments];
  for (NSUInteger i = 0; i < count; i++)
    [signature getArgumentTypeAtIndex:i];
}

NSMethodSignature *cached_signature_with_types(id self, SEL cmd, const char *types)
{
  if (types == nullptr)
    return original_signature_with_types(self, cmd, types);
  if (const TypesMap::Entry *entry = by_types().find(types))
    return entry->value;
  NSMethodSignature *made = original_signature_with_types(self, cmd, types);
  if (made == nil)
    return nil;
  [made retain];
  parse_fully(made);
  char *copy = strdup(types);
  const TypesMap::Entry *kept = by_types().insert(copy, made);
  if (kept->value != made) {
    // Another thread's signature won the race.
    free(copy);
    [made release];
  } else {
    shared().insert(made, true);
  }
  return kept->value;
}

NSMethodSignature *cached_signature_for_selector(id self, SEL sel, SelectorImp original)
{
  if (sel == nullptr)
    return original(self, @selector(methodSignatureForSelector:), sel);
  Class cls = object_getClass(self);
  uint64_t generation = platform_method_generation();
  NSMethodSignature *kept = nil;
  if (ClassCache::find(cls, sel, generation, &kept))
    return kept;
  NSMethodSignature *signature = original(self, @selector(methodSignatureForSelector:), sel);
  if (signature == nil)
    return nil;
  // Usually made through the per-encoding cache above; the reference is for
  // a subclass's own method that made one otherwise.
  [signature retain];
  parse_fully(signature);
  shared().insert(signature, true);
  ClassCache::keep(cls, sel, generation, signature);
  return signature;
}

NSMethodSignature *instance_signature_for_selector(id self, SEL cmd, SEL sel)
{
  return cached_signature_for_selector(self, sel, original_instance_signature);
}

NSMethodSignature *class_signature_for_selector(id self, SEL cmd, SEL sel)
{
  return cached_signature_for_selector(self, sel, original_class_signature);
}

// Installed before main, while no other thread sends messages (replacing a
// method races with lookups in this runtime). Selectors by name: this
// unit's own may not be registered yet.
__attribute__((constructor)) void install_signature_caches()
{
  SEL types_sel = sel_registerName("signatureWithObjCTypes:");
  SEL selector_sel = sel_registerName("methodSignatureForSelector:");
  Class signature_class = objc_getClass("NSMethodSignature");
  Class object_class = objc_getClass("NSObject");

  Method types = class_getClassMethod(signature_class, types_sel);
  original_signature_with_types =
      reinterpret_cast<TypesImp>(method_setImplementation(types, reinterpret_cast<IMP>(cached_signature_with_types)));
  Method instance = class_getInstanceMethod(object_class, selector_sel);
  original_instance_signature = reinterpret_cast<SelectorImp>(
      method_setImplementation(instance, reinterpret_cast<IMP>(instance_signature_for_selector)));
  // Without a class-side method of its own, the root class answers class
  // receivers with the instance method replaced above.
  Method class_side = class_getClassMethod(object_class, selector_sel);
  if (class_side != nullptr && class_side != instance)
    original_class_signature = reinterpret_cast<SelectorImp>(
        method_setImplementation(class_side, reinterpret_cast<IMP>(class_signature_for_selector)));
}

} // namespace

PLATFORM_API bool platform_method_signature_is_shared(const void *signature)
{
  return signature != nullptr && shared().find(signature) != nullptr;
}

// How many distinct signatures the caches hold: for tests of the caches.
PLATFORM_API size_t brevane_platform_signature_cache_count(void)
{
  return by_types().size();
}
