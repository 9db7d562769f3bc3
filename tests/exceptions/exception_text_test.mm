// The chain text, the embedder hook, the exception properties and the
// answers that need no managed callback, in a process with a running JIT.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/exception.h>
#include <mono/metadata/object.h>

#include "exceptions.h"

namespace {

void start_jit()
{
  static bool started = [] {
    mono_jit_init_version("exceptions-test", "v4.0.30319");
    return true;
  }();
  (void)started;
}

MonoObject *exception(const char *type, const char *message, MonoObject *inner = nullptr)
{
  MonoObject *e =
      reinterpret_cast<MonoObject *>(mono_exception_from_name_msg(mono_get_corlib(), "System", type, message));
  if (inner != nullptr)
    mono_field_set_value(e, mono_class_get_field_from_name(mono_get_exception_class(), "_innerException"), inner);
  return e;
}

// "level 0" (an ApplicationException) with `inner` nested Exceptions "level 1"...
MonoObject *nested(int inner)
{
  MonoObject *e = nullptr;
  for (int level = inner; level > 0; level--)
    e = exception("Exception", ("level " + std::to_string(level)).c_str(), e);
  return exception("ApplicationException", "level 0", e);
}

std::string chain_text(MonoObject *e)
{
  @autoreleasepool {
    return [brevane_print_all_exceptions(e) UTF8String];
  }
}

TEST(ChainText, ElevenBlocksAtMostWithExactHeadingsAndFormat)
{
  start_jit();
  // Never thrown, so no stack trace: the formatter gets a null string.
  std::string expected = "Unhandled managed exception:\nlevel 0 (System.ApplicationException)\n(null)\n";
  for (int level = 1; level <= 10; level++)
    expected += " --- inner exception ---\nlevel " + std::to_string(level) + " (System.Exception)\n(null)\n";
  EXPECT_EQ(chain_text(nested(15)), expected);
}

TEST(ChainText, EndsWithTheLastInnerException)
{
  start_jit();
  EXPECT_EQ(chain_text(nested(1)), "Unhandled managed exception:\nlevel 0 (System.ApplicationException)\n(null)\n"
                                   " --- inner exception ---\nlevel 1 (System.Exception)\n(null)\n");
  EXPECT_EQ(chain_text(nullptr), "");
}

struct HookCall {
  MonoObject *exception;
  std::string type_name, message;
  bool has_trace;
};
std::vector<HookCall> hook_calls;

TEST(ChainText, HookSeesOnlyTheOutermostExceptionOfEachChain)
{
  start_jit();
  brevane_install_unhandled_exception_hook([](MonoObject *e, const char *type, const char *message, const char *trace) {
    hook_calls.push_back({e, type, message != nullptr ? message : "(null)", trace != nullptr});
  });
  MonoObject *outer = nested(15);
  chain_text(outer);
  chain_text(outer);
  brevane_install_unhandled_exception_hook(nullptr);
  chain_text(outer);

  ASSERT_EQ(hook_calls.size(), 2u);
  for (const HookCall &call : hook_calls) {
    EXPECT_EQ(call.exception, outer);
    EXPECT_EQ(call.type_name, "System.ApplicationException");
    EXPECT_EQ(call.message, "level 0");
    EXPECT_FALSE(call.has_trace);
  }
}

TEST(ExceptionProperties, VirtualLookupUsesTheOverride)
{
  start_jit();
  MonoDomain *domain = mono_domain_get();
  MonoObject *e = reinterpret_cast<MonoObject *>(
      mono_exception_from_name_two_strings(mono_get_corlib(), "System", "ArgumentException",
                                           mono_string_new(domain, "bad value"), mono_string_new(domain, "amount")));
  char *plain = fetch_exception_property_string(e, "get_Message", false);
  char *overridden = fetch_exception_property_string(e, "get_Message", true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(overridden, nullptr);
  EXPECT_STREQ(plain, "bad value");
  // ArgumentException's Message names the parameter.
  EXPECT_NE(std::string(overridden).find("amount"), std::string::npos) << overridden;
  mono_free(plain);
  mono_free(overridden);
  EXPECT_EQ(fetch_exception_property_string(e, "get_StackTrace", true), nullptr);
}

TEST(CreateException, IsASystemExceptionWithTheMessage)
{
  start_jit();
  MonoObject *e = reinterpret_cast<MonoObject *>(brevane_create_exception("made by the host"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(mono_object_get_class(e), mono_get_exception_class());
  char *message = fetch_exception_property_string(e, "get_Message", true);
  EXPECT_STREQ(message, "made by the host");
  mono_free(message);
}

TEST(ProcessManagedException, NullAndZeroAreNoOps)
{
  brevane_process_managed_exception(nullptr);
  brevane_process_managed_exception_gchandle(0);
  brevane_ftnptr_exception_handler(0);
}

TEST(MarshalingDisabled, ByModeAndCooperativeGC)
{
  struct Row {
    bool coop;
    int32_t mode;
    bool disabled;
  };
  // No managed debugger is attached here, so Default does not disable.
  const Row rows[] = {{false, 0, false}, {false, 1, false}, {false, 2, false}, {false, 3, false}, {false, 4, true},
                      {false, 5, false}, {true, 0, false},  {true, 1, false},  {true, 4, false}};
  bool coop = brevane_is_gc_coop;
  int32_t mode = brevane_marshal_managed_exception_mode;
  for (const Row &row : rows) {
    brevane_is_gc_coop = row.coop;
    brevane_marshal_managed_exception_mode = row.mode;
    EXPECT_EQ(brevane_is_managed_exception_marshaling_disabled(), row.disabled)
        << "coop=" << row.coop << " mode=" << row.mode;
  }
  brevane_is_gc_coop = coop;
  brevane_marshal_managed_exception_mode = mode;
}

} // namespace
