/* The slice of CoreFoundation the host uses: a mutable dictionary that keys
 * and stores raw pointers by identity (created with no callbacks). */
#ifndef BREVANE_PLATFORM_COREFOUNDATION_H
#define BREVANE_PLATFORM_COREFOUNDATION_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long CFIndex;
typedef unsigned char Boolean;
typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef struct __CFDictionary *CFMutableDictionaryRef;

extern const CFAllocatorRef kCFAllocatorDefault;

typedef struct {
  CFIndex version;
  const void *(*retain)(CFAllocatorRef allocator, const void *value);
  void (*release)(CFAllocatorRef allocator, const void *value);
  CFTypeRef (*copyDescription)(const void *value);
  Boolean (*equal)(const void *value1, const void *value2);
  unsigned long (*hash)(const void *value);
} CFDictionaryKeyCallBacks;

typedef struct {
  CFIndex version;
  const void *(*retain)(CFAllocatorRef allocator, const void *value);
  void (*release)(CFAllocatorRef allocator, const void *value);
  CFTypeRef (*copyDescription)(const void *value);
  Boolean (*equal)(const void *value1, const void *value2);
} CFDictionaryValueCallBacks;

/* Only the no-callback form exists here: with callbacks the result is NULL.
 * Not thread-safe; callers lock, as they would on the device. */
CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef allocator, CFIndex capacity,
    const CFDictionaryKeyCallBacks *keyCallBacks,
    const CFDictionaryValueCallBacks *valueCallBacks);
const void *CFDictionaryGetValue(CFDictionaryRef dict, const void *key);
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dict, const void *key,
                                      const void **value);
void CFDictionarySetValue(CFMutableDictionaryRef dict, const void *key,
                          const void *value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef dict, const void *key);
CFIndex CFDictionaryGetCount(CFDictionaryRef dict);

#ifdef __cplusplus
}
#endif

#endif
