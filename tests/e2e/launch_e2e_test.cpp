// The real launcher on real app bundles: arguments, environment, working
// directory, exit codes, the initialization record, and the fatal ends.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hostile-plists.h"
#include "process.h"
#include "test-support.h"

using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::TempDir;

namespace {

// A private copy of the launch app's bundle, which a test may break.
class Bundle {
public:
  // Members are built in declaration order, so dir_ exists by the time path_ reads dir_.path().
  // The name "Other" gives a path ending in "/Other.app".
  explicit Bundle(const std::string &name = "LaunchApp") : path_(dir_.path() + "/" + name + ".app")
  {
    // The destination does not exist yet, so cp makes the copy under that exact path; if it did
    // exist, cp -r would put the bundle inside it.
    std::system(("cp -r '" LAUNCH_BUNDLE "' '" + path_ + "'").c_str());
    // Just the launcher binary is renamed. LaunchApp.exe keeps its name, so a bundle called
    // "Other" holds a launcher with no assembly to match.
    if (name != "LaunchApp")
      rename_file("LaunchApp", name);
  }
  const std::string &path() const { return path_; }
  // The launcher is named after its bundle: for ".../Other.app" this is ".../Other.app/Other", the
  // file the constructor renamed.
  std::string executable() const { return path_ + "/" + name(); }
  // This and the two methods below are const because they change files on disk, not members; that
  // lets the damage callbacks take a const Bundle &.
  void remove(const std::string &file) const { unlink((path_ + "/" + file).c_str()); }
  void rename_file(const std::string &from, const std::string &to) const
  {
    ::rename((path_ + "/" + from).c_str(), (path_ + "/" + to).c_str());
  }
  // cp onto an existing file replaces its content but keeps its mode bits, so a host binary copied
  // over LaunchApp stays executable.
  void copy_in(const std::string &source, const std::string &as) const
  {
    std::system(("cp '" + source + "' '" + path_ + "/" + as + "'").c_str());
  }

private:
  std::string name() const
  {
    std::string base = path_.substr(path_.rfind('/') + 1);
    // Drops the four characters of ".app": "Other.app" has nine, so five remain, "Other". It
    // relies on the constructor's having added that suffix.
    return base.substr(0, base.size() - 4);
  }
  // Must stay declared above path_, whose initializer reads it.
  TempDir dir_;
  std::string path_;
};

// Runs the bundle's own launcher. args is taken by value, so putting the program path in front
// changes a local copy and callers list just the options.
ProcessResult launch(const Bundle &bundle, std::vector<std::string> args = {},
                     const std::map<std::string, std::string> &env = {})
{
  args.insert(args.begin(), bundle.executable());
  return run_process(args, env);
}

TEST(Launch, ArgumentsAndAppArgsReachMain)
{
  Bundle bundle;
  // Three spellings of one option: value after "=", value as the next argument, and a single dash
  // with ":". "plain" and "--unknown" must not reach Main, hence argc=3 from six arguments.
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
  // Only the first "=" ends the option's name; the app receives "exit=7" whole and returns 7 from
  // Main.
  EXPECT_EQ(launch(bundle, {"--app-arg=exit=7"}).exit_code, 7);
  EXPECT_EQ(launch(bundle).exit_code, 0);
}

TEST(Launch, WorkingDirectoryAndEnvironmentAreSet)
{
  Bundle bundle;
  // MONO_XMLSERIALIZER_THS starts as "yes" so that the "no" expected below can come only from the
  // launch replacing an inherited value, not from filling in a missing one.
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

  // Without "=" there is no value to set: the variable stays unset in the app, and the launch must
  // not print a "Setting" message for it.
  r = launch(bundle, {"--setenv", "FOO"});
  EXPECT_TRUE(r.has_out_line("env FOO=(null)")) << r.out;
  EXPECT_EQ(r.err.find("Setting"), std::string::npos);
}

// The character-type locale comes from the environment before any other
// thread starts, also when nothing waits for the debug configuration (whose
// user defaults would set it as a side effect): the console encoding follows.
TEST(Launch, ConsoleEncodingFollowsTheEnvironmentsLocale)
{
  struct Case {
    const char *launcher;
    const char *locale;
    const char *encoding;
  } cases[] = {
      {LAUNCH_BUNDLE "/LaunchApp", "C.UTF-8", "utf-8"},
      {LAUNCH_BUNDLE "/LaunchApp", "C", "us-ascii"},
      {RELEASE_BUNDLE "/LaunchApp", "C.UTF-8", "utf-8"},
      {RELEASE_BUNDLE "/LaunchApp", "C", "us-ascii"},
  };
  for (const Case &c : cases) {
    // A wrong order between setting the locale and starting a thread need not show in a single
    // run, so the four cases run three times each, 12 launches in all.
    for (int round = 0; round < 3; round++) {
      // LC_ALL outranks LC_CTYPE and LANG, so the locale of the machine running the tests cannot
      // change the result.
      ProcessResult r = run_process({c.launcher, "--connection-mode=none"}, {{"LC_ALL", c.locale}});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.has_out_line(std::string("console-encoding=") + c.encoding))
          << c.launcher << " " << c.locale << "\n"
          << r.out;
    }
  }
}

TEST(Launch, BindingAssemblyIsInitializedAndAssembliesRegistered)
{
  Bundle bundle;
  ProcessResult r = launch(bundle);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This launcher's set-up hook: Objective-C mode 1, managed mode 4.
  EXPECT_TRUE(r.has_out_line("options size=48 flags=0x10 objc-mode=1 managed-mode=4 map=1 locations=0")) << r.out;
  // The order counts: the binding assembly is registered before the app's own.
  EXPECT_TRUE(r.has_out_line("registered=Brevane.iOS,LaunchApp")) << r.out;
  EXPECT_TRUE(r.has_out_line("entry=LaunchApp")) << r.out;
}

TEST(Launch, MissingValueIsReportedAndLaunchGoesOn)
{
  Bundle bundle;
  // The option stands last so that no argument follows that could be taken as its value. The
  // --app-arg before it must still arrive.
  ProcessResult r = launch(bundle, {"--app-arg=x", "--connection-mode"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Tessarine: --connection-mode requires an argument."), std::string::npos) << r.err;
  EXPECT_TRUE(r.has_out_line("arg[0]=x"));
}

TEST(Launch, MissingExecutableAssemblyIsFatal)
{
  // The launcher looks for an assembly named after itself. Here that is Other.exe, while the
  // copied bundle has LaunchApp.exe.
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
  // The redirection replaces the assembly's content with plain text. The file still exists, so the
  // launch gets past the "could not find" check and fails on the missing executable header.
  std::system(("echo 'not an assembly' > '" + bundle.path() + "/LaunchApp.exe'").c_str());
  ProcessResult r = launch(bundle);
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_NE(r.err.find("Brevane.iOS: The assembly 'LaunchApp.exe' in the app is not a valid assembly (no executable "
                       "header): " +
                       bundle.path() + "/LaunchApp.exe. This is usually fixed by cleaning and rebuilding"),
            std::string::npos)
      << r.err;
}

// The lines a process printed, empty ones left out.
std::vector<std::string> lines_of(const std::string &text)
{
  // Traced on "a\n\nb": the first pass adds "a", the second finds end equal to start and adds
  // nothing, the third finds no newline and takes "b" up to the end of the text.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      lines.push_back(text.substr(start, end - start));
    // After a last line without a newline this is one past the size, which ends the loop just as
    // well.
    start = end + 1;
  }
  return lines;
}

// Returns void because ASSERT_* leaves the function with a plain return. A failure here is
// recorded, but the caller carries on.
void truncate_to_half(const std::string &path)
{
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  ASSERT_EQ(truncate(path.c_str(), st.st_size / 2), 0) << path;
}

void overwrite(const std::string &path, const std::string &content)
{
  unlink(path.c_str()); // the file may be a hard link into the build's AOT cache
  // The temporary stream is closed at the end of this statement, so the content is written out
  // before the launcher is started.
  std::ofstream(path) << content;
}

struct BadBundleCase {
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture; what they need comes
  // from the bundle argument.
  void (*damage)(const Bundle &bundle);
  std::string message; // "BUNDLE" stands for the bundle's path
};

// A broken bundle ends the launch with one line on standard error that says
// what is wrong and where, a non-zero end, and no crash report.
TEST(Launch, BadBundlesEndWithOneClearLine)
{
  // The content decides which check must fail. 4096 times "x" lacks the "MZ" signature and gives
  // "no executable header"; "MZ not really" has it but ends after 13 bytes, which gives
  // "truncated".
  const BadBundleCase cases[] = {
      {"truncated app assembly", [](const Bundle &b) { truncate_to_half(b.path() + "/LaunchApp.exe"); },
       "Brevane.iOS: The assembly 'LaunchApp.exe' in the app is truncated: BUNDLE/LaunchApp.exe."},
      {"corrupt app assembly", [](const Bundle &b) { overwrite(b.path() + "/LaunchApp.exe", std::string(4096, 'x')); },
       "Brevane.iOS: The assembly 'LaunchApp.exe' in the app is not a valid assembly (no executable header): "
       "BUNDLE/LaunchApp.exe."},
      {"truncated binding", [](const Bundle &b) { truncate_to_half(b.path() + "/Brevane.iOS.dll"); },
       "Brevane.iOS: The assembly 'Brevane.iOS.dll' in the app is truncated: BUNDLE/Brevane.iOS.dll."},
      {"missing core library", [](const Bundle &b) { b.remove("mscorlib.dll"); },
       "Brevane.iOS: Could not find the assembly 'mscorlib.dll' in the app (BUNDLE)."},
      {"corrupt core library", [](const Bundle &b) { overwrite(b.path() + "/mscorlib.dll", "MZ not really"); },
       "Brevane.iOS: The assembly 'mscorlib.dll' in the app is truncated: BUNDLE/mscorlib.dll."},
      {"core library without metadata",
       [](const Bundle &b) {
         // Valid headers, then the metadata root destroyed.
         std::string path = b.path() + "/mscorlib.dll";
         std::string bytes = testsupport::read_file(path);
         // "BSJB" is the signature that opens .NET metadata. The search works on binary data
         // because std::string keeps its length and does not stop at zero bytes.
         size_t root = bytes.find("BSJB");
         ASSERT_NE(root, std::string::npos);
         // One changed byte keeps the file's size and headers intact, so the length and header
         // checks pass and the metadata check is the one to fail.
         bytes[root] = 'X';
         overwrite(path, bytes);
       },
       "Brevane.iOS: The assembly 'mscorlib.dll' in the app is not a valid assembly (no metadata): "
       "BUNDLE/mscorlib.dll."},
      {"truncated core library", [](const Bundle &b) { truncate_to_half(b.path() + "/mscorlib.dll"); },
       "Brevane.iOS: The assembly 'mscorlib.dll' in the app is truncated: BUNDLE/mscorlib.dll."},
  };
  for (const BadBundleCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the damage of one does not carry over to the next.
    Bundle bundle;
    c.damage(bundle);
    ProcessResult r = launch(bundle);
    std::string message = c.message;
    // Repeats until no placeholder is left; 6 is the length of "BUNDLE". The bundle's own path
    // must not contain that word, or the search would keep finding it.
    for (size_t at; (at = message.find("BUNDLE")) != std::string::npos;)
      message.replace(at, 6, bundle.path());
    // Either end will do, by a signal or with a positive exit code; the table does not say which
    // one a case has.
    EXPECT_TRUE(r.signal != 0 || r.exit_code > 0);
    std::vector<std::string> lines = lines_of(r.err);
    // Has to be an ASSERT: the next line reads lines[0], which does not exist when nothing was
    // printed.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0];
    EXPECT_EQ(r.out, "") << "nothing on standard output";
  }
}

// Damaged AOT files. Mono maps an image's segments and its data beyond the
// end of a short file and faults there, and its crash chaining then meets
// the same fault for ever; a missing or unreadable file stops it on an
// assertion, or makes it fall back to the JIT without a word.
long long file_size(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Rewrites a file of the bundle (which may be a hard link into the build's
// AOT cache) as `keep` bytes of itself followed by `extra`.
void rewrite(const std::string &path, long long keep, const std::string &extra = "")
{
  std::string bytes = testsupport::read_file(path);
  overwrite(path, bytes.substr(0, static_cast<size_t>(keep)) + extra);
}

void replace_by_directory(const std::string &path)
{
  unlink(path.c_str());
  mkdir(path.c_str(), 0755);
}

struct DamagedAotCase {
  const char *file;
  const char *damage;  // "quarter", "half", "empty", "missing", "directory", "longer"
  std::string problem; // "SIZE" stands for the file's size before the damage
};

void damage_file(const std::string &path, const std::string &how)
{
  long long size = file_size(path);
  if (how == "quarter")
    rewrite(path, size / 4);
  else if (how == "half")
    rewrite(path, size / 2);
  else if (how == "empty")
    rewrite(path, 0);
  else if (how == "longer")
    rewrite(path, size, "more");
  else if (how == "missing")
    unlink(path.c_str());
  else if (how == "directory")
    replace_by_directory(path);
}

// One line on standard error that names the file, a non-zero end, no crash
// report, and soon: the launch is given 20 seconds.
void expect_one_clear_line(const ProcessResult &r, const std::string &message)
{
  EXPECT_FALSE(r.timed_out) << "the launch did not end";
  EXPECT_TRUE(r.signal != 0 || r.exit_code > 0) << r.exit_code;
  std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0] << "\nexpected: " << message;
  EXPECT_EQ(r.out, "") << "nothing on standard output";
}

const char *const fix_hint = " This is usually fixed by cleaning and rebuilding your project";

TEST(Launch, DamagedAotFilesEndWithOneClearLine)
{
  if (!BUNDLES_HAVE_AOT)
    GTEST_SKIP() << "the build makes JIT-only bundles (BREVANE_AOT is off)";
  const DamagedAotCase cases[] = {
      {"mscorlib.aotdata", "half", "truncated (HALF of SIZE bytes)"},
      {"mscorlib.aotdata", "empty", "empty"},
      {"mscorlib.aotdata", "directory", "unreadable (not a regular file)"},
      {"mscorlib.aotdata", "longer", "not the data of its AOT image (SIZE+4 bytes, the image needs SIZE)"},
      {"mscorlib.dll.so", "quarter", "truncated"},
      {"mscorlib.dll.so", "half", "truncated"},
      {"mscorlib.dll.so", "empty", "empty"},
      {"mscorlib.dll.so", "missing", "missing, but its AOT data is there"},
      {"mscorlib.dll.so", "directory", "unreadable (Is a directory)"},
      {"Brevane.iOS.aotdata", "half", "truncated (HALF of SIZE bytes)"},
      {"Brevane.iOS.dll.so", "quarter", "truncated"},
      {"LaunchApp.aotdata", "empty", "empty"},
      {"LaunchApp.exe.so", "quarter", "truncated"},
  };
  for (const DamagedAotCase &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.damage);
    Bundle bundle;
    std::string path = bundle.path() + "/" + c.file;
    long long size = file_size(path);
    ASSERT_GT(size, 0);
    damage_file(path, c.damage);
    std::string problem = c.problem;
    auto substitute = [&](const std::string &key, long long value) {
      for (size_t at; (at = problem.find(key)) != std::string::npos;)
        problem.replace(at, key.size(), std::to_string(value));
    };
    substitute("SIZE+4", size + 4);
    substitute("HALF", size / 2);
    substitute("SIZE", size);
    std::string kind = std::string(c.file).find(".so") != std::string::npos ? "AOT image" : "AOT data";
    ProcessResult r = run_process({bundle.executable()}, {}, 20);
    expect_one_clear_line(r, "Brevane.iOS: The " + kind + " '" + c.file + "' in the app is " + problem + ": " + path +
                                 "." + fix_hint);
  }

  // Data the image needs and the bundle does not have.
  for (const char *file : {"mscorlib.aotdata", "Brevane.iOS.aotdata"}) {
    SCOPED_TRACE(file);
    Bundle bundle;
    bundle.remove(file);
    std::string assembly = std::string(file).substr(0, strlen(file) - 8);
    ProcessResult r = run_process({bundle.executable()}, {}, 20);
    expect_one_clear_line(r, std::string("Brevane.iOS: Could not find the AOT data '") + file + "' of the assembly '" +
                                 assembly + "' in the app (" + bundle.path() + ")." + fix_hint);
  }
}

// Files the app's user may not read: the launch runs as `nobody`, the files
// belong to root and allow nobody anything.
TEST(Launch, UnreadableAotFilesEndWithOneClearLine)
{
  if (!BUNDLES_HAVE_AOT)
    GTEST_SKIP() << "the build makes JIT-only bundles (BREVANE_AOT is off)";
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "needs root and setpriv to run the launch as another user than the files' owner";
  for (const char *file : {"mscorlib.aotdata", "mscorlib.dll.so", "LaunchApp.aotdata"}) {
    SCOPED_TRACE(file);
    Bundle bundle;
    std::system(("chmod -R a+rX '" + bundle.path() + "/..'").c_str());
    std::string path = bundle.path() + "/" + file;
    rewrite(path, file_size(path)); // a file of its own, not the cache's
    chmod(path.c_str(), 0);
    std::string kind = std::string(file).find(".so") != std::string::npos ? "AOT image" : "AOT data";
    ProcessResult r = run_process(
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", bundle.executable()}, {}, 20);
    expect_one_clear_line(r, "Brevane.iOS: The " + kind + " '" + file + "' in the app is unreadable (Permission " +
                                 "denied): " + path + "." + fix_hint);
  }
}

// Launch options and IDE ports that would set nothing, or another value
// than the one given, say so on one line; the app runs.
TEST(Launch, MalformedOptionsAndPortsAreReportedAndTheAppRuns)
{
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } rows[] = {
      {{"--setenv", "=x"}, {}, "Tessarine: --setenv needs a NAME before the '='; '=x' sets nothing."},
      {{"--setenv", "FOO"}, {}, "Tessarine: --setenv needs NAME=VALUE; 'FOO' has no '=' and sets nothing."},
      {{"--wendlescope-port", "99999999999"},
       {},
       "Tessarine: --wendlescope-port: the port '99999999999' is out of range (1 to 65535); the port is 0."},
      {{},
       {{"__BREVANE_DEBUG_PORT__", "65536999"}},
       "Brevane.iOS: The IDE port '65536999' in the environment is out of range (1 to 65535); the port is 0."},
  };
  Bundle bundle;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.message);
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), bundle.executable());
    args.push_back("--app-arg=exit=5");
    ProcessResult r = run_process(args, row.env, 20);
    EXPECT_EQ(r.exit_code, 5) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(row.message), std::string::npos) << lines[0];
  }
}

// A settings file the configuration thread's parser would descend into
// for ever: the launch says so on one line and runs the app.
TEST(Launch, ASettingsFileNestedTooDeepIsRefusedAndTheAppRuns)
{
  const struct {
    const char *name;
    std::string bytes;
  } rows[] = {
      {"XML, 100,000 deep", hostileplist::nested_xml(100000)},
      {"text, 100,000 deep", hostileplist::nested_text(100000)},
      {"binary, 100,000 deep", hostileplist::nested_binary(100000)},
      {"binary, a cycle", hostileplist::nested_binary(2, true)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Bundle bundle;
    std::system(("mkdir -p '" + bundle.path() + "/Settings.bundle'").c_str());
    std::string path = bundle.path() + "/Settings.bundle/Root.plist";
    std::ofstream(path) << row.bytes;
    ProcessResult r = run_process({bundle.executable(), "--app-arg=exit=4"}, {}, 20);
    EXPECT_FALSE(r.timed_out) << "the launch did not end";
    EXPECT_EQ(r.exit_code, 4) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    EXPECT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(r.err.find("Brevane.iOS: The settings file " + path +
                         " is nested deeper than 128 levels; its settings are ignored.\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(Launch, DirectoryThatIsNoAppBundleEndsWithOneClearLine)
{
  TempDir dir;
  // Made by hand because Bundle adds ".app" to every name. The content is complete, so the
  // directory's name is the one thing wrong.
  std::string plain = dir.path() + "/LaunchApp";
  std::system(("cp -r '" LAUNCH_BUNDLE "' '" + plain + "'").c_str());
  ProcessResult r = run_process({plain + "/LaunchApp"});
  EXPECT_EQ(r.signal, SIGABRT);
  std::vector<std::string> lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("Brevane.iOS: The app's executable is not inside an app bundle: the directory " + plain +
                          " does not end in .app."),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(r.out, "");
}

TEST(Launch, LauncherStartedThroughASymlinkRunsTheAppItPointsTo)
{
  Bundle bundle;
  TempDir links;
  // The link has another name and lies in a directory without any app files. The launch can
  // succeed only if the link is resolved before the bundle path and the assembly name are derived.
  std::string link = links.path() + "/Shortcut";
  ASSERT_EQ(symlink(bundle.executable().c_str(), link.c_str()), 0);
  ProcessResult r = run_process({link, "--app-arg=exit=4"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_TRUE(r.has_out_line("bundle=" + bundle.path())) << r.out;
  EXPECT_TRUE(r.has_out_line("entry=LaunchApp")) << r.out;
}

TEST(Launch, BindingWithoutINativeObjectIsFatal)
{
  Bundle bundle;
  bundle.copy_in(VARIANTS_DIR "/no-inativeobject/Brevane.iOS.dll", "Brevane.iOS.dll");
  ProcessResult r = launch(bundle);
  EXPECT_EQ(r.signal, SIGABRT);
  // The expected text has a newline before its final dot, so it is searched for in the whole of
  // standard error rather than in single lines.
  EXPECT_NE(r.err.find("Brevane.iOS: Fatal error: failed to load the class 'ObjCRuntime.INativeObject'\n."),
            std::string::npos)
      << r.err;
}

TEST(Launch, BindingWithoutNSNumberStillRuns)
{
  Bundle bundle;
  bundle.copy_in(VARIANTS_DIR "/no-nsnumber/Brevane.iOS.dll", "Brevane.iOS.dll");
  // Exit code 3 is chosen by the app's Main, so it proves that the launch got that far and did not
  // merely end quietly.
  ProcessResult r = launch(bundle, {"--app-arg=exit=3"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
}

TEST(Launch, MissingCoreLibraryNamesTheBundle)
{
  Bundle bundle;
  bundle.remove("mscorlib.dll");
  ProcessResult r = launch(bundle);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("Brevane.iOS: Could not find the assembly 'mscorlib.dll' in the app (" + bundle.path() + ")."),
            std::string::npos)
      << r.out << r.err;
  // The message must speak of the bundle and not of a system-wide Mono directory.
  EXPECT_EQ(r.err.find("/usr/lib/mono"), std::string::npos) << r.err;
}

TEST(Launch, EmbeddedModeOpensTheAppAndRunsNoEntryPoint)
{
  Bundle bundle;
  // Replaces the launcher itself, so launch() starts the mode host in its place, with the bundle's
  // assemblies around it. The host is steered by environment variables.
  bundle.copy_in(MODE_HOST, "LaunchApp");
  ProcessResult r = launch(bundle, {}, {{"LAUNCH_MODE", "2"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.has_out_line("result=0")) << r.out;
  // A normal launch of this app prints "argc=" from Main, so its absence shows that the entry
  // point was not run.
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
  // The count includes the program path: the path and "extra" make 2. The 5 below is printed as
  // text while the process itself exits with 0.
  EXPECT_TRUE(r.has_out_line("extension main argc=2")) << r.out;
  EXPECT_TRUE(r.has_out_line("result=5")) << r.out;

  // Same mode without EXTENSION_MAIN, so no entry point is set and the launch has to abort.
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

std::vector<std::string> assemblies_in(const std::string &dir)
{
  std::vector<std::string> names;
  // A pattern without a match reaches ls as it stands and causes an error on standard error; the
  // other names are still listed. Images such as "mscorlib.dll.so" match neither pattern.
  ProcessResult r = run_process({"/bin/sh", "-c", "cd '" + dir + "' && ls *.dll *.exe"});
  for (const std::string &line : lines_of(r.out))
    names.push_back(line);
  return names;
}

bool exists(const std::string &path)
{
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as missing, as does a path that cannot
  // be reached.
  return stat(path.c_str(), &st) == 0;
}

const std::map<std::string, std::string> aot_log = {{"MONO_LOG_LEVEL", "debug"}, {"MONO_LOG_MASK", "aot"}};

// Every assembly of the bundle has its image and data beside it, Mono finds
// and loads each image (it does so only once the data hook mapped its
// data), and methods of each run from it; in every thread suspension mode.
TEST(Launch, EveryAssemblyRunsFromItsAotImage)
{
  if (!BUNDLES_HAVE_AOT)
    GTEST_SKIP() << "the build makes JIT-only bundles (BREVANE_AOT is off)";
  Bundle bundle;
  std::vector<std::string> names = assemblies_in(bundle.path());
  ASSERT_EQ(names.size(), 4u) << "mscorlib, the binding, the registrar's shims for it and the app";
  for (const std::string &name : names) {
    EXPECT_TRUE(exists(bundle.path() + "/" + name + ".so")) << name;
    EXPECT_TRUE(exists(bundle.path() + "/" + name.substr(0, name.size() - 4) + ".aotdata")) << name;
  }
  for (const char *mode : {"preemptive", "coop", "hybrid"}) {
    SCOPED_TRACE(mode);
    std::map<std::string, std::string> env = aot_log;
    env["MONO_THREADS_SUSPEND"] = mode;
    ProcessResult r = launch(bundle, {"--app-arg=exit=5"}, env);
    EXPECT_EQ(r.exit_code, 5) << r.err;
    // Mono logs to standard output until the host routes its log.
    std::string log = r.out + r.err;
    // The registrar's shims load at the first native message to a generated
    // class, which this app sends none of (see the bridge classes' tests).
    for (const std::string &name : names)
      if (name != "Brevane.iOS.Shims.dll")
        EXPECT_NE(log.find("AOT: image '" + bundle.path() + "/" + name + ".so' found."), std::string::npos) << name;
    for (const char *method : {"FOUND method System.Console:WriteLine", "FOUND method ObjCRuntime.Runtime:Initialize",
                               "FOUND method LaunchApp:Main"})
      EXPECT_NE(r.err.find(method), std::string::npos) << method;
    EXPECT_EQ(r.err.find("unusable"), std::string::npos) << r.err;
  }
}

// The bundle tool compiles an image once per build tree: a new bundle of
// assemblies the build has compiled before takes every image from the cache.
TEST(Launch, AotImagesComeFromTheBuildTreesCache)
{
  if (!BUNDLES_HAVE_AOT)
    GTEST_SKIP() << "the build makes JIT-only bundles (BREVANE_AOT is off)";
  TempDir dir;
  std::string app = dir.path() + "/Again.app";
  std::string cache = BUILD_DIR "/aot-cache";
  // Compared with the count after the build. Nothing else may add to the cache in the meantime, or
  // the numbers differ without this bundle's having compiled anything.
  size_t before = lines_of(run_process({"/bin/ls", cache}).out).size();
  ProcessResult made =
      run_process({"/bin/sh", MAKE_APP_BUNDLE, app, LAUNCH_BUNDLE "/LaunchApp.exe"},
                  {{"BREVANE_BUILD_DIR", BUILD_DIR}, {"BREVANE_LAUNCHER", LAUNCH_BUNDLE "/LaunchApp"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(lines_of(run_process({"/bin/ls", cache}).out).size(), before) << "nothing compiled";
  struct stat in_bundle, in_first;
  ASSERT_EQ(stat((app + "/mscorlib.dll.so").c_str(), &in_bundle), 0);
  ASSERT_EQ(stat(LAUNCH_BUNDLE "/mscorlib.dll.so", &in_first), 0);
  // A link to the cached image shows the same inode number, a copy would have its own.
  EXPECT_EQ(in_bundle.st_ino, in_first.st_ino) << "one file in the cache, linked into each bundle";
}

// --no-aot makes a bundle without images, which runs on the JIT alone.
TEST(Launch, JitOnlyBundleRuns)
{
  TempDir dir;
  // The name has to be LaunchApp.app, because the launcher inside is started as LaunchApp and
  // looks for LaunchApp.exe.
  std::string app = dir.path() + "/LaunchApp.app";
  ProcessResult made =
      run_process({"/bin/sh", MAKE_APP_BUNDLE, "--no-aot", app, LAUNCH_BUNDLE "/LaunchApp.exe"},
                  {{"BREVANE_BUILD_DIR", BUILD_DIR}, {"BREVANE_LAUNCHER", LAUNCH_BUNDLE "/LaunchApp"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const std::string &name : assemblies_in(app))
    EXPECT_FALSE(exists(app + "/" + name + ".so")) << name;
  // With no match grep -c prints 0 but exits with status 1, so the output is compared and not the
  // exit code.
  EXPECT_EQ(run_process({"/bin/sh", "-c", "ls '" + app + "' | grep -c aotdata"}).out, "0\n");
  // Runs with the AOT log switched on, so that an image found in spite of --no-aot would leave a
  // line for the loop below to catch.
  ProcessResult r = run_process({app + "/LaunchApp", "--app-arg=exit=6"}, aot_log);
  EXPECT_EQ(r.exit_code, 6) << r.err;
  EXPECT_TRUE(r.has_out_line("registered=Brevane.iOS,LaunchApp")) << r.out;
  for (const std::string &line : lines_of(r.out + r.err))
    EXPECT_FALSE(line.find("AOT: image '" + app) != std::string::npos && line.find("' found.") != std::string::npos)
        << line;
}

// Every change of the environment the launch makes (its own variables, the
// "setenv" option, taking the debug variables) is done before the first
// other thread starts; the debug configuration thread still sees what the
// environment gave it.
TEST(Launch, EnvironmentIsSettledBeforeOtherThreadsStart)
{
  // Thread order can differ from run to run, so one clean launch would prove little.
  for (int round = 0; round < 3; round++) {
    ProcessResult r =
        run_process({ENV_GUARD_BUNDLE "/LaunchApp", "--setenv=FOO=bar"}, {{"__BREVANE_DEBUG_MODE__", "wifi"},
                                                                          {"__BREVANE_DEBUG_PORT__", "9"},
                                                                          {"__BREVANE_DEBUG_HOSTS__", "192.0.2.1"}});
    // The debug host named above is from a range reserved for documentation, so no debugger is
    // expected to answer; the app must still run to its normal end.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("env-guard:"), std::string::npos) << r.err;
    EXPECT_TRUE(r.has_out_line("env FOO=bar")) << r.out;
  }
}

TEST(Launch, BundleDirectoryMustBeAnAppForMakeAppBundle)
{
  TempDir dir;
  // The name lacks ".app", and the build directory and launcher variables that the other calls
  // pass are left out here. The script must refuse with status 2 and say why.
  ProcessResult r =
      run_process({"/bin/sh", MAKE_APP_BUNDLE, dir.path() + "/NotABundle", LAUNCH_BUNDLE "/LaunchApp.exe"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("must end in .app"), std::string::npos) << r.err;
}

} // namespace
