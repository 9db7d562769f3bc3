// Blocks and delegates: native blocks handed to managed code become
// delegates, managed delegates handed to native code become blocks.
//
// Ownership and locking:
// - A block handed to a managed method is copied; the copy lives until the
//   delegate that calls it is collected (a reference queue releases it).
// - A block built for a managed delegate points to a descriptor from
//   `malloc` that the block and all its copies share; `ref_count` counts the
//   copies and the last disposal frees it. Each heap copy owns one strong
//   GCHandle to the delegate (`heap_gchandle`).
// - `wrapper_hash_lock` guards the creator cache and the reference queue;
//   managed callbacks never run under it.
#ifndef BREVANE_BLOCKS_H
#define BREVANE_BLOCKS_H

#include <stddef.h>
#include <stdint.h>

#include <mono/metadata/object.h>

#include "brevane.h"

struct BlockDescriptor {
  uintptr_t reserved;                        // 0
  uintptr_t size;                            // of the block literal: 48
  void (*copy_helper)(void *dst, void *src); // brevane_copy_helper
  void (*dispose_helper)(void *block);       // brevane_dispose_helper
  const char *signature;                     // the block's type encoding, or null
  int32_t ref_count;                         // copies sharing this descriptor
};
static_assert(offsetof(BlockDescriptor, size) == 8, "size");
static_assert(offsetof(BlockDescriptor, copy_helper) == 16, "copy_helper");
static_assert(offsetof(BlockDescriptor, dispose_helper) == 24, "dispose_helper");
static_assert(offsetof(BlockDescriptor, signature) == 32, "signature");
static_assert(offsetof(BlockDescriptor, ref_count) == 40, "ref_count");
static_assert(sizeof(BlockDescriptor) == 48, "descriptor size");

// The platform's block layout followed by the two handles of this system.
struct BlockLiteral {
  void *isa;
  int32_t flags;
  int32_t reserved;
  void *invoke;
  BlockDescriptor *descriptor;
  uint64_t stack_gchandle; // low 32 bits: the delegate, set before any copy
  uint64_t heap_gchandle;  // owned by a heap copy; all ones once disposed
};
static_assert(offsetof(BlockLiteral, flags) == 8, "flags");
static_assert(offsetof(BlockLiteral, reserved) == 12, "reserved");
static_assert(offsetof(BlockLiteral, invoke) == 16, "invoke");
static_assert(offsetof(BlockLiteral, descriptor) == 24, "descriptor");
static_assert(offsetof(BlockLiteral, stack_gchandle) == 32, "stack_gchandle");
static_assert(offsetof(BlockLiteral, heap_gchandle) == 40, "heap_gchandle");
static_assert(sizeof(BlockLiteral) == 48, "literal size");

// The template of the descriptor above: size 48, the two helpers, no
// signature, count 0. Blocks point to `malloc`ed copies of it.
BREVANE_API const BlockDescriptor brevane_block_descriptor;

// `token`: the creator method's token, or 0xFFFFFFFF to find the creator from
// `method` and `parameter`. Null and the exception's handle on failure; null
// without a copy for a nil block.
BREVANE_API MonoObject *brevane_get_delegate_for_block_parameter(MonoMethod *method, uint32_t token, uint32_t parameter,
                                                                 void *block, GCHandle *exception);
// `extra` is handed to the managed delegate-proxy callback unchanged.
BREVANE_API void *brevane_get_block_for_delegate(MonoMethod *method, MonoObject *delegate, void *extra,
                                                 GCHandle *exception);
BREVANE_API const BlockDescriptor *brevane_get_block_descriptor(void);

// The system's blocks runtime, whatever the dynamic linker bound the
// `_Block_copy` names to: Foundation's copy leaves compiler-made stack blocks
// where they are. Managed code copies and releases its blocks through these.
BREVANE_API void *brevane_block_copy(const void *block);
BREVANE_API void brevane_block_release(const void *block);

// The descriptor's helpers, run by the blocks runtime on whatever thread
// copies or destroys a block.
void brevane_copy_helper(void *dst, void *src);
void brevane_dispose_helper(void *block);

#endif
