/* Apple's associated-object interface over the GNU runtime's runtime.h. */
#ifndef BREVANE_PLATFORM_OBJC_RUNTIME_H
#define BREVANE_PLATFORM_OBJC_RUNTIME_H

#include_next <objc/runtime.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t objc_AssociationPolicy;
enum {
  OBJC_ASSOCIATION_ASSIGN = 0,
  OBJC_ASSOCIATION_RETAIN_NONATOMIC = 1,
  OBJC_ASSOCIATION_COPY_NONATOMIC = 3,
  OBJC_ASSOCIATION_RETAIN = 01401,
  OBJC_ASSOCIATION_COPY = 01403
};

/* Thread-safe. Retained and copied values are released when replaced, when
 * removed, and when the owner is deallocated (after the owner's own -dealloc
 * chain has reached NSObject). */
void objc_setAssociatedObject(id object, const void *key, id value,
                              objc_AssociationPolicy policy);
id objc_getAssociatedObject(id object, const void *key);
void objc_removeAssociatedObjects(id object);

#ifdef __cplusplus
}
#endif

#endif
