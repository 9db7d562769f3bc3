// The real launcher on real app bundles: arguments, environment, working
// directory, exit codes, the initialization record, and the fatal ends.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "test-support.h"

using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::TempDir;

namespace {

// A private copy of the launch app's bundle, which a test may break.
class Bundle {
public:
  explicit Bundle(const std::string &name = "LaunchApp") : path_(dir_.path() + "/" + name + ".app")
  {
    std::system(("cp -r '" LAUNCH_BUNDLE "' '" + path_ + "'").c_str());
    if (name != "LaunchApp")
      rename_file("LaunchApp", name);
  }
  const std::string &path() const { return path_; }
  std::string executable() const { return path_ + "/" + name(); }
  void remove(const std::string &file) const { unlink((path_ + "/" + file).c_str()); }
  void rename_file(const std::string &from, const std::string &to) const
  {
    ::rename((path_ + "/" + from).c_str(), (path_ + "/" + to).c_str());
  }
  void copy_in(const std::string &source, const std::string &as) const
  {
    std::system(("cp '" + source + "' '" + path_ + "/" + as + "'").c_str());
  }

private:
  std::string name() const
  {
    std::string base = path_.substr(path_.rfind('/') + 1);
    return base.substr(0, base.size() - 4);
  }
  TempDir dir_;
  std::string path_;
};

ProcessResult launch(const Bundle &bundle, std::vector<std::string> args = {},
                     const std::map<std::string, std::string> &env = {})
{
  args.insert(args.begin(), bundle.executable());
  return run_process(args, env);
}

TEST(Launch, ArgumentsAndAppArgsReachMain)
{
  Bundle bundle;
  ProcessResult r = launch(bundle, {"--app-arg=a", "--app-arg", "b", "-app-arg:c", "plain", "--unknown"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.has_out_line("argc=3")) << r.out;
  EXPECT_TRUE(r.has_out_line("arg[0]=a"));
  EXPECT_TRUE(r.has_out_line("arg[1]=b"));
  EXPECT_TRUE(r.has_out_line("arg[2]=c"));
}

TEST(Launch, ExitCodeOfMainBecomesTheProcessExitCode)
{
  Bundle bundle;
  EXPECT_EQ(launch(bundle, {"--app-arg=exit=7"}).exit_code, 7);
  EXPECT_EQ(launch(bundle).exit_code, 0);
}

TEST(Launch, WorkingDirectoryAndEnvironmentAreSet)
{
  Bundle bundle;
  ProcessResult r = launch(bundle, {"--setenv=FOO=bar"}, {{"MONO_XMLSERIALIZER_THS", "yes"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.has_out_line("cwd=" + bundle.path())) << r.out;
  EXPECT_TRUE(r.has_out_line("bundle=" + bundle.path())) << r.out;
  EXPECT_TRUE(r.has_out_line("env MONO_PATH=" + bundle.path())) << r.out;
  EXPECT_TRUE(r.has_out_line("env MONO_XMLSERIALIZER_THS=no")) << "overwritten";
  EXPECT_TRUE(r.has_out_line("env DYLD_BIND_AT_LAUNCH=1"));
  EXPECT_TRUE(r.has_out_line("env MONO_REFLECTION_SERIALIZER=yes"));
  EXPECT_TRUE(r.has_out_line("env FOO=bar"));
  // The class library's native helpers are reachable: formatting works.
  EXPECT_TRUE(r.has_out_line("double=0.125")) << r.out;

  r = launch(bundle, {"--setenv", "FOO"});
  EXPECT_TRUE(r.has_out_line("env FOO=(null)")) << r.out;
  EXPECT_EQ(r.err.find("Setting"), std::string::npos);
}

TEST(Launch, BindingAssemblyIsInitializedAndAssembliesRegistered)
{
  Bundle bundle;
  ProcessResult r = launch(bundle);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This launcher's set-up hook: Objective-C mode 1, managed mode 4.
  EXPECT_TRUE(r.has_out_line("options size=48 flags=0x10 objc-mode=1 managed-mode=4 map=1 locations=0")) << r.out;
  EXPECT_TRUE(r.has_out_line("registered=Brevane.iOS,LaunchApp")) << r.out;
  EXPECT_TRUE(r.has_out_line("entry=LaunchApp")) << r.out;
}

TEST(Launch, MissingValueIsReportedAndLaunchGoesOn)
{
  Bundle bundle;
  ProcessResult r = launch(bundle, {"--app-arg=x", "--connection-mode"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Tessarine: --connection-mode requires an argument."), std::string::npos) << r.err;
  EXPECT_TRUE(r.has_out_line("arg[0]=x"));
}

TEST(Launch, MissingExecutableAssemblyIsFatal)
{
  Bundle bundle("Other");
  ProcessResult r = launch(bundle);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("Brevane.iOS: Could not find the assembly 'Other.exe' in the app. This is usually fixed by "
                       "cleaning and rebuilding your project; if that doesn't work, please file a bug report: "),
            std::string::npos)
      << r.err;
}

TEST(Launch, MissingBindingAssemblyIsFatal)
{
  Bundle bundle;
  bundle.remove("Brevane.iOS.dll");
  ProcessResult r = launch(bundle);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("Brevane.iOS: Could not find the assembly 'Brevane.iOS.dll' in the app."), std::string::npos)
      << r.err;
}

TEST(Launch, UnopenableAssemblyIsFatal)
{
  Bundle bundle;
  std::system(("echo 'not an assembly' > '" + bundle.path() + "/LaunchApp.exe'").c_str());
  ProcessResult r = launch(bundle);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("Brevane.iOS: Could not find the required assembly 'LaunchApp.exe' in the app."),
            std::string::npos)
      << r.err;
}

TEST(Launch, BindingWithoutINativeObjectIsFatal)
{
  Bundle bundle;
  bundle.copy_in(VARIANTS_DIR "/no-inativeobject/Brevane.iOS.dll", "Brevane.iOS.dll");
  ProcessResult r = launch(bundle);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("Brevane.iOS: Fatal error: failed to load the class 'ObjCRuntime.INativeObject'\n."),
            std::string::npos)
      << r.err;
}

TEST(Launch, BindingWithoutNSNumberStillRuns)
{
  Bundle bundle;
  bundle.copy_in(VARIANTS_DIR "/no-nsnumber/Brevane.iOS.dll", "Brevane.iOS.dll");
  ProcessResult r = launch(bundle, {"--app-arg=exit=3"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
}

TEST(Launch, MissingCoreLibraryEndsWithMonosMessage)
{
  Bundle bundle;
  bundle.remove("mscorlib.dll");
  ProcessResult r = launch(bundle);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE((r.out + r.err).find("The assembly mscorlib.dll was not found or could not be loaded."), std::string::npos)
      << r.out << r.err;
}

TEST(Launch, EmbeddedModeOpensTheAppAndRunsNoEntryPoint)
{
  Bundle bundle;
  bundle.copy_in(MODE_HOST, "LaunchApp");
  ProcessResult r = launch(bundle, {}, {{"LAUNCH_MODE", "2"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.has_out_line("result=0")) << r.out;
  EXPECT_EQ(r.out.find("argc="), std::string::npos) << "Main does not run";
}

TEST(Launch, EmbeddingEntryPointRunsTheLaunchOnce)
{
  Bundle bundle;
  bundle.copy_in(MODE_HOST, "LaunchApp");
  ProcessResult r = launch(bundle, {}, {{"EMBED_TWICE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.has_out_line("embedded twice")) << r.out;
  EXPECT_EQ(r.out.find("argc="), std::string::npos) << "Main does not run";
}

TEST(Launch, ExtensionModeRunsTheExtensionEntryPoint)
{
  Bundle bundle;
  bundle.copy_in(MODE_HOST, "LaunchApp");
  ProcessResult r = launch(bundle, {"extra"}, {{"LAUNCH_MODE", "1"}, {"EXTENSION_MAIN", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.has_out_line("extension main argc=2")) << r.out;
  EXPECT_TRUE(r.has_out_line("result=5")) << r.out;

  r = launch(bundle, {}, {{"LAUNCH_MODE", "1"}});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("Brevane.iOS: Extension launch without an entry point: brevane_extension_main is not set."),
            std::string::npos)
      << r.err;
}

TEST(Launch, InvalidLaunchModeIsFatal)
{
  Bundle bundle;
  bundle.copy_in(MODE_HOST, "LaunchApp");
  ProcessResult r = launch(bundle, {}, {{"LAUNCH_MODE", "3"}});
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("Brevane.iOS: Invalid launch mode: 3."), std::string::npos) << r.err;
}

TEST(Launch, BundleDirectoryMustBeAnAppForMakeAppBundle)
{
  TempDir dir;
  ProcessResult r =
      run_process({"/bin/sh", MAKE_APP_BUNDLE, dir.path() + "/NotABundle", LAUNCH_BUNDLE "/LaunchApp.exe"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("must end in .app"), std::string::npos) << r.err;
}

} // namespace
