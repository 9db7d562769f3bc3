/* Foundation's headers include this when blocks are enabled; here the blocks
 * runtime is the system's, whose interface is <Block.h>. */
#ifndef BREVANE_PLATFORM_OBJC_BLOCKS_RUNTIME_H
#define BREVANE_PLATFORM_OBJC_BLOCKS_RUNTIME_H

#include <Block.h>

#endif
