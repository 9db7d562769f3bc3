// Finds the system's blocks runtime once, by the heap-block class that only
// it defines.
#include <Block.h>
#include <dlfcn.h>

#include <platform/blocks-runtime.h>

namespace {

extern "C" void *_NSConcreteMallocBlock[];

struct BlocksRuntime {
  void *(*copy)(const void *block);
  void (*release)(const void *block);
};

const BlocksRuntime &system_blocks_runtime()
{
  static const BlocksRuntime runtime = [] {
    BlocksRuntime bound = {_Block_copy, _Block_release};
    Dl_info info;
    if (dladdr(_NSConcreteMallocBlock, &info) == 0 || info.dli_fname == nullptr)
      return bound;
    void *object = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (object == nullptr)
      return bound;
    BlocksRuntime own = {reinterpret_cast<void *(*)(const void *)>(dlsym(object, "_Block_copy")),
                         reinterpret_cast<void (*)(const void *)>(dlsym(object, "_Block_release"))};
    // Stays loaded: NOLOAD only added a reference to a library in use.
    dlclose(object);
    return own.copy != nullptr && own.release != nullptr ? own : bound;
  }();
  return runtime;
}

} // namespace

void *platform_block_copy(const void *block)
{
  return system_blocks_runtime().copy(block);
}

void platform_block_release(const void *block)
{
  system_blocks_runtime().release(block);
}
