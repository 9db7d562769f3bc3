// The dynamic engine keeps each message's answer (the managed method, the
// signature's facts, the compiled entry) per exact class and selector. Real
// messages into exported methods of app types, each sent more than once so
// that the later ones take the kept answer, where it must be asked again: a
// class that gains a method or its own -methodSignatureForSelector:, a
// subclass, a disposed peer, a thread that never met the runtime. The
// executable runs once per thread-suspend mode (KEPT_ANSWERS_SUSPEND).
// Exceptions from kept answers, in every mode: tests/e2e/exception_e2e_test.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/mono-gc.h>
#include <mono/metadata/object.h>
#include <mono/metadata/threads.h>

#include "bridge-runtime.h"
#include "delegates.h"
#include "exceptions.h"

namespace {

const char *suspend_mode()
{
  const char *mode = getenv("KEPT_ANSWERS_SUSPEND");
  return mode != nullptr ? mode : "preemptive";
}

MonoClass *make_class()
{
  static MonoClass *klass = [] {
    bridgesupport::start_runtime(BRIDGE_MANAGED_DIR, suspend_mode());
    return bridgesupport::registered_class(METHOD_LOOKUP_TYPES, "MethodLookupTypes", "Make");
  }();
  return klass;
}

MonoObject *call_make(const char *name, int parameters = 0, void **args = nullptr)
{
  MonoMethod *method = mono_class_get_method_from_name(make_class(), name, parameters);
  MonoObject *thrown = nullptr;
  MonoObject *result = mono_runtime_invoke(method, nullptr, args, &thrown);
  return thrown == nullptr ? result : nullptr;
}

id new_object(const char *name)
{
  MonoObject *handle = call_make(name);
  return handle == nullptr ? nil : *static_cast<id *>(mono_object_unbox(handle));
}

// An instance of a new native subclass of KeptBase's class (named after
// `what`), made through the managed constructor and then moved to it.
id object_of_native_subclass(const char *what, Class *subclass)
{
  id base = new_object("NewKeptBase");
  static int made = 0;
  std::string name = std::string("Kept") + what + std::to_string(made++);
  Class sub = objc_allocateClassPair(object_getClass(base), name.c_str(), 0);
  objc_registerClassPair(sub);
  object_setClass(base, sub);
  *subclass = sub;
  return base;
}

struct Triple {
  double x, y, z;
};

using IntSend = int (*)(id, SEL, int);
using NoArgSend = int (*)(id, SEL);

int send_int(id object, const char *selector, int value)
{
  return reinterpret_cast<IntSend>(objc_msgSend)(object, sel_registerName(selector), value);
}

int send_none(id object, const char *selector)
{
  return reinterpret_cast<NoArgSend>(objc_msgSend)(object, sel_registerName(selector));
}

class KeptAnswersTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_NE(make_class(), nullptr);
    pool_ = [[NSAutoreleasePool alloc] init];
  }
  void TearDown() override { [pool_ drain]; }

private:
  NSAutoreleasePool *pool_ = nil;
};

// Every shape, three times each (the first fills the kept answer, the
// others take it): scalars, peers in and out, strings both ways, a 24-byte
// structure both ways, an out parameter, a class method, a constructor.
TEST_F(KeptAnswersTest, EveryShapeGivesTheSameAnswerWhenKept)
{
  id kept = new_object("NewKeptBase");
  ASSERT_NE(kept, nil);
  id other = new_object("NewKeptBase");
  NSString *text = @"caf\u00e9 \U0001F600";
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(send_int(kept, "twice:", 21 + round), 2 * (21 + round));

    using PickSend = id (*)(id, SEL, id, id);
    EXPECT_EQ(reinterpret_cast<PickSend>(objc_msgSend)(kept, sel_registerName("pick:or:"), kept, other), other);
    EXPECT_EQ(reinterpret_cast<PickSend>(objc_msgSend)(kept, sel_registerName("pick:or:"), kept, nil), kept);

    using EchoSend = NSString *(*)(id, SEL, NSString *);
    NSString *echoed = reinterpret_cast<EchoSend>(objc_msgSend)(kept, sel_registerName("echo:"), text);
    EXPECT_TRUE([echoed isEqualToString:[text stringByAppendingString:@"!"]]) << [echoed UTF8String];
    EXPECT_EQ(reinterpret_cast<EchoSend>(objc_msgSend)(kept, sel_registerName("echo:"), nil), nil);

    using MoveSend = Triple (*)(id, SEL, Triple);
    Triple moved =
        reinterpret_cast<MoveSend>(objc_msgSend_stret)(kept, sel_registerName("move:"), Triple{1.5, 2.5, 3.5 + round});
    EXPECT_EQ(moved.x, 3.5 + round);
    EXPECT_EQ(moved.y, 5.0);
    EXPECT_EQ(moved.z, 1.5);

    using LabelSend = BOOL (*)(id, SEL, NSString **);
    NSString *label = nil;
    EXPECT_TRUE(reinterpret_cast<LabelSend>(objc_msgSend)(kept, sel_registerName("label:"), &label));
    EXPECT_TRUE([label hasPrefix:@"label-"]) << (label == nil ? "nil" : [label UTF8String]);

    EXPECT_EQ(send_none(object_getClass(kept), "version"), 5);

    id made = reinterpret_cast<id (*)(id, SEL, int)>(objc_msgSend)([object_getClass(kept) alloc],
                                                                   sel_registerName("initWithNumber:"), 40 + round);
    ASSERT_NE(made, nil);
    EXPECT_EQ(send_none(made, "number"), 40 + round);
    [made release];
  }
}

// A kept answer whose arguments are all words in registers of their own
// reads them at once, and the rest one by one: each argument from its own
// register (or the stack), of a narrow one only its own bytes, whatever the
// caller left above them; narrow results fill only their own bytes.
TEST_F(KeptAnswersTest, EveryArgumentComesFromItsOwnPlaceWhenKept)
{
  id kept = new_object("NewKeptBase");
  ASSERT_NE(kept, nil);
  const uint64_t high = 0x5a5a5a5a00000000;
  using FourSend = long (*)(id, SEL, uint64_t, uint64_t, long, id);
  using FiveSend = long (*)(id, SEL, uint64_t, uint64_t, long, id, long);
  using WordSend = uint64_t (*)(id, SEL, uint64_t);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(reinterpret_cast<FourSend>(objc_msgSend)(kept, sel_registerName("spread:and:and:and:"), high | 7,
                                                       high | 0x100 | 1, 3 + round, kept),
              7131 + 10 * round);
    EXPECT_EQ(reinterpret_cast<FourSend>(objc_msgSend)(kept, sel_registerName("spread:and:and:and:"), high | 2,
                                                       high | 0x100, 4, nil),
              2040);
    EXPECT_EQ(reinterpret_cast<FiveSend>(objc_msgSend)(kept, sel_registerName("spread:and:and:and:and:"), high | 7,
                                                       high | 1, 3, kept, 8 + round),
              71318 + round);
    // The whole of rax: the byte of the result, the rest zero.
    EXPECT_EQ(reinterpret_cast<WordSend>(objc_msgSend)(kept, sel_registerName("negative:"), high | 0xff00 | 5), 0xfbu);
    EXPECT_EQ(reinterpret_cast<WordSend>(objc_msgSend)(kept, sel_registerName("isOdd:"), high | 0x10003), 1u);
    EXPECT_EQ(reinterpret_cast<WordSend>(objc_msgSend)(kept, sel_registerName("isOdd:"), high | 0x10002), 0u);
  }
}

// A peer made for a transient parameter is disposed at the end of each
// call, kept answer or not.
TEST_F(KeptAnswersTest, ATransientArgumentsPeerIsDisposedEveryTime)
{
  id kept = new_object("NewKeptBase");
  ASSERT_NE(kept, nil);
  using ObjectSend = int (*)(id, SEL, id);
  using BoolSend = BOOL (*)(id, SEL);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    id fresh = [[NSObject alloc] init]; // no peer yet
    EXPECT_EQ(reinterpret_cast<ObjectSend>(objc_msgSend)(kept, sel_registerName("takeTransient:"), fresh), 1);
    EXPECT_TRUE(reinterpret_cast<BoolSend>(objc_msgSend)(kept, sel_registerName("lastTransientDisposed")));
    [fresh release];
  }
}

// A result the method hands over ([return: Release]) comes back owned by
// the caller, not autoreleased; another comes back autoreleased (kept
// answer or not).
TEST_F(KeptAnswersTest, AnOwnedObjectResultIsNotAutoreleased)
{
  id kept = new_object("NewKeptBase");
  ASSERT_NE(kept, nil);
  using ObjectSend = id (*)(id, SEL);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    id owned = nil, borrowed = nil;
    NSUInteger owned_in_pool = 0, borrowed_in_pool = 0;
    @autoreleasepool {
      owned = reinterpret_cast<ObjectSend>(objc_msgSend)(kept, sel_registerName("freshOwned"));
      borrowed = [reinterpret_cast<ObjectSend>(objc_msgSend)(kept, sel_registerName("fresh")) retain];
      ASSERT_NE(owned, nil);
      ASSERT_NE(borrowed, nil);
      owned_in_pool = [owned retainCount];
      borrowed_in_pool = [borrowed retainCount];
    }
    EXPECT_EQ([owned retainCount], owned_in_pool) << "the pool released the owned result";
    EXPECT_EQ([borrowed retainCount], borrowed_in_pool - 1) << "the pool did not release the other result";
    [owned release];
    [borrowed release];
  }
}

// The answer is kept per exact class: a managed subclass's override, and a
// native subclass, each get their own.
TEST_F(KeptAnswersTest, ASubclassOfAClassWithAKeptAnswerGetsItsOwn)
{
  id base = new_object("NewKeptBase");
  id derived = new_object("NewKeptDerived");
  ASSERT_NE(derived, nil);
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(send_none(base, "which"), 1);
    EXPECT_EQ(send_none(derived, "which"), 2);
  }
  Class sub = Nil;
  id native = object_of_native_subclass("NativeSub", &sub);
  for (int round = 0; round < 3; round++) {
    EXPECT_EQ(send_none(native, "which"), 1);
    EXPECT_EQ(send_none(derived, "which"), 2);
  }
}

// A class gains, between two messages, its own method for the selector with
// another signature (here: no result): the next message follows it.
TEST_F(KeptAnswersTest, AClassGainingAMethodBetweenTwoMessagesIsAskedAgain)
{
  Class sub = Nil;
  id object = object_of_native_subclass("Gains", &sub);
  SEL sel = sel_registerName("twice:");
  EXPECT_EQ(send_int(object, "twice:", 4), 8);
  EXPECT_EQ(send_int(object, "twice:", 5), 10);
  Method inherited = class_getInstanceMethod(sub, sel);
  ASSERT_TRUE(class_addMethod(sub, sel, method_getImplementation(inherited), "v20@0:8i16"));
  EXPECT_EQ(send_int(object, "twice:", 6), 0) << "the kept answer still read the old signature";
}

// A class answering -methodSignatureForSelector: itself may answer
// differently from one message to the next without any class changing: its
// messages are never answered from what an earlier one kept.
std::atomic<bool> signature_without_result{false};

NSMethodSignature *switching_signature(id self, SEL cmd, SEL sel)
{
  return [NSMethodSignature signatureWithObjCTypes:signature_without_result ? "v20@0:8i16" : "i20@0:8i16"];
}

TEST_F(KeptAnswersTest, AClassWithItsOwnMethodSignatureForSelectorIsAskedEveryTime)
{
  Class sub = Nil;
  id object = object_of_native_subclass("OwnSignature", &sub);
  ASSERT_TRUE(class_addMethod(sub, sel_registerName("methodSignatureForSelector:"),
                              reinterpret_cast<IMP>(switching_signature), "@24@0:8:16"));
  signature_without_result = false;
  EXPECT_EQ(send_int(object, "twice:", 4), 8);
  EXPECT_EQ(send_int(object, "twice:", 5), 10);
  signature_without_result = true;
  EXPECT_EQ(send_int(object, "twice:", 6), 0) << "answered from a kept signature";
  signature_without_result = false;
  EXPECT_EQ(send_int(object, "twice:", 7), 14);
}

// After the receiver's peer is disposed, a message does not run on it: the
// engine asks the binding, which gives the object a peer again.
TEST_F(KeptAnswersTest, ADisposedPeerIsNotTheReceiverOfAKeptAnswer)
{
  id object = [new_object("NewKeptBase") retain]; // outlives its peer
  int number = send_none(object, "number");
  EXPECT_EQ(send_none(object, "number"), number);
  void *args[] = {&object};
  ASSERT_NE(call_make("DisposePeer", 1, args), nullptr);
  int again = send_none(object, "number");
  EXPECT_NE(again, number) << "ran on the disposed peer";
  EXPECT_EQ(send_none(object, "number"), again) << "the new peer stays";
  [object release];
}

// The same for an object argument: a peer the thread met for it before is
// not handed out again once disposed.
TEST_F(KeptAnswersTest, ADisposedArgumentPeerIsNotHandedOutAgain)
{
  id kept = new_object("NewKeptBase");
  id argument = [new_object("NewKeptBase") retain]; // outlives its peer
  using NumberOf = int (*)(id, SEL, id);
  SEL sel = sel_registerName("numberOf:");
  int number = reinterpret_cast<NumberOf>(objc_msgSend)(kept, sel, argument);
  EXPECT_EQ(reinterpret_cast<NumberOf>(objc_msgSend)(kept, sel, argument), number);
  void *args[] = {&argument};
  ASSERT_NE(call_make("DisposePeer", 1, args), nullptr);
  int again = reinterpret_cast<NumberOf>(objc_msgSend)(kept, sel, argument);
  EXPECT_NE(again, number) << "handed the disposed peer";
  EXPECT_EQ(reinterpret_cast<NumberOf>(objc_msgSend)(kept, sel, argument), again);
  [argument release];
}

// The engine keeps the addresses of the receiver's and the arguments' peers
// between messages while the collector has not stopped the world; a
// collection moves young peers, and the next messages must find them
// where they went (not read what was left at the old addresses).
TEST_F(KeptAnswersTest, PeersMovedByACollectionAreFoundWhereTheyWent)
{
  using NumberOf = int (*)(id, SEL, id);
  SEL sel = sel_registerName("numberOf:");
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    id kept = [new_object("NewKeptBase") retain];
    id argument = [new_object("NewKeptBase") retain];
    int own = send_none(kept, "number");
    int number = reinterpret_cast<NumberOf>(objc_msgSend)(kept, sel, argument);
    EXPECT_EQ(reinterpret_cast<NumberOf>(objc_msgSend)(kept, sel, argument), number);
    mono_gc_collect(mono_gc_max_generation());
    // New objects where the peers were.
    for (int i = 0; i < 20000; i++)
      mono_string_new(mono_domain_get(), "filler filler filler filler");
    EXPECT_EQ(reinterpret_cast<NumberOf>(objc_msgSend)(kept, sel, argument), number);
    EXPECT_EQ(send_none(kept, "number"), own);
    [argument release];
    [kept release];
  }
}

// Strings cross both ways whole: empty, with embedded NULs, outside the
// basic plane, and longer than any buffer on the stack.
TEST_F(KeptAnswersTest, StringsCrossWholeBothWays)
{
  id kept = new_object("NewKeptBase");
  const unichar with_nul[] = {'a', 0, 'b', 0, 0xe9, 0xd83d, 0xde00};
  std::vector<unichar> long_text(5000);
  for (size_t i = 0; i < long_text.size(); i++)
    long_text[i] = static_cast<unichar>(i % 3 == 0 ? 0 : 0x4e00 + i % 500);
  NSString *cases[] = {
      @"",
      [NSString stringWithCharacters:with_nul length:sizeof with_nul / sizeof with_nul[0]],
      [NSString stringWithCharacters:long_text.data() length:long_text.size()],
      @"plain ascii",
  };
  using EchoSend = NSString *(*)(id, SEL, NSString *);
  for (int round = 0; round < 2; round++) {
    for (NSString *text : cases) {
      NSString *echoed = reinterpret_cast<EchoSend>(objc_msgSend)(kept, sel_registerName("echo:"), text);
      ASSERT_NE(echoed, nil);
      EXPECT_EQ([echoed length], [text length] + 1);
      EXPECT_TRUE([echoed isEqualToString:[text stringByAppendingString:@"!"]]) << "length " << [text length];
    }
  }
}

// A string result is made through NSString's +allocWithZone: as it stands:
// one replaced after earlier results were made is asked too.
int replaced_string_allocs = 0;
IMP original_string_alloc_with_zone = nullptr;

id counting_string_alloc_with_zone(id self, SEL cmd, NSZone *zone)
{
  replaced_string_allocs++;
  return reinterpret_cast<id (*)(id, SEL, NSZone *)>(original_string_alloc_with_zone)(self, cmd, zone);
}

TEST_F(KeptAnswersTest, AStringResultIsAllocatedAsNSStringAllocatesNow)
{
  id kept = new_object("NewKeptBase");
  using EchoSend = NSString *(*)(id, SEL, NSString *);
  SEL echo = sel_registerName("echo:");
  for (int round = 0; round < 2; round++)
    EXPECT_TRUE([reinterpret_cast<EchoSend>(objc_msgSend)(kept, echo, @"before") isEqualToString:@"before!"]);
  Method alloc_with_zone = class_getClassMethod([NSString class], @selector(allocWithZone:));
  original_string_alloc_with_zone =
      method_setImplementation(alloc_with_zone, reinterpret_cast<IMP>(counting_string_alloc_with_zone));
  replaced_string_allocs = 0;
  NSString *echoed = reinterpret_cast<EchoSend>(objc_msgSend)(kept, echo, @"after");
  method_setImplementation(alloc_with_zone, original_string_alloc_with_zone);
  EXPECT_TRUE([echoed isEqualToString:@"after!"]);
  EXPECT_GE(replaced_string_allocs, 1);
}

// An object result whose peer nothing else references comes back retained
// and autoreleased: it stays valid, and its peer stays its peer, through
// collections until the caller's pool drains (the kept answer's path too).
TEST_F(KeptAnswersTest, AFreshObjectResultStaysValidUntilThePoolDrains)
{
  id kept = new_object("NewKeptBase");
  using FreshSend = id (*)(id, SEL);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    @autoreleasepool {
      id fresh = reinterpret_cast<FreshSend>(objc_msgSend)(kept, sel_registerName("fresh"));
      ASSERT_NE(fresh, nil);
      EXPECT_GE([fresh retainCount], 2u) << "the peer's reference and the pool's";
      int number = send_none(fresh, "number");
      for (int i = 0; i < 3; i++) {
        mono_gc_collect(mono_gc_max_generation());
        for (int j = 0; j < 20000; j++)
          mono_string_new(mono_domain_get(), "filler filler filler filler");
      }
      EXPECT_EQ(send_none(fresh, "number"), number) << "the peer was collected";
    }
  }
}

// Threads the runtime never met send messages whose answers are kept (and,
// on some, first messages of a class nobody sent yet), all at once.
TEST_F(KeptAnswersTest, FirstMessagesOnNewThreadsAtOnce)
{
  id kept = new_object("NewKeptBase");
  ASSERT_EQ(send_int(kept, "twice:", 1), 2);
  constexpr int kThreads = 12, kRounds = 40;
  std::vector<id> fresh;
  for (int t = 0; t < kThreads; t++) {
    Class sub = Nil;
    fresh.push_back(object_of_native_subclass("Storm", &sub));
  }
  std::atomic<bool> go{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      while (!go.load())
        std::this_thread::yield();
      @autoreleasepool {
        for (int round = 0; round < kRounds; round++) {
          wrong += send_int(kept, "twice:", round + t) != 2 * (round + t);
          wrong += send_int(fresh[(t + round) % kThreads], "twice:", round) != 2 * round;
          wrong += send_none(fresh[t], "which") != 1;
        }
      }
    });
  go = true;
  for (std::thread &thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A method whose native signature holds a type the x86-64 layer cannot
// pass, as a native subclass may declare it: a structure result too large
// for registers from an entry point that returns in registers (the
// platform's signature parser reads past the end of a long double and ends
// the process on a bit-field of this runtime's form, so those are refused
// only in the engine's and the layer's own tests). Refused with a managed
// exception that names the type, the selector and the managed method; the
// process goes on.
std::string refusal_of(const char *types, void (*send)(id))
{
  Class sub = Nil;
  id object = object_of_native_subclass("Refuses", &sub);
  SEL sel = sel_registerName("twice:");
  EXPECT_TRUE(class_addMethod(sub, sel, method_getImplementation(class_getInstanceMethod(sub, sel)), types));
  @try {
    send(object);
  } @catch (NSException *exception) {
    return [[exception reason] UTF8String];
  }
  return "(no exception)";
}

TEST_F(KeptAnswersTest, ATypeTheLayerCannotPassIsRefusedNamingTheMethod)
{
  BRIDGE_SKIP_UNLESS_NATIVE_CATCH();
  bridgesupport::NativeCatchMode mode;
  const std::string named =
      "Additional information:\n\tSelector: twice:\n\tMethod: MethodLookupTypes.KeptBase:Twice (int)\n";
  struct Row {
    const char *types;
    void (*send)(id);
    std::string expected;
  };
  const Row rows[] = {
      {"{Triple=ddd}20@0:8i16",
       [](id object) { reinterpret_cast<int (*)(id, SEL, int)>(objc_msgSend)(object, sel_registerName("twice:"), 3); },
       "Brevane.iOS: Cannot marshal struct return type {Triple=ddd} (size: 24)\n" + named},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.types);
    for (int round = 0; round < 2; round++)
      EXPECT_EQ(refusal_of(row.types, row.send), row.expected);
  }
  // The process goes on, and so do the class's other messages.
  EXPECT_EQ(send_int(new_object("NewKeptBase"), "twice:", 4), 8);
}

} // namespace
