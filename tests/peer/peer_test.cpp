// The peer suite: each managed program (its exit code is its verdict) runs
// under the stock runtime and as an app bundle through the launcher, ahead-
// of-time and JIT-only, in each thread-suspend mode; both must end the same
// way. An exception nobody catches ends the launcher with an abort where the
// stock runtime exits with an error code: there the launcher must print the
// managed chain and nothing that looks like a crash of the runtime. Then the
// exit and lifetime programs run hundreds of times, several at a time, so
// that a failure of one run in a few hundred shows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

// A hang fails the run instead of stalling the suite.
constexpr int kTimeoutSeconds = 30;

const char *const kModes[] = {"preemptive", "coop", "hybrid"};

enum class End {
  Code,      // exits with `code` under both
  Unhandled, // the stock runtime exits with an error, the launcher aborts
};

struct Program {
  const char *name;
  End end;
  int code;         // End::Code: the program's verdict under the stock runtime
  const char *text; // End::Unhandled: what the managed chain must show
};

const Program kPrograms[] = {
    {"app-domains", End::Code, 0, nullptr},
    {"exception-caught", End::Code, 0, nullptr},
    {"exception-static-constructor", End::Code, 0, nullptr},
    {"exception-unhandled", End::Unhandled, 0, "peer unhandled outer (System.InvalidOperationException)"},
    {"exception-unhandled-thread", End::Unhandled, 0, "peer unhandled on a thread (System.InvalidOperationException)"},
    {"exit-after-main-returned", End::Code, 17, nullptr},
    {"exit-after-pool-exceptions", End::Code, 13, nullptr},
    {"exit-during-gc", End::Code, 11, nullptr},
    {"exit-from-finalizer", End::Code, 10, nullptr},
    {"exit-in-appdomain", End::Code, 14, nullptr},
    {"exit-main", End::Code, 7, nullptr},
    {"exit-threadpool", End::Code, 8, nullptr},
    {"exit-while-threads-run", End::Code, 9, nullptr},
    {"exit-while-pump-collects", End::Code, 15, nullptr},
    {"exit-with-foreground-thread", End::Code, 12, nullptr},
    {"finalizer-throws", End::Unhandled, 0, "peer finalizer throws (System.InvalidOperationException)"},
    {"gc-collect", End::Code, 0, nullptr},
    {"return-from-main", End::Code, 6, nullptr},
    {"return-while-pump-collects", End::Code, 16, nullptr},
    // Ended by a signal: PeerSignals runs it.
    {"signal-wait", End::Code, 1, nullptr},
    {"thread-abort", End::Code, 0, nullptr},
    {"thread-pthread-exit", End::Code, 0, nullptr},
    {"threadpool-work", End::Code, 0, nullptr},
    {"threads-background-at-return", End::Code, 4, nullptr},
    {"threads-foreground-at-return", End::Code, 3, nullptr},
    {"threads-join", End::Code, 0, nullptr},
    {"weak-references", End::Code, 0, nullptr},
};

// Ends a thread through pthread_exit, which the host's per-thread clean-up
// does not survive yet (it aborts while draining the thread's pool from the
// thread-local destructors); run by PeerKnownFailures below until it does.
const char *const kKnownFailures[] = {"thread-pthread-exit"};
// Run by a test of their own.
const char *const kRunElsewhere[] = {"signal-wait"};

bool known_failure(const std::string &name)
{
  return std::find(std::begin(kKnownFailures), std::end(kKnownFailures), name) != std::end(kKnownFailures);
}

const Program &program(const std::string &name)
{
  for (const Program &p : kPrograms)
    if (name == p.name)
      return p;
  ADD_FAILURE() << "no such peer program " << name;
  return kPrograms[0];
}

std::map<std::string, std::string> mode_env(const char *mode)
{
  return {{"MONO_THREADS_SUSPEND", mode}};
}

ProcessResult run_stock(const std::string &name, const char *mode)
{
  return run_process({MONO_EXE, std::string(PEER_PROGRAMS) + "/" + name + ".exe"}, mode_env(mode), kTimeoutSeconds);
}

ProcessResult run_launcher(const char *bundle, const std::string &name, const char *mode)
{
  return run_process({std::string(bundle) + "/" + name}, mode_env(mode), kTimeoutSeconds);
}

std::string describe(const ProcessResult &r)
{
  std::ostringstream s;
  if (r.timed_out)
    s << "hung";
  else if (r.signal != 0)
    s << "signal " << r.signal;
  else
    s << "exit " << r.exit_code;
  return s.str();
}

std::string test_name(const char *name)
{
  std::string s = name;
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// How the launcher's run must end, given the stock runtime's; empty when it
// did.
std::string launcher_mismatch(const Program &p, const ProcessResult &stock, const ProcessResult &launcher)
{
  if (p.end == End::Code) {
    if (launcher.timed_out || launcher.signal != 0 || launcher.exit_code != stock.exit_code)
      return "launcher: " + describe(launcher) + ", stock: " + describe(stock);
    return "";
  }
  if (launcher.signal != SIGABRT)
    return "launcher: " + describe(launcher) + ", expected the abort of an unhandled exception";
  std::string log = launcher.out + launcher.err;
  if (log.find("Unhandled managed exception:\n" + std::string(p.text)) == std::string::npos)
    return "the managed chain is missing";
  for (const char *crash : {"Native Crash Reporting", "Native stacktrace", "Got a SIGABRT"})
    if (log.find(crash) != std::string::npos)
      return std::string("a crash report follows the chain: ") + crash;
  return "";
}

struct Case {
  std::string name;
  const char *mode;
};

std::vector<Case> all_cases(void)
{
  std::vector<Case> cases;
  for (const Program &p : kPrograms)
    if (!known_failure(p.name) &&
        std::find(std::begin(kRunElsewhere), std::end(kRunElsewhere), std::string(p.name)) == std::end(kRunElsewhere))
      for (const char *mode : kModes)
        cases.push_back({p.name, mode});
  return cases;
}

void PrintTo(const Case &c, std::ostream *os)
{
  *os << c.name << " under " << c.mode;
}

class Peer : public testing::TestWithParam<Case> {};

TEST_P(Peer, EndsAsUnderTheStockRuntime)
{
  const Program &p = program(GetParam().name);
  const char *mode = GetParam().mode;
  ProcessResult stock = run_stock(p.name, mode);
  ASSERT_FALSE(stock.timed_out) << p.name << " hung under the stock runtime";
  if (p.end == End::Code)
    ASSERT_EQ(stock.exit_code, p.code) << p.name << " fails under the stock runtime\n" << stock.out << stock.err;
  else
    ASSERT_NE(stock.exit_code, 0) << p.name << "\n" << stock.out << stock.err;
  for (const char *bundle : {PEER_AOT_BUNDLE, PEER_JIT_BUNDLE}) {
    ProcessResult launcher = run_launcher(bundle, p.name, mode);
    EXPECT_EQ(launcher_mismatch(p, stock, launcher), "") << p.name << " in " << bundle << " under " << mode << "\n"
                                                         << launcher.out << launcher.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, Peer, testing::ValuesIn(all_cases()), [](const testing::TestParamInfo<Case> &info) {
  return test_name((info.param.name + "_" + info.param.mode).c_str());
});

// Every program that was built has a row above, and every row a program.
TEST(PeerSuite, TableListsEveryProgram)
{
  std::set<std::string> built, listed;
  std::stringstream list(PEER_PROGRAM_LIST);
  for (std::string name; std::getline(list, name, ',');)
    built.insert(name);
  for (const Program &p : kPrograms)
    listed.insert(p.name);
  EXPECT_EQ(built, listed);
}

// Fails until a thread that ends through pthread_exit runs the host's
// per-thread clean-up safely (it aborts today).
TEST(PeerKnownFailures, DISABLED_ThreadEndByPthreadExit)
{
  for (const char *name : kKnownFailures)
    for (const char *mode : kModes) {
      const Program &p = program(name);
      ProcessResult stock = run_stock(p.name, mode);
      ASSERT_EQ(stock.exit_code, p.code) << stock.out << stock.err;
      for (const char *bundle : {PEER_AOT_BUNDLE, PEER_JIT_BUNDLE}) {
        ProcessResult launcher = run_launcher(bundle, p.name, mode);
        EXPECT_EQ(launcher_mismatch(p, stock, launcher), "") << p.name << " in " << bundle << " under " << mode << "\n"
                                                             << launcher.out << launcher.err;
      }
    }
}

// ---- Ended by a signal ----

// Starts the program, waits until it says it is ready (at most the time
// limit), sends `signum` and describes how it ended.
std::string end_by_signal(const std::vector<std::string> &argv, const char *mode, int signum)
{
  int out[2];
  if (pipe(out) != 0)
    return "no pipe";
  std::string env_entry = std::string("MONO_THREADS_SUSPEND=") + mode;
  std::vector<char *> envp;
  for (char **e = environ; *e != nullptr; e++)
    if (strncmp(*e, "MONO_THREADS_SUSPEND=", 21) != 0)
      envp.push_back(*e);
  envp.push_back(const_cast<char *>(env_entry.c_str()));
  envp.push_back(nullptr);
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return "not started";
  }
  std::string seen;
  char buffer[256];
  struct pollfd p = {out[0], POLLIN, 0};
  while (seen.find("ready\n") == std::string::npos && poll(&p, 1, kTimeoutSeconds * 1000) == 1) {
    ssize_t n = read(out[0], buffer, sizeof(buffer));
    if (n <= 0)
      break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  kill(pid, signum);
  ProcessResult r;
  int status = 0;
  for (int waited_ms = 0; waitpid(pid, &status, WNOHANG) == 0; waited_ms += 10) {
    if (waited_ms >= kTimeoutSeconds * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.timed_out = true;
      break;
    }
    usleep(10000);
  }
  if (!r.timed_out && WIFEXITED(status))
    r.exit_code = WEXITSTATUS(status);
  else if (!r.timed_out && WIFSIGNALED(status))
    r.signal = WTERMSIG(status);
  return describe(r);
}

TEST(PeerSignals, EndAsUnderTheStockRuntime)
{
  struct Ending {
    int signum;
    const char *mode;
    std::string stock, aot, jit;
  };
  std::vector<Ending> endings;
  for (int signum : {SIGTERM, SIGINT, SIGHUP})
    for (const char *mode : kModes)
      endings.push_back({signum, mode, "", "", ""});
  std::vector<std::thread> runs;
  for (Ending &e : endings)
    runs.emplace_back([&e] {
      e.stock = end_by_signal({MONO_EXE, PEER_PROGRAMS "/signal-wait.exe"}, e.mode, e.signum);
      e.aot = end_by_signal({PEER_AOT_BUNDLE "/signal-wait"}, e.mode, e.signum);
      e.jit = end_by_signal({PEER_JIT_BUNDLE "/signal-wait"}, e.mode, e.signum);
    });
  for (std::thread &t : runs)
    t.join();
  for (const Ending &e : endings) {
    EXPECT_NE(e.stock, "hung") << strsignal(e.signum) << " under " << e.mode;
    EXPECT_EQ(e.aot, e.stock) << strsignal(e.signum) << " under " << e.mode << ", ahead-of-time";
    EXPECT_EQ(e.jit, e.stock) << strsignal(e.signum) << " under " << e.mode << ", JIT-only";
  }
}

// ---- A debug build whose IDE never answers the debugger's handshake ----

// Plays the IDE: after `delay_ms`, connects to the app's listener,
// designates the debugger on this connection and then says nothing until
// the app is gone.
void stalling_ide(uint16_t port, int delay_ms, std::atomic<bool> &done)
{
  usleep(static_cast<useconds_t>(delay_ms) * 1000);
  int fd = testsupport::connect_to_loopback(port);
  if (fd == -1)
    return;
  const char command[] = "start debugger: sdb";
  std::string frame(1, static_cast<char>(sizeof(command) - 1));
  frame += command;
  (void)!write(fd, frame.data(), frame.size());
  while (!done)
    usleep(10000);
  close(fd);
}

ProcessResult run_with_stalling_ide(const std::string &name, int delay_ms)
{
  uint16_t port = testsupport::free_port();
  std::atomic<bool> done{false};
  std::thread ide(stalling_ide, port, delay_ms, std::ref(done));
  ProcessResult r = run_process({std::string(PEER_DEBUG_BUNDLE) + "/" + name, "--connection-mode", "usb",
                                 "--wendlescope-port", std::to_string(port)},
                                {}, kTimeoutSeconds);
  done = true;
  ide.join();
  return r;
}

// The IDE comes at once, or late in the app's start-up wait for it (the
// debugger's handshake then runs while Main is about to start), or after it.
TEST(PeerDebugBuild, EndsWithItsCodeWhenTheDebuggerNeverAnswers)
{
  struct Run {
    std::string name;
    int delay_ms;
    ProcessResult result;
  };
  std::vector<Run> runs;
  for (const char *name : {"return-from-main", "exit-main", "exit-threadpool"})
    for (int delay_ms : {0, 600, 1200, 1500, 1800, 2400})
      runs.push_back({name, delay_ms, {}});
  std::vector<std::thread> threads;
  for (Run &run : runs)
    threads.emplace_back([&run] { run.result = run_with_stalling_ide(run.name, run.delay_ms); });
  for (std::thread &t : threads)
    t.join();
  for (const Run &run : runs)
    EXPECT_EQ(describe(run.result), "exit " + std::to_string(program(run.name).code))
        << run.name << " with the IDE after " << run.delay_ms << " ms\n"
        << run.result.out << run.result.err;
  // At least the IDE that came at once designated the debugger.
  EXPECT_NE(runs[0].result.err.find("Brevane.iOS: Handshake error with IDE."), std::string::npos) << runs[0].result.err;
}

// ---- Many runs, several at a time ----

struct Launch {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string expected; // as `describe` puts it
};

// Runs every run, `parallel` at a time; returns the descriptions of those
// that did not end as expected.
std::vector<std::string> run_all(const std::vector<Launch> &runs, unsigned parallel)
{
  std::atomic<size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < parallel; w++)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < runs.size();) {
        const Launch &run = runs[i];
        ProcessResult r = run_process(run.argv, run.env, kTimeoutSeconds);
        std::string got = describe(r);
        if (got != run.expected) {
          std::lock_guard<std::mutex> guard(lock);
          std::string mode = run.env.count("MONO_THREADS_SUSPEND") ? run.env.at("MONO_THREADS_SUSPEND") : "";
          failures.push_back(run.argv[0] + " (" + mode + "): " + got + ", expected " + run.expected + "\n" +
                             r.err.substr(0, 2000));
        }
      }
    });
  for (std::thread &w : workers)
    w.join();
  return failures;
}

unsigned parallelism(void)
{
  return std::max(2u, std::min(8u, std::thread::hardware_concurrency() / 2));
}

// Each run alternates the bundle and the suspend mode.
std::vector<Launch> repeated(const std::string &name, int count)
{
  const Program &p = program(name);
  std::vector<Launch> runs;
  for (int i = 0; i < count; i++) {
    const char *bundle = i % 2 == 0 ? PEER_AOT_BUNDLE : PEER_JIT_BUNDLE;
    runs.push_back({{std::string(bundle) + "/" + name}, mode_env(kModes[i % 3]), "exit " + std::to_string(p.code)});
  }
  return runs;
}

struct Repeat {
  const char *name;
  int count;
};

void PrintTo(const Repeat &r, std::ostream *os)
{
  *os << r.name << " " << r.count << " times";
}

class PeerRepeated : public testing::TestWithParam<Repeat> {};

TEST_P(PeerRepeated, EveryRunEndsWithTheProgramsCode)
{
  std::vector<std::string> failures = run_all(repeated(GetParam().name, GetParam().count), parallelism());
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << GetParam().count << " runs failed; the first:\n"
                                << (failures.empty() ? "" : failures[0]);
}

// The return from Main raced the pump's start (a crash about one run in
// 300), so it runs most.
INSTANTIATE_TEST_SUITE_P(Exits, PeerRepeated,
                         testing::Values(Repeat{"return-from-main", 600}, Repeat{"exit-main", 200},
                                         Repeat{"exit-threadpool", 200}, Repeat{"exit-while-threads-run", 150},
                                         Repeat{"exit-during-gc", 150}, Repeat{"exit-from-finalizer", 200},
                                         Repeat{"threads-background-at-return", 200},
                                         Repeat{"exit-after-main-returned", 150},
                                         Repeat{"exit-while-pump-collects", 120},
                                         Repeat{"return-while-pump-collects", 120}),
                         [](const testing::TestParamInfo<Repeat> &info) { return test_name(info.param.name); });

// The object-lifetime scenarios: peers made, retained, released, disposed
// and collected on many threads, then the process ends.
class LifetimeRepeated : public testing::TestWithParam<Repeat> {};

TEST_P(LifetimeRepeated, EveryRunEndsCleanly)
{
  std::vector<Launch> runs;
  for (int i = 0; i < GetParam().count; i++)
    runs.push_back({{LIFETIME_BUNDLE "/LifetimeApp", "--app-arg", GetParam().name}, mode_env(kModes[i % 3]), "exit 0"});
  std::vector<std::string> failures = run_all(runs, parallelism());
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << GetParam().count << " runs failed; the first:\n"
                                << (failures.empty() ? "" : failures[0]);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, LifetimeRepeated,
                         testing::Values(Repeat{"dispose-storm", 400}, Repeat{"storm", 200}, Repeat{"toggle", 200},
                                         Repeat{"lifetime", 200}, Repeat{"disposed-peer", 200}),
                         [](const testing::TestParamInfo<Repeat> &info) { return test_name(info.param.name); });

} // namespace
