// object_getClass as a callable function: the GNU runtime offers it only as
// a header inline, and managed code looks it up by name in the launcher.
// This unit must not include <objc/runtime.h>, whose inline has this name.
#include <objc/objc.h>

#include "platform-export.h"

PLATFORM_API Class object_getClass(id object)
{
  return object != nil ? object->class_pointer : Nil;
}
