// Forwarding a message from a host trampoline to the native implementation
// underneath it, through hierarchies where the trampoline is installed on
// more than one class, and the frame length of a message.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include <gtest/gtest.h>

#include "bridge-fixture.h"
#include "bridge-runtime.h"
#include "delegates.h"
#include "trampolines.h"

using namespace bridgetest;

// A native class with retain and release of its own, as a framework class
// that an app type derives from may have.
@interface BridgeTestCountingBase : NSObject
@end

static int counting_base_retains;

@implementation BridgeTestCountingBase
- (id)retain
{
  counting_base_retains++;
  return [super retain];
}
@end

// Computing the frame length fails for this class's unknown selectors.
@interface BridgeTestSignatureRaiser : NSObject
@end

@implementation BridgeTestSignatureRaiser
- (NSMethodSignature *)methodSignatureForSelector:(SEL)sel
{
  [NSException raise:@"BridgeTestSignature" format:@"no signature for %s", sel_getName(sel)];
  return nil;
}
@end

namespace {

class SuperclassForwarding : public BridgeTest {};
class FrameLength : public BridgeTest {};

using bridgesupport::AllTrampolines;

Class managed_subclass_of_user_type()
{
  return bridgesupport::user_class("BridgeTestManagedSubclass", user_class(), AllTrampolines);
}

Class inheriting_subclass_of_user_type()
{
  return bridgesupport::user_class("BridgeTestInheritingSubclass", user_class(), 0);
}

Class user_type_over_counting_base()
{
  return bridgesupport::user_class("BridgeTestOverCountingBase", [BridgeTestCountingBase class], AllTrampolines);
}

// As a generated class does: its own retain, which calls the trampoline.
id generated_style_retain(id self, SEL sel)
{
  return brevane_retain_trampoline(self, sel);
}

Class generated_style_subclass_of_user_type()
{
  static Class cls = [] {
    Class c = objc_allocateClassPair(user_class(), "BridgeTestGeneratedStyle", 0);
    class_addMethod(c, @selector(retain), reinterpret_cast<IMP>(generated_style_retain), "@@:");
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

Class subclass_of_generated_style()
{
  return bridgesupport::user_class("BridgeTestBelowGeneratedStyle", generated_style_subclass_of_user_type(), 0);
}

IMP retain_trampoline()
{
  return reinterpret_cast<IMP>(trampolines.retain_tramp);
}

IMP release_trampoline()
{
  return reinterpret_cast<IMP>(trampolines.release_tramp);
}

TEST_F(SuperclassForwarding, FindsTheNearestAncestorWithAnotherImplementation)
{
  struct Row {
    const char *name;
    Class (*cls)();
    SEL sel;
    IMP (*implementation)();
    Class (*expected)();
  };
  Class (*nsobject)() = [] { return [NSObject class]; };
  const Row rows[] = {
      {"subclass of NSObject, retain", user_class, @selector(retain), retain_trampoline, nsobject},
      {"subclass of NSObject, release", user_class, @selector(release), release_trampoline, nsobject},
      {"two levels with the trampoline", managed_subclass_of_user_type, @selector(retain), retain_trampoline, nsobject},
      {"subclass inheriting the trampoline", inheriting_subclass_of_user_type, @selector(retain), retain_trampoline,
       nsobject},
      {"direct superclass with its own retain", user_type_over_counting_base, @selector(retain), retain_trampoline,
       [] { return [BridgeTestCountingBase class]; }},
      {"own retain over a class with the trampoline", generated_style_subclass_of_user_type, @selector(retain),
       retain_trampoline, nsobject},
      {"inheriting that own retain", subclass_of_generated_style, @selector(retain), retain_trampoline, nsobject},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Native object(row.cls());
    struct objc_super record = {nil, Nil};
    find_objc_method_implementation(&record, object, row.sel, row.implementation());
    EXPECT_EQ(record.self, object.get());
    EXPECT_EQ(record.super_class, row.expected());
  }
}

TEST_F(SuperclassForwarding, SendsTheMessageToThatAncestor)
{
  struct Row {
    const char *name;
    Class (*cls)();
    int base_retains;
  };
  const Row rows[] = {
      {"subclass of NSObject", user_class, 0},
      {"two levels with the trampoline", managed_subclass_of_user_type, 0},
      {"direct superclass with its own retain", user_type_over_counting_base, 1},
      {"own retain over a class with the trampoline", generated_style_subclass_of_user_type, 0},
      {"inheriting that own retain", subclass_of_generated_style, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Native object(row.cls());
    int before = counting_base_retains;
    EXPECT_EQ(brevane_invoke_objc_method_implementation(object, @selector(retain), retain_trampoline()), object.get());
    EXPECT_EQ(retain_count(object), 2u);
    EXPECT_EQ(counting_base_retains - before, row.base_retains);
    // And the trampoline itself forwards the same way.
    EXPECT_EQ([object.get() retain], object.get());
    EXPECT_EQ(retain_count(object), 3u);
    EXPECT_EQ(counting_base_retains - before, 2 * row.base_retains);
    [object.get() release];
    [object.get() release];
    EXPECT_EQ(retain_count(object), 1u);
  }
}

void nothing(id self, SEL sel) {}

// A class with one method of each encoding, for the frame length.
Class frame_class()
{
  static Class cls = [] {
    Class c = objc_allocateClassPair([NSObject class], "BridgeTestFrames", 0);
    IMP nothing_imp = reinterpret_cast<IMP>(nothing);
    class_addMethod(c, sel_registerName("plain"), nothing_imp, "v@:");
    class_addMethod(c, sel_registerName("declared"), nothing_imp, "v200@0:8");
    class_addMethod(c, sel_registerName("withChar:"), nothing_imp, "v@:c");
    class_addMethod(c, sel_registerName("withRect:"), nothing_imp, "v@:{Rect={Point=dd}{Size=dd}}");
    class_addMethod(c, sel_registerName("withDoubles:and:"), nothing_imp, "v32@0:8d16d24");
    // What the compiler writes for a long double and for a list node (a
    // pointer to its own structure, named without members).
    class_addMethod(c, sel_registerName("withLongDouble:and:"), nothing_imp, "v@:Dq");
    class_addMethod(c, sel_registerName("withNode:"), nothing_imp, "v@:{Node=^{Node}i}");
    class_addMethod(c, sel_registerName("withBitFields:"), nothing_imp, "v@:{BF=b0i3b3i5}");
    class_addMethod(c, sel_registerName("withWideBitField:"), nothing_imp, "v@:{W=b0t70}");
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

TEST_F(FrameLength, TheArgumentSlotsOrTheDeclaredSizePlusHeadroom)
{
  struct Row {
    const char *selector;
    int length;
  };
  const Row rows[] = {
      {"plain", 16 + 128},     {"declared", 200 + 128},        {"withChar:", 24 + 128},
      {"withRect:", 48 + 128}, {"withDoubles:and:", 32 + 128}, {"withLongDouble:and:", 40 + 128},
      {"withNode:", 32 + 128}, {"withBitFields:", 32 + 128},   {"withWideBitField:", 32 + 128},
  };
  Native object(frame_class());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.selector);
    EXPECT_EQ(brevane_get_frame_length(object, sel_registerName(row.selector)), row.length);
  }
  EXPECT_EQ(brevane_get_frame_length(nil, sel_registerName("plain")), 24);
}

TEST_F(FrameLength, AFailingSignatureGivesTheFallbackAndAWarning)
{
  Native object([BridgeTestSignatureRaiser class]);
  testing::internal::CaptureStderr();
  int length = brevane_get_frame_length(object, sel_registerName("unknownSelector"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(length, 512 + 128);
  // The line is whole: the prefix, the exception's description, the suffix.
  const std::string prefix = "Brevane.iOS: Failed to calculate the frame size for the method "
                             "[BridgeTestSignatureRaiser unknownSelector] (";
  const std::string suffix = "). Using a value of 512 instead.\n";
  ASSERT_GE(err.size(), prefix.size() + suffix.size()) << err;
  EXPECT_EQ(err.substr(0, prefix.size()), prefix);
  EXPECT_EQ(err.substr(err.size() - suffix.size()), suffix);
  std::string description = err.substr(prefix.size(), err.size() - prefix.size() - suffix.size());
  EXPECT_NE(description.find("no signature for unknownSelector"), std::string::npos) << description;
}

} // namespace
