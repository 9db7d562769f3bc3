// Block descriptors for blocks built around managed delegates, and their copy
// and dispose helpers: every heap copy owns a strong handle to the delegate,
// and the descriptor, shared by a block and its copies, goes with the last.
#include <platform/blocks-runtime.h>
#include <stdlib.h>

#include <mono/metadata/object.h>

#include "blocks.h"
#include "gc-safe-lock.h"

BREVANE_API const BlockDescriptor brevane_block_descriptor = {
    0, sizeof(BlockLiteral), brevane_copy_helper, brevane_dispose_helper, nullptr, 0,
};

BREVANE_API const BlockDescriptor *brevane_get_block_descriptor(void)
{
  return &brevane_block_descriptor;
}

void brevane_copy_helper(void *dst, void *src)
{
  auto *destination = static_cast<BlockLiteral *>(dst);
  auto *source = static_cast<BlockLiteral *>(src);
  // A copy made inside a platform invocation runs GC-safe: the delegate's
  // address must hold until the new handle does.
  GCUnsafeRegion unsafe;
  MonoObject *delegate = mono_gchandle_get_target(static_cast<uint32_t>(source->stack_gchandle));
  destination->heap_gchandle = mono_gchandle_new(delegate, false);
  // Only the decrement that may free the descriptor needs ordering.
  __atomic_add_fetch(&source->descriptor->ref_count, 1, __ATOMIC_RELAXED);
  destination->descriptor = source->descriptor;
}

void brevane_dispose_helper(void *block)
{
  auto *literal = static_cast<BlockLiteral *>(block);
  mono_gchandle_free(static_cast<uint32_t>(literal->heap_gchandle));
  literal->heap_gchandle = ~uint64_t(0);
  if (__atomic_sub_fetch(&literal->descriptor->ref_count, 1, __ATOMIC_SEQ_CST) == 0)
    free(literal->descriptor);
  literal->descriptor = nullptr;
}

BREVANE_API void *brevane_block_copy(const void *block)
{
  return platform_block_copy(block);
}

BREVANE_API void brevane_block_release(const void *block)
{
  platform_block_release(block);
}
