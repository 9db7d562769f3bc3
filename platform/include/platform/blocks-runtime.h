/* Copy and release through the system's blocks runtime, whichever library
 * the dynamic linker bound _Block_copy and _Block_release to. Foundation
 * exports a blocks runtime of its own whose copy leaves this compiler's
 * stack blocks where they are; the system's goes by the block's flags alone.
 * It does not retain captured objects when it copies a block. */
#ifndef BREVANE_PLATFORM_BLOCKS_RUNTIME_H
#define BREVANE_PLATFORM_BLOCKS_RUNTIME_H

#ifdef __cplusplus
extern "C" {
#endif

void *platform_block_copy(const void *block);
void platform_block_release(const void *block);

#ifdef __cplusplus
}
#endif

#endif
