#include "bridge-fixture.h"

#include <objc/message.h>

#include <signal.h>
#include <stdio.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/mono-gc.h>

#include "bridge-runtime.h"
#include "runtime.h"

namespace bridgetest {

void BridgeTest::SetUpTestSuite()
{
  // Death tests start a fresh copy of the process: forking one that has
  // collector and finalizer threads is not safe.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bridgesupport::start_runtime(BRIDGE_MANAGED_DIR);
}

void BridgeTest::SetUp()
{
  pool_ = [[NSAutoreleasePool alloc] init];
}

void BridgeTest::TearDown()
{
  [pool_ drain];
  pool_ = nil;
}

Class user_class()
{
  return bridgesupport::user_class("BridgeTestUserType", [NSObject class]);
}

Class word_only_class()
{
  return bridgesupport::user_class("BridgeTestWordOnlyType", [NSObject class], bridgesupport::WordTrampolines);
}

Native::Native(Class cls) : object_([[cls alloc] init]) {}

Native::~Native()
{
  reset();
}

void Native::reset()
{
  if (object_ != nil)
    [object_ release];
  object_ = nil;
}

unsigned long retain_count(id object)
{
  return [object retainCount];
}

void retain_to(id object, unsigned long count)
{
  while ([object retainCount] < count)
    [object retain];
}

void retain_bypassing_trampoline(id object)
{
  IMP retain = class_getMethodImplementation([NSObject class], @selector(retain));
  reinterpret_cast<id (*)(id, SEL)>(retain)(object, @selector(retain));
}

Peer::Peer(id native, uint8_t flags) : object_(mono_object_new(mono_domain_get(), nsobject_class))
{
  pin_ = mono_gchandle_new(object_, true);
  brevane_set_nsobject_handle(object_, native);
  brevane_set_nsobject_flags(object_, flags);
}

Peer::~Peer()
{
  // Leaves the binding's finalizer nothing to release.
  brevane_set_nsobject_handle(object_, nil);
  brevane_set_nsobject_flags(object_, NativeObjectFlagsDisposed);
  mono_gchandle_free(pin_);
}

DropToggleRefOnExit::~DropToggleRefOnExit()
{
  brevane_set_nsobject_flags(peer_, brevane_get_nsobject_flags(peer_) | NativeObjectFlagsDisposed);
  full_collection();
}

void full_collection()
{
  mono_gc_collect(mono_gc_max_generation());
}

void abort_without_crash_report()
{
  signal(SIGABRT, SIG_DFL);
}

HandleKind handle_kind(uint32_t handle)
{
  static const uint32_t mask = 7;
  static const uint32_t strong_tag = [] {
    MonoObject *probe = mono_object_new(mono_domain_get(), mono_get_object_class());
    uint32_t h = mono_gchandle_new(probe, false);
    mono_gchandle_free(h);
    return h & mask;
  }();
  static const uint32_t weak_tag = [] {
    MonoObject *probe = mono_object_new(mono_domain_get(), mono_get_object_class());
    uint32_t h = mono_gchandle_new_weakref(probe, true);
    mono_gchandle_free(h);
    return h & mask;
  }();
  if (strong_tag == weak_tag)
    return HandleKind::Other; // the encoding is not what this helper knows
  if ((handle & mask) == strong_tag)
    return HandleKind::Strong;
  if ((handle & mask) == weak_tag)
    return HandleKind::WeakTrackingResurrection;
  return HandleKind::Other;
}

bool is_paired(id native)
{
  static MonoMethod *method = mono_class_get_method_from_name(runtime_class, "IsPaired", 1);
  void *args[] = {&native};
  MonoObject *thrown = nullptr;
  MonoObject *result = mono_runtime_invoke(method, nullptr, args, &thrown);
  return thrown == nullptr && *static_cast<uint8_t *>(mono_object_unbox(result)) != 0;
}

ManagedException take_exception(uint32_t handle)
{
  ManagedException result;
  MonoObject *exception = mono_gchandle_get_target(handle);
  MonoClass *klass = mono_object_get_class(exception);
  result.type = std::string(mono_class_get_namespace(klass)) + "." + mono_class_get_name(klass);
  MonoProperty *property = mono_class_get_property_from_name(klass, "Message");
  MonoObject *thrown = nullptr;
  auto *message = reinterpret_cast<MonoString *>(mono_property_get_value(property, exception, nullptr, &thrown));
  if (message != nullptr) {
    char *text = mono_string_to_utf8(message);
    result.message = text;
    mono_free(text);
  }
  mono_gchandle_free(handle);
  return result;
}

MonoClass *binding_class(const char *name_space, const char *name)
{
  return mono_class_from_name(platform_image, name_space, name);
}

static MonoImage *test_image()
{
  static MonoImage *image = [] {
    MonoAssembly *assembly = mono_domain_assembly_open(mono_domain_get(), BRIDGE_TEST_TYPES);
    return assembly == nullptr ? nullptr : mono_assembly_get_image(assembly);
  }();
  return image;
}

MonoClass *test_class(const char *name)
{
  return mono_class_from_name(test_image(), "BridgeTestTypes", name);
}

MonoMethod *test_method(const char *class_name, const char *method, int parameters)
{
  return mono_class_get_method_from_name(test_class(class_name), method, parameters);
}

MonoObject *invoke_static(MonoMethod *method, void *argument)
{
  void *args[] = {&argument};
  MonoObject *thrown = nullptr;
  return mono_runtime_invoke(method, nullptr, args, &thrown);
}

std::string pointer_text(const void *pointer)
{
  char text[32];
  snprintf(text, sizeof text, "%p", pointer);
  return text;
}

} // namespace bridgetest
