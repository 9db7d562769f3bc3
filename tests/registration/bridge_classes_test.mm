// The generated bridge classes as the Objective-C runtime registered them
// when this executable loaded: the registrar's counts of classes, methods
// and trampolines hold as invariants of what exists, and every class has
// the shape of its kind.
#include <gtest/gtest.h>

#include <objc/runtime.h>
#include <string.h>

#include <map>
#include <set>
#include <string>

#include "registrar-generated.h"

namespace {

const BrevaneBridgeCounts &counts = __brevane_bridge_counts;

// The selectors a class defines itself (not inherited), the destruct step
// included.
std::set<std::string> own_methods(Class cls)
{
  std::set<std::string> names;
  unsigned count = 0;
  Method *methods = class_copyMethodList(cls, &count);
  for (unsigned i = 0; i < count; i++) {
    const char *name = sel_getName(method_getName(methods[i]));
    names.insert(name);
  }
  free(methods);
  return names;
}

bool has_own_method(Class cls, const char *name)
{
  unsigned count = 0;
  Method *methods = class_copyMethodList(cls, &count);
  bool found = false;
  for (unsigned i = 0; i < count && !found; i++)
    found = strcmp(sel_getName(method_getName(methods[i])), name) == 0;
  free(methods);
  return found;
}

bool has_own_ivar(Class cls, const char *name)
{
  unsigned count = 0;
  Ivar *ivars = class_copyIvarList(cls, &count);
  bool found = false;
  for (unsigned i = 0; i < count && !found; i++)
    found = strcmp(ivar_getName(ivars[i]), name) == 0;
  free(ivars);
  return found;
}

std::map<std::string, const BrevaneBridgeClass *> classes_by_name()
{
  std::map<std::string, const BrevaneBridgeClass *> rows;
  for (int i = 0; i < counts.classes; i++)
    rows[__brevane_bridge_classes[i].name] = &__brevane_bridge_classes[i];
  return rows;
}

TEST(BridgeClassCounts, KindsAndMethodKindsAddUp)
{
  EXPECT_EQ(counts.classes, counts.protocol_models + counts.roots + counts.subclasses);
  EXPECT_EQ(counts.roots, counts.roots_over_nsobject + counts.roots_over_cifilter);
  EXPECT_EQ(counts.bridge_methods, 5 * counts.roots) << "release, retain, the GC-handle pair, the destruct step";
  EXPECT_EQ(counts.conforms_to_protocol, counts.roots);
  EXPECT_EQ(counts.methods, counts.bridge_methods + counts.conforms_to_protocol + counts.init + counts.init_with_coder +
                                counts.other_constructors + counts.exported);
  // Every method that reaches managed code owns one cache slot.
  EXPECT_EQ(counts.cache_slots, counts.methods - counts.bridge_methods);
  EXPECT_LE(counts.class_methods, counts.exported);
  // Methods of one shape share a trampoline.
  EXPECT_GE(counts.trampolines, 1);
  EXPECT_LE(counts.single_use_trampolines, counts.trampolines);
  EXPECT_LT(counts.trampolines, counts.cache_slots);
  EXPECT_LE(counts.trampolines - counts.single_use_trampolines,
            (counts.cache_slots - counts.single_use_trampolines) / 2)
      << "a shared trampoline serves at least two methods";
  // Every init shares one trampoline, as does every initWithCoder: and every
  // conformsToProtocol:.
  EXPECT_EQ(counts.init_trampolines, 1);
  EXPECT_EQ(counts.init_with_coder_trampolines, 1);
  EXPECT_EQ(counts.conforms_to_protocol_trampolines, 1);
  // The binding stand-in has every kind, and roots over both superclasses.
  EXPECT_GT(counts.protocol_models, 0);
  EXPECT_GT(counts.roots_over_nsobject, 0);
  EXPECT_GT(counts.roots_over_cifilter, 0);
  EXPECT_GT(counts.subclasses, 0);
  EXPECT_GE(counts.class_methods, 1);
}

TEST(BridgeClassCounts, TheRuntimeHasEveryClassWithTheCountedMethods)
{
  int models = 0, roots = 0, subclasses = 0, over_nsobject = 0, over_cifilter = 0;
  int methods = 0, init = 0, init_with_coder = 0, conforms = 0, class_methods = 0;
  auto rows = classes_by_name();
  for (int i = 0; i < counts.classes; i++) {
    const BrevaneBridgeClass &row = __brevane_bridge_classes[i];
    Class cls = objc_getClass(row.name);
    ASSERT_NE(cls, nullptr) << row.name << " is registered at load";
    std::set<std::string> instance = own_methods(cls), statics = own_methods(object_getClass(cls));
    EXPECT_EQ(static_cast<int>(instance.size() + statics.size()), row.methods) << row.name;
    methods += static_cast<int>(instance.size() + statics.size());
    class_methods += static_cast<int>(statics.size());
    init += static_cast<int>(instance.count("init"));
    init_with_coder += static_cast<int>(instance.count("initWithCoder:"));
    conforms += static_cast<int>(instance.count("conformsToProtocol:"));

    Class super = class_getSuperclass(cls);
    const char *super_name = class_getName(super);
    bool user_type = class_getInstanceMethod(cls, sel_registerName("brevaneSetGCHandle:")) != nullptr;
    switch (row.kind) {
    case BrevaneBridgeModel:
      models++;
      EXPECT_STREQ(super_name, "NSObject") << row.name;
      EXPECT_FALSE(user_type) << row.name << ": models carry no GC-handle word";
      EXPECT_EQ(class_getInstanceVariable(cls, "__monoObjectGCHandle"), nullptr) << row.name;
      EXPECT_EQ(instance.count(".cxx_construct"), 0u) << row.name;
      for (const std::string &name : instance)
        EXPECT_TRUE(name == "init" || name == "initWithCoder:") << row.name << " " << name;
      break;
    case BrevaneBridgeRoot:
      roots++;
      over_nsobject += strcmp(super_name, "NSObject") == 0;
      over_cifilter += strcmp(super_name, "CIFilter") == 0;
      EXPECT_EQ(rows.count(super_name), 0u) << row.name << " derives from a system class";
      EXPECT_TRUE(has_own_ivar(cls, "__monoObjectGCHandle")) << row.name;
      for (const char *name :
           {"release", "retain", "brevaneGetGCHandle", "brevaneSetGCHandle:", ".cxx_destruct", "conformsToProtocol:"})
        EXPECT_EQ(instance.count(name), 1u) << row.name << " " << name;
      EXPECT_EQ(instance.count(".cxx_construct"), 0u) << row.name << ": the word starts zero-filled";
      EXPECT_TRUE(user_type) << row.name;
      break;
    case BrevaneBridgeSubclass: {
      subclasses++;
      auto parent = rows.find(super_name);
      ASSERT_NE(parent, rows.end()) << row.name << " derives from a generated class";
      EXPECT_NE(parent->second->kind, BrevaneBridgeModel) << row.name;
      EXPECT_FALSE(has_own_ivar(cls, "__monoObjectGCHandle")) << row.name << " inherits the word";
      EXPECT_NE(class_getInstanceVariable(cls, "__monoObjectGCHandle"), nullptr) << row.name;
      EXPECT_EQ(instance.count("retain"), 0u) << row.name;
      EXPECT_EQ(instance.count(".cxx_destruct"), 0u) << row.name << ": the root's destruct step serves it";
      EXPECT_TRUE(user_type) << row.name;
      break;
    }
    default:
      ADD_FAILURE() << row.name << " has kind " << row.kind;
    }
  }
  EXPECT_EQ(models, counts.protocol_models);
  EXPECT_EQ(roots, counts.roots);
  EXPECT_EQ(subclasses, counts.subclasses);
  EXPECT_EQ(over_nsobject, counts.roots_over_nsobject);
  EXPECT_EQ(over_cifilter, counts.roots_over_cifilter);
  EXPECT_EQ(methods, counts.methods);
  EXPECT_EQ(init, counts.init);
  EXPECT_EQ(init_with_coder, counts.init_with_coder);
  EXPECT_EQ(conforms, counts.conforms_to_protocol);
  EXPECT_EQ(class_methods, counts.class_methods);
}

TEST(BridgeClassCounts, EveryGeneratedClassFillsItsClassMapRow)
{
  brevane_create_classes_Brevane_iOS();
  std::set<Class> handles;
  for (int i = 0; i < __brevane_registration_map.class_map_count; i++) {
    // Copied first: the entries are packed, so the field is not aligned.
    Class handle = __brevane_registration_map.class_map[i].handle;
    handles.insert(handle);
  }
  for (int i = 0; i < counts.classes; i++)
    EXPECT_EQ(handles.count(objc_getClass(__brevane_bridge_classes[i].name)), 1u) << __brevane_bridge_classes[i].name;
}

TEST(BridgeClassNames, ExplicitAndDerivedNames)
{
  auto rows = classes_by_name();
  for (const char *name : {
           "__NSObject_Disposer",
           "__BrevaneActionDispatcher",
           "__BrevaneObjectObserver",                              // explicit names
           "Foundation_NSSynchronizationContextDispatcher",        // the full managed name
           "Foundation_NSNotificationCenter_ObserverToken",        // nesting: one underscore
           "Foundation_NSCache__NSCacheDelegate",                  // a nested name beginning with "_"
           "Foundation_NSUserDefaults___Brevane_DefaultsObserver", // a nested name beginning with "__"
           "NSCacheDelegate",
           "NSCoding", // models under their protocol's name
           "CoreImage_CIColorInvert",
           "CoreImage_CIPhotoEffectNoir",
       })
    EXPECT_EQ(rows.count(name), 1u) << name;
}

TEST(BridgeClassProtocols, ClassesAdoptTheProtocolsOfTheirTypes)
{
  Protocol *cache_delegate = objc_getProtocol("NSCacheDelegate");
  Protocol *copying = objc_getProtocol("NSCopying");
  Protocol *coding = objc_getProtocol("NSCoding");
  ASSERT_NE(cache_delegate, nullptr);
  EXPECT_TRUE(class_conformsToProtocol(objc_getClass("NSCacheDelegate"), cache_delegate));
  // The combined model adopts both of its protocols.
  EXPECT_TRUE(class_conformsToProtocol(objc_getClass("NSCacheSource"), cache_delegate));
  EXPECT_TRUE(class_conformsToProtocol(objc_getClass("NSCacheSource"), copying));
  EXPECT_TRUE(class_conformsToProtocol(objc_getClass("NSCoding"), coding));
  EXPECT_TRUE(has_own_method(objc_getClass("NSCoding"), "initWithCoder:")) << "the one model with initWithCoder:";
  EXPECT_FALSE(has_own_method(objc_getClass("NSCacheDelegate"), "initWithCoder:"));
  EXPECT_TRUE(class_conformsToProtocol(objc_getClass("Foundation_NSCache__NSCacheDelegate"), cache_delegate));
  EXPECT_TRUE(class_conformsToProtocol(objc_getClass("CoreImage_CIColorInvert"), objc_getProtocol("CIFilterProtocol")));
}

TEST(BridgeClassMethods, MethodsSharingATrampolineKeepTheirOwnParameterTypes)
{
  // conformsToProtocol: and isOddAddress: are both (BOOL)(pointer-sized
  // value) for their trampoline; natively one takes a Protocol *, the other
  // a void *.
  Class probe = objc_getClass("__BrevaneMarshalProbe");
  ASSERT_NE(probe, nullptr);
  const struct {
    const char *selector;
    const char *argument;
  } cases[] = {
      {"conformsToProtocol:", @encode(Protocol *)},
      {"isOddAddress:", @encode(void *)},
  };
  for (const auto &c : cases) {
    Method method = class_getInstanceMethod(probe, sel_registerName(c.selector));
    ASSERT_NE(method, nullptr) << c.selector;
    char *argument = method_copyArgumentType(method, 2);
    std::string type = argument;
    free(argument);
    type.erase(type.find_last_not_of("0123456789") + 1); // the frame offset
    EXPECT_EQ(type, c.argument) << c.selector;
  }
}

} // namespace
