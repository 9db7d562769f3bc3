// The signal filter's effect on one-shot registrations, and the debugger
// agent attached to the designated connection through its custom transport.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <mono/jit/jit.h>

#include "debug-test-support.h"
#include "tessarine-main.h"

namespace {

volatile sig_atomic_t deliveries;

void count_delivery(int)
{
  deliveries = deliveries + 1;
}

// Saves a signal's action and puts it back.
class SavedAction {
public:
  explicit SavedAction(int signum) : signum_(signum) { sigaction(signum_, nullptr, &saved_); }
  ~SavedAction() { sigaction(signum_, &saved_, nullptr); }
  SavedAction(const SavedAction &) = delete;
  SavedAction &operator=(const SavedAction &) = delete;

private:
  int signum_;
  struct sigaction saved_ = {};
};

const int one_shot = static_cast<int>(SA_NODEFER | SA_RESETHAND);

int installed_flags(int signum, int flags)
{
  struct sigaction action = {};
  action.sa_handler = count_delivery;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  EXPECT_EQ(sigaction(signum, &action, nullptr), 0);
  struct sigaction now = {};
  sigaction(signum, nullptr, &now);
  return now.sa_flags & (one_shot | SA_SIGINFO);
}

TEST(SignalFilter, OneShotRegistrationsStayInstalled)
{
  patch_sigaction();
  ASSERT_TRUE(sigaction_filter_installed());
  for (int signum : {SIGUSR1, SIGUSR2, SIGFPE}) {
    SavedAction saved(signum);
    EXPECT_EQ(installed_flags(signum, one_shot), 0) << signum;
  }

  SavedAction saved(SIGUSR1);
  installed_flags(SIGUSR1, one_shot);
  deliveries = 0;
  raise(SIGUSR1);
  raise(SIGUSR1); // would end the process had the first delivery reset it
  EXPECT_EQ(deliveries, 2);
}

TEST(SignalFilter, OtherRegistrationsPassUnchanged)
{
  patch_sigaction();
  {
    SavedAction saved(SIGUSR1);
    EXPECT_EQ(installed_flags(SIGUSR1, one_shot | SA_SIGINFO), one_shot | SA_SIGINFO);
  }
  {
    SavedAction saved(SIGUSR2);
    EXPECT_EQ(installed_flags(SIGUSR2, static_cast<int>(SA_RESETHAND)), static_cast<int>(SA_RESETHAND));
  }
  {
    SavedAction saved(SIGTERM);
    EXPECT_EQ(installed_flags(SIGTERM, one_shot), one_shot);
  }
}

std::string frame(const std::string &command)
{
  return std::string(1, static_cast<char>(command.size())) + command;
}

// Plays the IDE on `fd`: answers the debugger's handshake and waits for its
// first packet (an 11-byte header at least). Ends the process: 0 when both
// came, 1 otherwise; every wait is bounded.
void debugger_ide(int fd)
{
  const std::string handshake = "DWP-Handshake";
  std::string got;
  auto read_some = [&](size_t want) {
    while (got.size() < want) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1)
        return false;
      char buffer[256];
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0)
        return false;
      got.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  if (!read_some(handshake.size()) || got.compare(0, handshake.size(), handshake) != 0)
    _exit(1);
  if (write(fd, handshake.data(), handshake.size()) != static_cast<ssize_t>(handshake.size()))
    _exit(1);
  got.erase(0, handshake.size());
  _exit(read_some(11) ? 0 : 1);
}

// In a fresh child: the IDE designates a connection with "start debugger:
// sdb", start-up loads the agent, and the JIT's start makes the agent talk
// over that connection.
void attach_debugger_in_child()
{
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
    _exit(2);
  std::string command = frame("start debugger: sdb");
  if (write(fds[1], command.data(), command.size()) != static_cast<ssize_t>(command.size()))
    _exit(2);
  if (!tessarine_process_connection(fds[0]) || debug_get_sdb_fd() != fds[0])
    _exit(3);
  brevane_debug_mode = true;
  tessarine_start_debugging();
  if (debug_get_loaded_debugger_fd() != fds[0])
    _exit(4);
  std::thread ide(debugger_ide, fds[1]);
  ide.detach();
  mono_jit_init_version("debug-agent-test", "v4.0.30319");
  // The agent suspends start-up until the IDE resumes it; the IDE thread
  // ends the process before then.
  pause();
  _exit(5);
}

TEST(DebuggerAgent, TalksOverTheDesignatedConnection)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(attach_debugger_in_child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
