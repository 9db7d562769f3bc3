// The first string conversions of a process, on several threads: one thread
// converts first, the others a few milliseconds later. Foundation hands out
// the bytes of -UTF8String in an autoreleased buffer whose set-up, on first
// use, stores the buffer's class before the pool method it calls, without
// a lock, and looks that method up with +[NSAutoreleasePool
// methodForSelector:]. This program makes that look-up slow on every thread
// but the main one, so a thread that comes while another is still setting
// up finds the class set and the method not yet: it calls a null function.
// Prints "converted N" and exits with 0 when every thread got the right
// bytes.
#import <Foundation/Foundation.h>
#include <objc/objc-internal.h>
#include <objc/runtime.h>

#include <pthread.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int kThreads = 8;
constexpr useconds_t kLookUpDelay = 50000; // the slow look-up
constexpr useconds_t kLaterStart = 5000;   // when the other threads convert

IMP plain_method_for_selector;
pthread_t main_thread;

IMP slow_method_for_selector(id self, SEL cmd, SEL wanted)
{
  if (!pthread_equal(pthread_self(), main_thread))
    usleep(kLookUpDelay);
  return reinterpret_cast<IMP (*)(id, SEL, SEL)>(plain_method_for_selector)(self, cmd, wanted);
}

// NSAutoreleasePool's own +methodForSelector:, in front of the one it inherits.
void slow_down_pool_method_look_ups(void)
{
  Class pool = objc_getClass("NSAutoreleasePool");
  SEL sel = sel_registerName("methodForSelector:");
  Method inherited = class_getClassMethod(pool, sel);
  plain_method_for_selector = method_getImplementation(inherited);
  class_addMethod(object_getClass(pool), sel, reinterpret_cast<IMP>(slow_method_for_selector),
                  method_getTypeEncoding(inherited));
}

// Not Latin-1 only in its storage: the conversion goes through Unicode.
NSString *make_text(void)
{
  static const unichar chars[] = {'c', 'a', 'f', 0xe9, ' ', 0x2615};
  return [[NSString alloc] initWithCharacters:chars length:sizeof chars / sizeof chars[0]];
}

struct Work {
  NSString *text;
  useconds_t start;
  bool right;
};

void *convert(void *arg)
{
  Work *work = static_cast<Work *>(arg);
  void *pool = objc_autoreleasePoolPush();
  usleep(work->start);
  const char *bytes = [work->text UTF8String];
  work->right = bytes != nullptr && strcmp(bytes, "caf\xc3\xa9 \xe2\x98\x95") == 0;
  objc_autoreleasePoolPop(pool);
  return nullptr;
}

} // namespace

int main()
{
  void *pool = objc_autoreleasePoolPush();
  main_thread = pthread_self();
  slow_down_pool_method_look_ups();
  Work work[kThreads];
  pthread_t threads[kThreads];
  for (int i = 0; i < kThreads; i++) {
    work[i] = {make_text(), i == 0 ? 0 : kLaterStart, false};
    pthread_create(&threads[i], nullptr, convert, &work[i]);
  }
  int converted = 0;
  for (int i = 0; i < kThreads; i++) {
    pthread_join(threads[i], nullptr);
    converted += work[i].right;
    [work[i].text release];
  }
  printf("converted %d\n", converted);
  objc_autoreleasePoolPop(pool);
  return converted == kThreads ? 0 : 1;
}
