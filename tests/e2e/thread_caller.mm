// Linked into a copy of the launcher for the thread-end tests: a native
// thread, unknown to Mono, that sends one message (to a managed method) and
// ends by returning or through pthread_exit.
#import <Foundation/Foundation.h>
#include <objc/message.h>

#include <pthread.h>

#include "brevane.h"

namespace {
struct Send {
  id object;
  SEL selector;
  bool exit_thread;
};

void *send_and_end(void *context)
{
  auto *send = static_cast<Send *>(context);
  reinterpret_cast<void (*)(id, SEL, id)>(objc_msgSend)(send->object, send->selector, nil);
  if (send->exit_thread)
    pthread_exit(nullptr);
  return nullptr;
}
} // namespace

// Sends `selector` (one object argument, nil) to `object` on a new native
// thread without a pool of its own, and returns once that thread has ended.
BREVANE_API void thread_test_send_on_native_thread(id object, SEL selector, bool exit_thread)
{
  Send send{object, selector, exit_thread};
  pthread_t thread;
  pthread_create(&thread, nullptr, send_and_end, &send);
  pthread_join(thread, nullptr);
}
