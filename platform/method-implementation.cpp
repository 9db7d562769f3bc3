// class_getMethodImplementation with the device's cost: one read of the
// class's dispatch table, as objc_msgSend makes it, before the runtime's
// general path (which the host's per-send caches would otherwise pay for
// on every send). Whatever the table does not hold
// (a class not yet set up, a selector it has no method for, forwarding)
// goes to the runtime's own function, which decides exactly as before.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>

#include <objc/objc.h>

#include <atomic>

#include "platform/method-generation.h"
#include "msgsend-x86_64.h"

#include "platform-export.h"

// The read the message-send fast path makes (msgsend-x86_64.S): the IMP the
// class's dispatch table holds for the selector, or null.
extern "C" IMP platform_dtable_lookup(Class cls, SEL sel);

namespace {

template <typename F> F runtime_function(const char *name)
{
  auto found = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (found == nullptr)
    abort(); // the runtime library always has them
  return found;
}

} // namespace

PLATFORM_API IMP class_getMethodImplementation(Class cls, SEL sel)
{
  if (cls != Nil && sel != nullptr)
    if (IMP imp = platform_dtable_lookup(cls, sel))
      return imp;
  static auto next = runtime_function<IMP (*)(Class, SEL)>("class_getMethodImplementation");
  return next(cls, sel);
}

// Classes gaining methods or protocols, counted, and classes going away:
// answers kept per class and selector hold while the count stays what it
// was. (The class's implementation of the selector alone would miss a method
// added with the same implementation as the inherited one, since run-time
// registered methods share a few entry points, but another encoding.)
std::atomic<uint64_t> platform_method_generation_count{0};

namespace {

void methods_changed()
{
  platform_method_generation_count.fetch_add(1, std::memory_order_release);
}

} // namespace

PLATFORM_API BOOL class_addMethod(Class cls, SEL sel, IMP imp, const char *types)
{
  static auto next = runtime_function<BOOL (*)(Class, SEL, IMP, const char *)>("class_addMethod");
  BOOL added = next(cls, sel, imp, types);
  methods_changed();
  return added;
}

PLATFORM_API IMP class_replaceMethod(Class cls, SEL sel, IMP imp, const char *types)
{
  static auto next = runtime_function<IMP (*)(Class, SEL, IMP, const char *)>("class_replaceMethod");
  IMP old = next(cls, sel, imp, types);
  methods_changed();
  return old;
}

// The runtime files a new class in its table of names (which objc_getClass
// reads without a lock) before it gives the class and its metaclass their
// first dispatch table, the shared one that sends everything to the
// runtime's setup. Until then the table is null, and a thread that finds the
// class by name and sends it a message reads through null, in the fast path
// above and in the runtime's own lookup alike. Giving both classes that same
// first table before the class is filed closes the gap; the runtime stores it
// again itself.
extern "C" struct sarray *__objc_uninstalled_dtable; // the runtime's, exported

namespace {

void give_first_dtable(Class cls)
{
  auto *field = reinterpret_cast<struct sarray **>(reinterpret_cast<char *>(cls) + CLASS_DTABLE);
  if (__atomic_load_n(field, __ATOMIC_RELAXED) == nullptr)
    __atomic_store_n(field, __objc_uninstalled_dtable, __ATOMIC_RELEASE);
}

} // namespace

PLATFORM_API void objc_registerClassPair(Class cls)
{
  static auto next = runtime_function<void (*)(Class)>("objc_registerClassPair");
  if (cls != Nil) {
    give_first_dtable(cls);
    give_first_dtable(*reinterpret_cast<Class *>(cls)); // the metaclass
  }
  next(cls);
}

PLATFORM_API BOOL class_addProtocol(Class cls, Protocol *protocol)
{
  static auto next = runtime_function<BOOL (*)(Class, Protocol *)>("class_addProtocol");
  BOOL added = next(cls, protocol);
  methods_changed();
  return added;
}

// A module loaded after start-up (a library opened at run time) can bring
// categories, which add or replace methods of classes already in use.
struct objc_module;

PLATFORM_API void __objc_exec_class(struct objc_module *module)
{
  static auto next = runtime_function<void (*)(struct objc_module *)>("__objc_exec_class");
  next(module);
  methods_changed();
}

// A disposed class's memory may come back as another class.
PLATFORM_API void objc_disposeClassPair(Class cls)
{
  static auto next = runtime_function<void (*)(Class)>("objc_disposeClassPair");
  next(cls);
  methods_changed();
}
