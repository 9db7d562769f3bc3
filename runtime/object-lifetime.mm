// Object lifetime. The managed-reference and toggle-reference machinery is
// built with the object bridge; until then the host takes no references on
// behalf of managed peers and no class is finalization-aware.
#import <Foundation/Foundation.h>

#include "object-lifetime.h"

void brevane_create_managed_ref(id native, MonoObject *managed, bool retain) {}

void brevane_release_managed_ref(id native, MonoObject *managed) {}

mono_bool is_class_finalization_aware(MonoClass *klass)
{
  return false;
}

void object_queued_for_finalization(MonoObject *object) {}

void gc_enable_new_refcount(void) {}
