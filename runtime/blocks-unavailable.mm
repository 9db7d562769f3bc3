// Stand-ins for the block and delegate bridge until it exists: a block
// argument or a delegate result fails the call with a managed exception. The
// blocks unit replaces this file.
#include <mono/metadata/object.h>

#include "blocks.h"
#include "exceptions.h"

static void report_unsupported(GCHandle *exception)
{
  *exception = mono_gchandle_new(
      reinterpret_cast<MonoObject *>(brevane_create_exception("Blocks are not supported yet")), false);
}

BREVANE_API MonoObject *brevane_get_delegate_for_block_parameter(MonoMethod *method, uint32_t token, uint32_t parameter,
                                                                 void *block, GCHandle *exception)
{
  report_unsupported(exception);
  return nullptr;
}

BREVANE_API void *brevane_get_block_for_delegate(MonoMethod *method, MonoObject *delegate, void *extra,
                                                 GCHandle *exception)
{
  report_unsupported(exception);
  return nullptr;
}
