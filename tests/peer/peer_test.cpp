// The peer suite: each managed program (its exit code is its verdict) runs
// under the stock runtime and as an app bundle through the launcher, ahead-
// of-time and JIT-only, in each thread-suspend mode; both must end the same
// way. An exception nobody catches ends the launcher with an abort where the
// stock runtime exits with an error code: there the launcher must print the
// managed chain and nothing that looks like a crash of the runtime. Signals
// end both alike, and a debug build whose IDE never answers ends too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "peer-support.h"

using namespace peer;

namespace {

struct Case {
  std::string name;
  const char *mode;
};

std::vector<Case> all_cases(void)
{
  std::vector<Case> cases;
  for (const Program &p : kPrograms)
    if (std::find(std::begin(kRunElsewhere), std::end(kRunElsewhere), std::string(p.name)) == std::end(kRunElsewhere))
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

} // namespace
