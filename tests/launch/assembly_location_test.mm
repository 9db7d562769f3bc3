// Finding files in the bundle: name keys, the candidates inside one root,
// the order of the roots, assembly directories, and the preload hook's
// file names.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <string>

#include "assembly-location.h"
#include "tessarine-main.h"
#include "test-support.h"

using testsupport::literal;
using testsupport::TempDir;

namespace {

TEST(NameKey, CutsOnlyAnExactFinalExtension)
{
  struct {
    const char *name;
    size_t size;
    const char *key;
  } cases[] = {
      {"Foo.dll", 256, "Foo"},     {"Foo.exe", 256, "Foo"},
      {"Foo.DLL", 256, "Foo.DLL"}, {"Foo.dll.config", 256, "Foo.dll.config"},
      {".dll", 256, ".dll"},       {"a.dll", 256, "a"},
      {"Foo", 256, "Foo"},         {"Foo.dll", 5, "Foo."}, // truncated to fit: the extension is not whole
      {"Foo.dll", 8, "Foo"},       {"", 256, ""},
  };
  for (auto &c : cases) {
    char buffer[256];
    brevane_get_assembly_name_without_extension(c.name, buffer, c.size);
    EXPECT_STREQ(buffer, c.key) << c.name << " in " << c.size << " bytes";
  }
}

class BundleSearch : public ::testing::Test {
protected:
  void SetUp() override
  {
    brevane_set_bundle_path(bundle.path().c_str());
    brevane_launch_mode = LaunchModeApp;
  }
  std::string locate(const char *assembly, const char *culture, const char *resource)
  {
    char path[1024];
    if (!brevane_locate_assembly_resource(assembly, culture, resource, path, sizeof(path)))
      return "(not found)";
    return std::string(path).substr(bundle.path().size() + 1);
  }
  TempDir bundle;
};

TEST_F(BundleSearch, CandidatesInOneRootWinInOrder)
{
  const char *candidates[] = {"R.bin.x86_64", ".tessarine-64/R.bin.x86_64", ".tessarine-64/R.bin", "R.bin"};
  for (const char *c : candidates)
    bundle.file(c);
  for (const char *expected : candidates) {
    EXPECT_EQ(locate("Lib", nullptr, "R.bin"), expected);
    unlink((bundle.path() + "/" + expected).c_str());
  }
  EXPECT_EQ(locate("Lib", nullptr, "R.bin"), "(not found)");
}

TEST_F(BundleSearch, CultureDirectoryComesFirstOnlyWithACulture)
{
  bundle.file("de/Lib.resources.dll");
  bundle.file("Lib.resources.dll");
  EXPECT_EQ(locate("Lib", "de", "Lib.resources.dll"), "de/Lib.resources.dll");
  EXPECT_EQ(locate("Lib", "", "Lib.resources.dll"), "Lib.resources.dll");
  EXPECT_EQ(locate("Lib", nullptr, "Lib.resources.dll"), "Lib.resources.dll");
}

TEST_F(BundleSearch, RootsInOrderBundleThenFrameworks)
{
  bundle.file("Frameworks/Lib.framework/MonoBundle/Lib.dll");
  EXPECT_EQ(locate("Lib.dll", nullptr, "Lib.dll"), "Frameworks/Lib.framework/MonoBundle/Lib.dll");
  bundle.file("Frameworks/Lib.framework/MonoBundle/simulator/Lib.dll");
  EXPECT_EQ(locate("Lib.dll", nullptr, "Lib.dll"), "Frameworks/Lib.framework/MonoBundle/simulator/Lib.dll");
  bundle.file("Lib.dll");
  EXPECT_EQ(locate("Lib.dll", nullptr, "Lib.dll"), "Lib.dll");
}

TEST_F(BundleSearch, ContainingAppIsSearchedOnlyInExtensionMode)
{
  TempDir app;
  std::string extension = app.dir("PlugIns/Ext.appex");
  app.file("Shared.dll");
  char cwd[1024];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(extension.c_str()), 0);
  brevane_set_bundle_path(extension.c_str());
  char path[1024];
  EXPECT_FALSE(brevane_locate_assembly_resource("Shared", nullptr, "Shared.dll", path, sizeof(path)));
  brevane_launch_mode = LaunchModeExtension;
  EXPECT_TRUE(brevane_locate_assembly_resource("Shared", nullptr, "Shared.dll", path, sizeof(path)));
  EXPECT_STREQ(path, "../../Shared.dll");
  brevane_launch_mode = LaunchModeApp;
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(BundleSearch, AssemblyDirectoriesConfineTheSearch)
{
  static AssemblyLocation entries[] = {{"Alpha", "lib/alpha"}, {"Confined", "lib/confined"}, {"Zeta", "z"}};
  static AssemblyLocations table = {3, entries};
  brevane_set_assembly_directories(&table);
  EXPECT_STREQ(brevane_find_assembly_directory("Confined"), "lib/confined");
  EXPECT_STREQ(brevane_find_assembly_directory("Zeta"), "z");
  EXPECT_EQ(brevane_find_assembly_directory("Beta"), nullptr);

  bundle.file("Confined.dll");
  EXPECT_EQ(locate("Confined.dll", nullptr, "Confined.dll"), "(not found)")
      << "the bundle root is not searched for a listed assembly";
  bundle.file("lib/confined/Confined.dll");
  EXPECT_EQ(locate("Confined.dll", nullptr, "Confined.dll"), "lib/confined/Confined.dll");
  EXPECT_DEATH(brevane_set_assembly_directories(&table), literal("Brevane.iOS: Assembly directories already set."));
}

TEST_F(BundleSearch, OpeningAMissingAssemblyIsFatal)
{
  EXPECT_DEATH(
      brevane_open_assembly("Missing.dll"),
      literal("Brevane.iOS: Could not find the assembly 'Missing.dll' in the app. This is usually fixed by "
              "cleaning and rebuilding your project; if that doesn't work, please file a bug report: https://"));
}

TEST(PreloadFileName, ExtensionsByExecutableNameAndCulture)
{
  struct {
    const char *executable;
    const char *name;
    const char *culture;
    const char *file;
    bool try_exe;
  } cases[] = {
      {nullptr, "System", nullptr, "System.dll", true},
      {"MyApp.exe", "System", nullptr, "System.dll", false},
      // Only the first five characters of "MyApp.exe" are compared.
      {"MyApp.exe", "MyApp.Core", nullptr, "MyApp.Core.exe", false},
      {"MyApp.exe", "MyApp", "de", "MyApp.dll", false},
      {"MyApp.exe", "MyApp", nullptr, "MyApp.exe", false},
      {nullptr, "Foo.dll", nullptr, "Foo.dll", false},
      {nullptr, "Foo.exe", nullptr, "Foo.exe", false},
      {nullptr, "Foo.DLL", nullptr, "Foo.DLL.dll", true},
  };
  for (auto &c : cases) {
    brevane_executable_name = c.executable;
    char file[1024];
    bool try_exe = assembly_preload_file_name(c.name, c.culture, file, sizeof(file));
    EXPECT_STREQ(file, c.file) << c.name;
    EXPECT_EQ(try_exe, c.try_exe) << c.name;
  }
  brevane_executable_name = nullptr;
}

} // namespace
