// class_getMethodImplementation with the device's cost: one read of the
// class's dispatch table, as objc_msgSend makes it, instead of the runtime's
// locked slow path around the same read. Whatever the table does not hold
// (a class not yet set up, a selector it has no method for, forwarding)
// goes to the runtime's own function, which decides exactly as before.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

#include <objc/objc.h>

#include "msgsend-x86_64.h"
#include "platform-export.h"

namespace {

using Lookup = IMP (*)(Class, SEL);

Lookup runtime_lookup()
{
  static Lookup next = [] {
    auto found = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "class_getMethodImplementation"));
    if (found == nullptr)
      abort(); // the runtime library always has it
    return found;
  }();
  return next;
}

// The read the message-send fast path makes (msgsend-x86_64.S).
IMP dispatch_table_entry(Class cls, SEL sel)
{
  auto *dtable = *reinterpret_cast<char *const *>(reinterpret_cast<const char *>(cls) + CLASS_DTABLE);
  if (dtable == nullptr)
    return nullptr;
  auto *id = reinterpret_cast<const uint32_t *>(sel);
  uint32_t bucket = id[SEL_ID_BOFFSET / 4], element = id[SEL_ID_EOFFSET / 4];
  uint32_t flat = (bucket << BUCKET_SHIFT) + element;
  if (flat >= *reinterpret_cast<const size_t *>(dtable + SARRAY_CAPACITY))
    return nullptr;
  auto *buckets = *reinterpret_cast<char *const *const *>(dtable + SARRAY_BUCKETS);
  auto *elements = reinterpret_cast<IMP const *>(buckets[bucket]);
  return elements[element];
}

} // namespace

PLATFORM_API IMP class_getMethodImplementation(Class cls, SEL sel)
{
  if (cls != Nil && sel != nullptr)
    if (IMP imp = dispatch_table_entry(cls, sel))
      return imp;
  return runtime_lookup()(cls, sel);
}
