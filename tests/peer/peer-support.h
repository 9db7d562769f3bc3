// The peer programs and how each must end, and the runs the peer tests
// make of them: under the stock runtime and through the launcher's bundles.
#ifndef BREVANE_PEER_SUPPORT_H
#define BREVANE_PEER_SUPPORT_H

#include <signal.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"

namespace peer {

using testsupport::ProcessResult;
using testsupport::run_process;

// A hang fails the run instead of stalling the suite.
constexpr int kTimeoutSeconds = 30;

inline const char *const kModes[] = {"preemptive", "coop", "hybrid"};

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

inline const Program kPrograms[] = {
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

// Run by a test of their own.
inline const char *const kRunElsewhere[] = {"signal-wait"};

inline const Program &program(const std::string &name)
{
  for (const Program &p : kPrograms)
    if (name == p.name)
      return p;
  ADD_FAILURE() << "no such peer program " << name;
  return kPrograms[0];
}

inline std::map<std::string, std::string> mode_env(const char *mode)
{
  return {{"MONO_THREADS_SUSPEND", mode}};
}

// The reference run. The stock runtime itself hangs now and then at its
// end after its thread pool has run (it waits for a pool worker); that is
// not the verdict being compared, so a hung reference run is run again.
inline ProcessResult run_stock(const std::string &name, const char *mode)
{
  ProcessResult result;
  for (int attempt = 0; attempt < 3; attempt++) {
    result = run_process({MONO_EXE, std::string(PEER_PROGRAMS) + "/" + name + ".exe"}, mode_env(mode), kTimeoutSeconds);
    if (!result.timed_out)
      break;
  }
  return result;
}

inline ProcessResult run_launcher(const char *bundle, const std::string &name, const char *mode)
{
  return run_process({std::string(bundle) + "/" + name}, mode_env(mode), kTimeoutSeconds);
}

inline std::string describe(const ProcessResult &r)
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

inline std::string test_name(const char *name)
{
  std::string s = name;
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// How the launcher's run must end, given the stock runtime's; empty when it
// did.
inline std::string launcher_mismatch(const Program &p, const ProcessResult &stock, const ProcessResult &launcher)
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

} // namespace peer

#endif
