// An app as its developer writes, builds, bundles and runs it: the task-board
// app compiled with symbols, bundled with tools/make-app-bundle and its
// options, run by the launcher; each of its checks prints one line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "process.h"
#include "test-support.h"

using testsupport::ProcessResult;
using testsupport::run_process;
using testsupport::TempDir;

namespace {

const char *const kBoardCore = MANAGED_DIR "/BoardCore.dll";

const char *const kInfoPlist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<plist version=\"1.0\"><dict>\n"
                               "<key>CFBundleIdentifier</key><string>com.example.taskboard</string>\n"
                               "<key>TaskBoardColor</key><string>teal</string>\n"
                               "</dict></plist>\n";

// tools/make-app-bundle as a developer runs it, with the test's launcher.
ProcessResult make_bundle(const std::vector<std::string> &arguments, bool with_launcher = true)
{
  std::vector<std::string> argv = {"/bin/sh", MAKE_APP_BUNDLE};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::map<std::string, std::string> env = {{"BREVANE_BUILD_DIR", BUILD_DIR}};
  if (with_launcher)
    env["BREVANE_LAUNCHER"] = TASKBOARD_LAUNCHER;
  return run_process(argv, env, 120);
}

bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One bundle with a resource and an Info.plist, one run of every check.
class TaskBoard : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    dir_ = std::make_unique<TempDir>();
    std::string resource = dir_->file("tasks.txt", "write the guide\n");
    std::string plist = dir_->file("Info.plist", kInfoPlist);
    dir_->file("boards/inbox.txt", "inbox\n");
    bundle_ = dir_->path() + "/TaskBoardApp.app";
    made_ = std::make_unique<ProcessResult>(
        make_bundle({"--resource", resource, "--resource", dir_->path() + "/boards", "--info-plist", plist, bundle_,
                     MANAGED_DIR "/TaskBoardApp.exe", kBoardCore}));
    if (made_->exit_code == 0)
      run_ = std::make_unique<ProcessResult>(run_process({bundle_ + "/TaskBoardApp"}, {}, 60));
  }
  static void TearDownTestSuite()
  {
    run_.reset();
    made_.reset();
    dir_.reset();
  }

  void SetUp() override
  {
    ASSERT_EQ(made_->exit_code, 0) << made_->err;
    ASSERT_EQ(run_->exit_code, 0) << run_->out << run_->err;
    ASSERT_TRUE(run_->has_out_line("done with BoardCore")) << run_->out;
  }

  static void expect_lines(std::initializer_list<const char *> lines)
  {
    for (const char *line : lines)
      EXPECT_TRUE(run_->has_out_line(line)) << line << "\n" << run_->out;
  }

  static std::unique_ptr<TempDir> dir_;
  static std::string bundle_;
  static std::unique_ptr<ProcessResult> made_, run_;
};

std::unique_ptr<TempDir> TaskBoard::dir_;
std::string TaskBoard::bundle_;
std::unique_ptr<ProcessResult> TaskBoard::made_, TaskBoard::run_;

// objc_getClass, NSClassFromString, alloc/init and a static export from native
// code, before managed code has touched the type.
TEST_F(TaskBoard, NativeCodeFindsAppClassesBeforeManagedCodeUsesThem)
{
  expect_lines({"lazy class: LazyWidget widget #1 lazy"});
}

// And the classes of the app's libraries, which Mono loads only when managed
// code first needs them.
TEST_F(TaskBoard, NativeCodeFindsTheClassesOfTheAppsLibraries)
{
  expect_lines({"library class: BoardItem of NSObject"});
}

// A type whose exports cannot be registered leaves the launch alone and is
// refused, with the reason, when managed code first uses it.
TEST_F(TaskBoard, ATypeThatCannotBeRegisteredIsRefusedAtFirstUse)
{
  expect_lines({"refused type: The selector twice takes 0 argument(s), but BrokenWidget.Twice has 1 parameter(s)."});
}

TEST_F(TaskBoard, AppClassesAdoptTheProtocolsOfTheirInterfaces)
{
  expect_lines({"protocol: class 1 instance 1 copy 'untitled (copy)'"});
}

TEST_F(TaskBoard, BlocksAndDelegatesCrossWithPeersStringsAndNativeObjects)
{
  expect_lines({
      "lambda as block: inbox has 5 tasks",
      "block as delegate: todo+done",
      "block parameter: write guide x3",
      "returned block: ship it!",
      "native objects: NSNumber/NSCopyingWrapper/count",
      "stored block: kept later",
      "counted echo: True",
      "delegate's block released: 1 -> 0 False",
      "block exception: bad board archive",
  });
}

TEST_F(TaskBoard, AutoreleasePoolsDrainOnTheirThread)
{
  expect_lines({
      "pool drained: 2 -> 1",
      "pools out of order: 1 True",
      "pool on another thread: An NSAutoreleasePool must be disposed on the thread that made it.",
  });
}

TEST_F(TaskBoard, EqualityIsNativeEquality)
{
  expect_lines({"strings equal: True True False", "numbers equal: True False", "dictionary key: True"});
}

TEST_F(TaskBoard, FoundationClassesCanBeSubclassed)
{
  expect_lines({
      "operation: True True",
      "subclass BoardThread: NSThread",
      "subclass BoardTimer: NSTimer",
      "subclass BoardBundle: NSBundle",
      "subclass BoardUrl: NSURL",
  });
}

TEST_F(TaskBoard, WorkReachesTheMainThread)
{
  expect_lines({"main thread: begin:True invoke:True worker:False", "invoke on main: True"});
}

TEST_F(TaskBoard, TimersAndNotificationsTakeActions)
{
  expect_lines({"timer: 3 False", "notifications: TaskAdded/board"});
}

TEST_F(TaskBoard, ErrorsAreTyped)
{
  expect_lines({"error: BoardErrorDomain 42 True", "error out: False TaskBoardCaller 7 no such board"});
}

TEST_F(TaskBoard, BundleResourcesAndInfoPlist)
{
  expect_lines({"resource: write the guide", "missing resource: null", "info: teal"});
  EXPECT_TRUE(exists(bundle_ + "/tasks.txt"));
  EXPECT_EQ(testsupport::read_file(bundle_ + "/boards/inbox.txt"), "inbox\n") << "a directory resource, whole";
  EXPECT_TRUE(exists(bundle_ + "/Info.plist"));
}

// The app was compiled with symbols: every bundle carries them, and in a
// debug bundle an unhandled exception's trace names the source line, also
// from AOT code.
TEST_F(TaskBoard, SymbolsTravelWithTheAssemblies)
{
  EXPECT_TRUE(exists(bundle_ + "/TaskBoardApp.exe.mdb"));
  std::string debug = dir_->path() + "/Debug/TaskBoardApp.app";
  ProcessResult made = make_bundle({"--debug", debug, MANAGED_DIR "/TaskBoardApp.exe", kBoardCore});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_TRUE(exists(debug + "/TaskBoardApp.exe.so"));
  ProcessResult r = run_process({debug + "/TaskBoardApp", "--app-arg=crash"}, {}, 60);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE((r.out + r.err).find("the board fell over"), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("TaskBoardApp.cs:"), std::string::npos) << r.out << r.err;
}

// 500,000 autoreleased numbers in pools of 10,000 leave the process about as
// large as it was; as many without pools stay until the process ends.
// (Under AddressSanitizer freed memory would sit in its quarantine.)
TEST_F(TaskBoard, PoolsKeepAutoreleasedObjectsFromPilingUp)
{
  std::map<std::string, std::string> env;
  if (const char *asan = getenv("ASAN_OPTIONS"))
    env["ASAN_OPTIONS"] = std::string(asan) + ":quarantine_size_mb=0";
  ProcessResult r = run_process({bundle_ + "/TaskBoardApp", "--app-arg=pool-memory"}, env, 60);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  size_t pooled_at = r.out.find("pool growth kB: "), unpooled_at = r.out.find("no-pool growth kB: ");
  ASSERT_NE(pooled_at, std::string::npos) << r.out;
  ASSERT_NE(unpooled_at, std::string::npos) << r.out;
  long pooled = std::stol(r.out.substr(pooled_at + 16)), unpooled = std::stol(r.out.substr(unpooled_at + 19));
  std::printf("resident growth over 500,000 autoreleased numbers: %ld kB in pools, %ld kB without\n", pooled, unpooled);
  EXPECT_GT(unpooled, 4 * 1024) << "the numbers without pools take room";
  EXPECT_LT(pooled * 4, unpooled);
}

// Work handed to the main thread from four threads while another collects
// all the time, and a repeating timer, in 60 launches (several at a time,
// under each thread-suspend mode): every action runs once, none is lost
// to a collection.
TEST_F(TaskBoard, MainThreadHandOffHoldsUnderCollectionsAndRepetition)
{
  const char *modes[] = {"preemptive", "coop", "hybrid"};
  constexpr int kRuns = 60, kAtOnce = 6;
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<ProcessResult> results(kAtOnce);
    std::vector<std::thread> runs;
    for (int i = 0; i < kAtOnce; i++)
      runs.emplace_back([&, i] {
        results[i] = run_process({bundle_ + "/TaskBoardApp", "--app-arg=handoff"},
                                 {{"MONO_THREADS_SUSPEND", modes[(first + i) % 3]}}, 60);
      });
    for (std::thread &t : runs)
      t.join();
    for (int i = 0; i < kAtOnce; i++) {
      ASSERT_EQ(results[i].exit_code, 0) << modes[(first + i) % 3] << "\n" << results[i].out << results[i].err;
      ASSERT_TRUE(results[i].has_out_line("handoff: 120 of 120, timer 5")) << modes[(first + i) % 3] << "\n"
                                                                           << results[i].out;
    }
  }
}

// Two types under one class name stop the launch with both names: across
// assemblies (the app's and its library's) and within one.
TEST(AppBundle, DuplicateClassNamesStopTheLaunchNamingBothTypes)
{
  TempDir dir;
  std::string bundle = dir.path() + "/DuplicateNamesApp.app";
  ProcessResult made =
      make_bundle({"--no-aot", bundle, MANAGED_DIR "/DuplicateNamesApp.exe", MANAGED_DIR "/BoardCore.dll"}, false);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ProcessResult r = run_process({bundle + "/DuplicateNamesApp"}, {}, 60);
  std::string all = r.out + r.err;
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(all.find("main ran"), std::string::npos) << all;
  EXPECT_NE(all.find("The Objective-C class name BoardItem is registered for two managed types: "), std::string::npos)
      << all;
  EXPECT_NE(all.find("AppItem (DuplicateNamesApp)"), std::string::npos) << all;
  EXPECT_NE(all.find("BoardCore.CoreItem (BoardCore)"), std::string::npos) << all;

  std::string same = dir.path() + "/SameAssemblyDuplicatesApp.app";
  made = make_bundle({"--no-aot", same, MANAGED_DIR "/SameAssemblyDuplicatesApp.exe"}, false);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  r = run_process({same + "/SameAssemblyDuplicatesApp"}, {}, 60);
  all = r.out + r.err;
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(all.find("main ran"), std::string::npos) << all;
  EXPECT_NE(all.find("BoardColumn is registered for two managed types: Board.Column (SameAssemblyDuplicatesApp) and "
                     "Board.Lane (SameAssemblyDuplicatesApp)"),
            std::string::npos)
      << all;
}

// A library the app references but the command line lacks fails the bundle,
// naming it, instead of a bundle that aborts at launch.
TEST(AppBundle, AnUnresolvedReferenceFailsTheBundle)
{
  TempDir dir;
  std::string bundle = dir.path() + "/DuplicateNamesApp.app";
  ProcessResult made = make_bundle({"--no-aot", bundle, MANAGED_DIR "/DuplicateNamesApp.exe"}, false);
  EXPECT_EQ(made.exit_code, 1);
  EXPECT_NE(made.err.find("DuplicateNamesApp.exe references the assembly BoardCore, which is neither on the command "
                          "line nor a framework assembly"),
            std::string::npos)
      << made.err;
  EXPECT_NE(made.err.find("make-app-bundle: unresolved assembly reference"), std::string::npos) << made.err;
  EXPECT_FALSE(exists(bundle + "/DuplicateNamesApp")) << "nothing is made";
}

TEST(AppBundle, UsageSaysEveryOption)
{
  ProcessResult r = make_bundle({"--help"}, false);
  EXPECT_EQ(r.exit_code, 0);
  for (const char *option : {"--no-aot", "--resource", "--info-plist", "--settings-bundle", "--debug", "--debug-host",
                             "--debug-port", ".mdb", ".pdb", "unresolved"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option << "\n" << r.out;
  r = make_bundle({"--frobnicate", "x.app", "y.exe"}, false);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("unknown option --frobnicate"), std::string::npos) << r.err;
}

// Accepts one connection on `fd` within `seconds`; true when one came.
bool accepts_within(int fd, int seconds)
{
  struct timeval timeout = {seconds, 0};
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  if (select(fd + 1, &readable, nullptr, nullptr, &timeout) != 1)
    return false;
  int connection = accept(fd, nullptr, nullptr);
  if (connection < 0)
    return false;
  close(connection);
  return true;
}

int listening_socket(uint16_t *port)
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = testsupport::loopback(0);
  bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
  listen(fd, 4);
  *port = ntohs(address.sin_port);
  return fd;
}

// --debug makes the launcher look for the IDE at the given address and port
// (here a loopback listener standing in for it); the same bundle without
// --debug does not. A settings bundle of the app's own gets the switch added.
TEST(AppBundle, DebugBundlesLookForTheIde)
{
  TempDir dir;
  uint16_t port;
  int ide = listening_socket(&port);
  std::string settings = dir.dir("MySettings");
  dir.file("MySettings/Root.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                                    "<key>PreferenceSpecifiers</key>\n<array>\n"
                                    "<dict><key>Key</key><string>board_color</string>"
                                    "<key>DefaultValue</key><string>teal</string></dict>\n"
                                    "</array>\n</dict></plist>\n");
  std::string debug = dir.path() + "/Debug/TaskBoardApp.app";
  ProcessResult made =
      make_bundle({"--no-aot", "--debug", "--debug-host", "127.0.0.1", "--debug-port", std::to_string(port),
                   "--settings-bundle", settings, debug, MANAGED_DIR "/TaskBoardApp.exe", kBoardCore});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string root = testsupport::read_file(debug + "/Settings.bundle/Root.plist");
  EXPECT_NE(
      root.find("<key>Key</key><string>__tessarine_debug_enabled</string><key>DefaultValue</key><string>1</string>"),
      std::string::npos)
      << root;
  EXPECT_NE(root.find("board_color"), std::string::npos) << root;
  EXPECT_EQ(testsupport::read_file(debug + "/TessarineDebugConfiguration.txt"),
            "IP: 127.0.0.1\nPort: " + std::to_string(port) + "\n");

  ProcessResult r;
  std::thread app([&] { r = run_process({debug + "/TaskBoardApp", "--app-arg=pool-memory"}, {}, 60); });
  EXPECT_TRUE(accepts_within(ide, 20)) << "the debug bundle connects to the IDE";
  app.join();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  std::string release = dir.path() + "/Release/TaskBoardApp.app";
  made = make_bundle({"--no-aot", "--settings-bundle", settings, release, MANAGED_DIR "/TaskBoardApp.exe", kBoardCore});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(testsupport::read_file(release + "/Settings.bundle/Root.plist").find("__tessarine_debug_enabled"),
            std::string::npos);
  EXPECT_FALSE(exists(release + "/TessarineDebugConfiguration.txt"));
  r = run_process({release + "/TaskBoardApp", "--app-arg=pool-memory"}, {}, 60);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(accepts_within(ide, 0)) << "a release bundle does not look for the IDE";
  close(ide);
}

// The line of the task-board app's source that carries a marker comment.
int line_of(const std::string &marker)
{
  std::ifstream in(TASKBOARD_SOURCE);
  std::string line;
  for (int number = 1; std::getline(in, line); number++)
    if (line.find("// marker: " + marker) != std::string::npos)
      return number;
  ADD_FAILURE() << "no marker " << marker;
  return 0;
}

// A --debug bundle of an app compiled with symbols, as the IDE meets it: it
// is debug-enabled as made, and a breakpoint by line binds in a method that
// native code calls before managed code has used its type.
TEST(AppBundle, TheIdeDebugsADebugBundleByLine)
{
  TempDir dir;
  std::string bundle = dir.path() + "/TaskBoardApp.app";
  ProcessResult made = make_bundle({"--debug", bundle, MANAGED_DIR "/TaskBoardApp.exe", kBoardCore});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string line = std::to_string(line_of("describe"));
  std::string script = dir.file("script", "continue\nbt\ncontinue\n");
  ProcessResult r = run_process({"/bin/sh", "-c", "exec \"$0\" debug \"$1\" --break \"$2\" < \"$3\"", BREVANE_IDE,
                                 bundle, "TaskBoardApp.cs:" + line, script},
                                {}, 120);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("stopped in LazyWidget.Describe at TaskBoardApp.cs:" + line), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("[native code]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning: no symbols"), std::string::npos) << r.out;
}

} // namespace
