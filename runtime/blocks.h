// Blocks and delegates: native blocks handed to managed code become
// delegates, managed delegates handed to native code become blocks.
#ifndef BREVANE_BLOCKS_H
#define BREVANE_BLOCKS_H

#include <mono/metadata/object.h>

#include "brevane.h"

// `token`: the creator method's token, or 0xFFFFFFFF to find the creator from
// `method` and `parameter`. Null and the exception's handle on failure.
BREVANE_API MonoObject *brevane_get_delegate_for_block_parameter(MonoMethod *method, uint32_t token, uint32_t parameter,
                                                                 void *block, GCHandle *exception);
// `extra` is handed to the managed delegate-proxy callback unchanged.
BREVANE_API void *brevane_get_block_for_delegate(MonoMethod *method, MonoObject *delegate, void *extra,
                                                 GCHandle *exception);

#endif
