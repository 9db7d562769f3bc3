#include "trampoline-fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/metadata.h>

#include "bridge-runtime.h"
#include "exceptions.h"
#include "gchandle.h"
#include "peer-lookup.h"
#include "runtime.h"

namespace trampolinetest {

Slots slots;

static MonoImage *test_image()
{
  static MonoImage *image = [] {
    MonoAssembly *assembly = mono_domain_assembly_open(mono_domain_get(), TRAMPOLINE_TEST_TYPES);
    return assembly == nullptr ? nullptr : mono_assembly_get_image(assembly);
  }();
  return image;
}

MonoClass *test_class(const char *name)
{
  return mono_class_from_name(test_image(), "TrampolineTestTypes", name);
}

MonoMethod *test_method(const char *name, int parameters)
{
  return mono_class_get_method_from_name(test_class("Receiver"), name, parameters);
}

MonoMethod *test_ctor(int parameters)
{
  // The public constructors; the protected one takes an IntPtr.
  void *iter = nullptr;
  while (MonoMethod *method = mono_class_get_methods(test_class("Receiver"), &iter)) {
    if (strcmp(mono_method_get_name(method), ".ctor") != 0)
      continue;
    MonoMethodSignature *sig = mono_method_signature(method);
    if (static_cast<int>(mono_signature_get_param_count(sig)) != parameters)
      continue;
    void *params = nullptr;
    MonoType *first = mono_signature_get_params(sig, &params);
    if (first == nullptr || mono_class_from_mono_type(first) != mono_get_intptr_class())
      return method;
  }
  return nullptr;
}

MonoObject *reflection_type(MonoClass *klass)
{
  return reinterpret_cast<MonoObject *>(mono_type_get_object(mono_domain_get(), mono_class_get_type(klass)));
}

template <typename T> static T static_value(const char *name)
{
  MonoClass *klass = test_class("Receiver");
  T value{};
  mono_field_static_get_value(mono_class_vtable(mono_domain_get(), klass), mono_class_get_field_from_name(klass, name),
                              &value);
  return value;
}

int32_t static_int(const char *field)
{
  return static_value<int32_t>(field);
}

intptr_t static_intptr(const char *field)
{
  return static_value<intptr_t>(field);
}

std::string string_of(MonoObject *string)
{
  if (string == nullptr)
    return "(null)";
  char *text = mono_string_to_utf8(reinterpret_cast<MonoString *>(string));
  std::string result = text;
  mono_free(text);
  return result;
}

MonoObject *target(uint32_t handle)
{
  return handle == 0 ? nullptr : mono_gchandle_get_target(handle);
}

std::string ns_exception_text(NSException *exception)
{
  return std::string([[exception name] UTF8String]) + ": " + [[exception reason] UTF8String];
}

std::string capture_stderr_of(void (*body)(void *), void *context)
{
  char path[] = "/tmp/brevane-stderr-XXXXXX";
  int fd = mkstemp(path);
  fflush(stderr);
  int saved = dup(2);
  dup2(fd, 2);
  body(context);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

void abort_without_crash_report()
{
  signal(SIGABRT, SIG_DFL);
}

// The fake iterator and return marshaller.

static void fake_iterator(IteratorAction action, void *context, const char *type, size_t size, void *target,
                          GCHandle *exception)
{
  auto *args = static_cast<FakeArgs *>(context);
  switch (action) {
  case IteratorStart:
    args->starts++;
    args->next = 0;
    return;
  case IteratorEnd:
    args->ends++;
    return;
  default:
    break;
  }
  if (static_cast<int>(args->next) == args->fail_at) {
    *exception = mono_gchandle_new(reinterpret_cast<MonoObject *>(brevane_create_exception(args->failure)), false);
    return;
  }
  args->types.push_back(type);
  args->sizes.push_back(size);
  if (target != nullptr && args->next < args->values.size())
    memcpy(target, args->values[args->next].bytes, size < 32 ? size : 32);
  args->next++;
}

static std::vector<Returned> *returned_calls;

static void fake_marshaller(void *context, const char *type, size_t size, void *value, MonoType *return_type,
                            bool retain, MonoMethod *method, MethodDescription *desc, GCHandle *exception)
{
  Returned r;
  r.type = type;
  r.size = size;
  r.raw = value;
  if (strcmp(type, "|") != 0 && value != nullptr)
    r.value_handle = mono_gchandle_new(static_cast<MonoObject *>(value), false);
  r.return_type = return_type;
  r.retain = retain;
  r.method = method;
  r.had_desc = desc != nullptr;
  r.desc_flags = desc != nullptr ? desc->flags : 0;
  returned_calls->push_back(r);
  const char *failure = static_cast<FakeArgs *>(context)->result_failure;
  if (failure != nullptr)
    *exception = mono_gchandle_new(reinterpret_cast<MonoObject *>(brevane_create_exception(failure)), false);
}

// The replaced managed callbacks.

static void fill(MethodDescription *desc)
{
  const Lookup &lookup = slots.lookup;
  desc->method = reinterpret_cast<MonoObject *>(mono_method_get_object(mono_domain_get(), lookup.method, nullptr));
  desc->flags = lookup.flags;
  for (auto &entry : lookup.bindas)
    if (entry.first < desc->bindas_count)
      desc->bindas[entry.first] = entry.second;
}

static void get_method_for_selector(Class cls, SEL sel, bool is_static, MethodDescription *desc, GCHandle *exception)
{
  slots.method_for_selector_calls++;
  slots.last_class = cls;
  slots.last_is_static = is_static;
  fill(desc);
}

static void get_method_and_object_for_selector(Class cls, SEL sel, bool is_static, id native, MonoObject **managed,
                                               MethodDescription *desc, GCHandle *exception)
{
  slots.method_and_object_calls++;
  slots.last_class = cls;
  slots.last_is_static = is_static;
  fill(desc);
  *managed = slots.lookup.this_object;
}

static MonoObject *invoke_token_factory(const char *name, void *handle)
{
  MonoMethod *factory = mono_class_get_method_from_name(test_class("Token"), name, 1);
  void *arguments[] = {&handle};
  MonoObject *thrown = nullptr;
  return mono_runtime_invoke(factory, nullptr, arguments, &thrown);
}

static MonoObject *get_class(Class cls, GCHandle *exception)
{
  return invoke_token_factory("ForClass", cls);
}

static MonoObject *get_selector(SEL sel, GCHandle *exception)
{
  return invoke_token_factory("ForSelector", sel);
}

static uint8_t is_parameter_transient(MonoObject *method, int32_t parameter, GCHandle *exception)
{
  slots.transient_asked.push_back(parameter);
  return slots.transient.count(parameter) != 0 ? 1 : 0;
}

static uint8_t is_parameter_out(MonoObject *method, int32_t parameter, GCHandle *exception)
{
  MonoMethodSignature *sig = mono_method_signature(brevane_get_reflection_method_method(method));
  return mono_signature_param_is_out(sig, parameter) ? 1 : 0;
}

static void dispose(MonoObject *managed, GCHandle *exception)
{
  slots.disposed.push_back(brevane_get_nsobject_handle(managed));
  MonoMethod *method = mono_class_get_method_from_name(nsobject_class, "Dispose", 0);
  MonoObject *thrown = nullptr;
  mono_runtime_invoke(method, managed, nullptr, &thrown);
  if (slots.dispose_fails)
    *exception =
        mono_gchandle_new(reinterpret_cast<MonoObject *>(brevane_create_exception("The test dispose failed")), false);
}

static int32_t on_marshal_managed_exception(GCHandle handle, GCHandle *exception)
{
  return slots.managed_exception_mode;
}

// Native classes.

static id never_called(id self, SEL sel, ...)
{
  abort();
}

static int base_inits;

static id base_init_for_engine(id self, SEL sel)
{
  base_inits++;
  return self;
}

int base_init_calls()
{
  return base_inits;
}

Class base_class()
{
  static Class cls = [] {
    Class c = objc_allocateClassPair([NSObject class], "TrampolineTestBase", 0);
    class_addMethod(c, sel_registerName("initForEngine"), reinterpret_cast<IMP>(base_init_for_engine), "@@:");
    objc_registerClassPair(c);
    return c;
  }();
  return cls;
}

Class receiver_class()
{
  static Class cls = [] {
    Class c = bridgesupport::user_class("TrampolineTestReceiver", base_class());
    struct Method {
      const char *selector;
      const char *types;
    };
    const Method methods[] = {
        {"nothing", "v@:"},           {"sumA:b:c:d:", "q@:iqCs"},
        {"mixA:b:c:", "d@:dfi"},      {"echo:", "@@:@"},
        {"echoChars:", "@@:r*"},      {"identity:", "@@:@"},
        {"pointer:", "q@:@"},         {"join:", "@@:@"},
        {"peers:", "@@:@"},           {"tokens:selector:", "@@:#:"},
        {"span:tail:", "q@:{?=qq}i"}, {"produce:a:b:", "v@:@o^@o^@"},
        {"produceNull:", "v@:o^@"},   {"produceInt:", "v@:o^@"},
        {"replace:with:", "v@:^@@"},  {"refString:", "v@:^@"},
        {"plain:", "v@:^@"},          {"fail:", "i@:@"},
        {"bound:", "i@:@"},           {"boundArray:", "i@:@"},
        {"withReceiver:", "@@:i"},    {"initForEngine", "@@:"},
        {"initWithTag:", "@@:i"},     {"callback:", "i@:@"},
        {"boundNullable:", "@@:@"},
    };
    for (const Method &m : methods)
      class_addMethod(c, sel_registerName(m.selector), reinterpret_cast<IMP>(never_called), m.types);
    class_addMethod(object_getClass(c), sel_registerName("twice:"), reinterpret_cast<IMP>(never_called), "i@:i");
    return c;
  }();
  return cls;
}

id new_receiver()
{
  return [[receiver_class() alloc] init];
}

MonoObject *peer_of(id native)
{
  GCHandle exception = 0;
  MonoObject *peer =
      brevane_get_nsobject_with_type_for_ptr(native, false, mono_class_get_type(test_class("Receiver")), &exception);
  EXPECT_EQ(exception, 0u);
  return peer;
}

// The fixture.

void TrampolineTest::SetUpTestSuite()
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bridgesupport::start_runtime(TRAMPOLINE_MANAGED_DIR);
}

void TrampolineTest::SetUp()
{
  pool_ = [[NSAutoreleasePool alloc] init];
  saved_ = delegates;
  saved_mode_ = brevane_marshal_managed_exception_mode;
  // Managed exceptions are caught by the engine and processed, not unwound
  // by Mono through the test's frames.
  brevane_marshal_managed_exception_mode = MarshalManagedExceptionModeThrowObjectiveCException;
  slots = Slots();
  delegates.get_method_for_selector = get_method_for_selector;
  delegates.get_method_and_object_for_selector = get_method_and_object_for_selector;
  delegates.get_class = get_class;
  delegates.get_selector = get_selector;
  delegates.is_parameter_transient = is_parameter_transient;
  delegates.is_parameter_out = is_parameter_out;
  delegates.dispose = dispose;
  delegates.on_marshal_managed_exception = on_marshal_managed_exception;
  returned_calls = &returned;
}

void TrampolineTest::TearDown()
{
  for (Returned &r : returned)
    if (r.value_handle != 0)
      mono_gchandle_free(r.value_handle);
  delegates = saved_;
  brevane_marshal_managed_exception_mode = saved_mode_;
  [pool_ drain];
  pool_ = nil;
}

void TrampolineTest::call(int32_t kind, id receiver, const char *selector, std::vector<Arg> values, int fail_at)
{
  args = FakeArgs();
  args.fail_at = fail_at;
  args.failure = iterator_failure;
  args.result_failure = marshaller_failure;
  args.values = std::move(values);
  brevane_invoke_trampoline(kind, receiver, sel_registerName(selector), fake_iterator, fake_marshaller, &args);
}

} // namespace trampolinetest
