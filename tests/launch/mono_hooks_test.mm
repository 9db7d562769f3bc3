// Hooks Mono calls during loading (AOT data, assembly preload) and the
// logging and start-up functions, in a process with a running JIT.
#import <Foundation/Foundation.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <mono/jit/jit.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>

#include "assembly-location.h"
#include "gchandle.h"
#include "runtime.h"
#include "tessarine-main.h"
#include "test-support.h"

using testsupport::literal;
using testsupport::TempDir;

namespace {

MonoAssembly *test_assembly()
{
  static MonoAssembly *assembly = [] {
    mono_jit_init_version("hooks-test", "v4.0.30319");
    return mono_assembly_open(TEST_ASSEMBLY_PATH, nullptr);
  }();
  return assembly;
}

int open_descriptors()
{
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr)
    n++;
  closedir(d);
  return n;
}

// The test assembly's name key, under which its .aotdata is looked for.
std::string aot_file_name()
{
  return std::string(mono_assembly_name_get_name(mono_assembly_get_name(test_assembly()))) + ".aotdata";
}

TEST(AotData, MapsTheFileFoundInTheBundle)
{
  MonoAssembly *assembly = test_assembly();
  ASSERT_NE(assembly, nullptr);
  TempDir bundle;
  brevane_set_bundle_path(bundle.path().c_str());
  bundle.file(".tessarine-64/" + aot_file_name(), "0123456789");

  void *handle = reinterpret_cast<void *>(1);
  unsigned char *data = brevane_load_aot_data(assembly, 10, nullptr, &handle);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(handle, data);
  EXPECT_EQ(memcmp(data, "0123456789", 10), 0);
  brevane_free_aot_data(assembly, 10, nullptr, handle);
}

TEST(AotData, MissingOrUnmappableFilesGiveNullAndLeakNoDescriptor)
{
  MonoAssembly *assembly = test_assembly();
  ASSERT_NE(assembly, nullptr);
  TempDir bundle;
  brevane_set_bundle_path(bundle.path().c_str());
  void *handle = reinterpret_cast<void *>(1);
  EXPECT_EQ(brevane_load_aot_data(assembly, 10, nullptr, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);

  // A directory opens read-only but cannot be mapped.
  bundle.dir(aot_file_name());
  int before = open_descriptors();
  EXPECT_EQ(brevane_load_aot_data(assembly, 10, nullptr, &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(open_descriptors(), before);
}

// Mono reads `size` bytes of the data, as its image records: a file of
// another size is not mapped (a shorter one would fault past its end).
TEST(AotData, FilesOfAnotherSizeThanTheImageNeedsGiveNull)
{
  MonoAssembly *assembly = test_assembly();
  ASSERT_NE(assembly, nullptr);
  for (const char *content : {"", "01234", "0123456789+"}) {
    SCOPED_TRACE(content);
    TempDir bundle;
    brevane_set_bundle_path(bundle.path().c_str());
    bundle.file(aot_file_name(), content);
    int before = open_descriptors();
    void *handle = reinterpret_cast<void *>(1);
    EXPECT_EQ(brevane_load_aot_data(assembly, 10, nullptr, &handle), nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(PreloadHook, TriesDllThenExeOnlyWithoutAnExecutableName)
{
  ASSERT_NE(test_assembly(), nullptr);
  TempDir bundle;
  brevane_set_bundle_path(bundle.path().c_str());
  std::system(("cp '" TEST_ASSEMBLY_PATH "' '" + bundle.path() + "/Helper.exe'").c_str());
  MonoAssemblyName *name = mono_assembly_name_new("Helper");

  brevane_executable_name = nullptr;
  EXPECT_NE(assembly_preload_hook(name, nullptr, nullptr), nullptr);
  brevane_executable_name = "MyApp.exe";
  EXPECT_EQ(assembly_preload_hook(name, nullptr, nullptr), nullptr) << "only Helper.dll is tried";
  brevane_executable_name = nullptr;
  mono_assembly_name_free(name);
}

// The host reads and writes the peer's native pointer and flag byte in
// place, so the binding's NSObject must keep them where the host looks.
TEST(BindingLayout, NSObjectKeepsItsHandleAndFlagsAtTheHostsOffsets)
{
  ASSERT_NE(test_assembly(), nullptr);
  MonoAssembly *binding = mono_assembly_open(BINDING_ASSEMBLY_PATH, nullptr);
  ASSERT_NE(binding, nullptr);
  MonoClass *nsobject = mono_class_from_name(mono_assembly_get_image(binding), "Foundation", "NSObject");
  ASSERT_NE(nsobject, nullptr);
  MonoClassField *handle = mono_class_get_field_from_name(nsobject, "handle");
  MonoClassField *flags = mono_class_get_field_from_name(nsobject, "flags");
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(flags, nullptr);
  EXPECT_EQ(mono_field_get_offset(handle), NSObjectHandleOffset);
  EXPECT_EQ(mono_field_get_offset(flags), NSObjectFlagsOffset);
  EXPECT_EQ(mono_type_get_type(mono_field_get_type(flags)), MONO_TYPE_U1);
}

extern "C" void monoeg_g_log(const char *domain, int level, const char *format, ...);

TEST(LogRouting, MonosFatalMessagesAreLoggedWithTheirLevelThenAbort)
{
  ASSERT_NE(test_assembly(), nullptr);
  brevane_install_log_callbacks();
  const int error_level = 1 << 2; // fatal by definition
  EXPECT_DEATH(monoeg_g_log(nullptr, error_level, "%s", "something broke"), literal("error: something broke"));
}

TEST(StartupSetters, IsDebugIsFixedOnceInitializationStarts)
{
  brevane_set_is_debug(true);
  EXPECT_TRUE(brevane_get_is_debug());
  brevane_set_is_debug(false);
  EXPECT_FALSE(brevane_get_is_debug());
  EXPECT_TRUE(brevane_get_use_sgen());
  EXPECT_TRUE(brevane_get_is_unified());
  initialize_started = true;
  EXPECT_DEATH(brevane_set_is_debug(true),
               literal("Brevane.iOS: Fatal error: brevane_set_is_debug called after brevane_initialize.\n"));
  initialize_started = false;
}

TEST(Logging, FormattingAndTheLogFunctions)
{
  char *text = brevane_strdup_printf("%s-%d", "a", 7);
  EXPECT_STREQ(text, "a-7");
  brevane_free(text);
  brevane_free(nullptr);
  auto *zeroed = static_cast<unsigned char *>(brevane_calloc(16));
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(zeroed[i], 0);
  brevane_free(zeroed);

  testing::internal::CaptureStderr();
  brevane_printf("object %@ int %d", @"formatted", 3);
  const uint16_t utf16[] = {'h', 0xe9, 'l', 'l', 'o', 0};
  brevane_log(utf16);
  const uint16_t empty[] = {0};
  brevane_log(empty);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("object formatted int 3\n"), std::string::npos) << err;
  EXPECT_NE(err.find("h\u00e9llo\n"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_DEATH(brevane_assertion_message("broke %d", 42), literal("Brevane.iOS: broke 42"));
}

} // namespace
