// A count of the times any class gained methods or protocols
// (class_addMethod, class_replaceMethod, class_addProtocol). An answer kept
// per class and selector is still right while this count and the class's
// implementation of the selector are what they were when it was made; read
// the count before making the answer.
#ifndef BREVANE_PLATFORM_METHOD_GENERATION_H
#define BREVANE_PLATFORM_METHOD_GENERATION_H

#include <atomic>
#include <stdint.h>

extern std::atomic<uint64_t> platform_method_generation_count;

inline uint64_t platform_method_generation()
{
  return platform_method_generation_count.load(std::memory_order_acquire);
}

#endif
