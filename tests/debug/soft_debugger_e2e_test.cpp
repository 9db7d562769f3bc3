// The debug connection end to end on a real app bundle. A real
// soft-debugger client (Mono.Debugger.Soft) designates the debugger
// connection through the command channel, stops at a breakpoint, reads an
// argument, runs code in the app, resumes, and sees the VM's death; the app
// ends with its own exit code. And an IDE that takes the output and leaves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "loopback.h"
#include "process.h"

using testsupport::free_port;
using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

TEST(SoftDebugger, AttachesStopsReadsAnArgumentRunsCodeAndSeesTheEnd)
{
  std::string port = std::to_string(free_port());
  ProcessResult client;
  // The client waits for the app's listener; every wait on both sides is
  // bounded.
  std::thread debugger([&] { client = run_process({"/usr/bin/timeout", "60", MONO_EXE, SDB_CLIENT, port}); });
  ProcessResult app = run_process({"/usr/bin/timeout", "60", DEBUGGEE_BUNDLE "/DebuggeeApp", "--connection-mode", "usb",
                                   "--wendlescope-port", port});
  debugger.join();

  EXPECT_EQ(app.exit_code, 42) << app.out << app.err;
  EXPECT_TRUE(app.has_out_line("debuggee started")) << app.out;
  EXPECT_TRUE(app.has_out_line("debuggee result 42")) << app.out;
  EXPECT_EQ(client.exit_code, 0) << client.out << client.err;
  for (const char *line : {"attached", "vm start", "breakpoint set", "stopped in Compute", "argument 21",
                           "ran described 7", "vm death", "disconnected"})
    EXPECT_TRUE(client.has_out_line(line)) << line << "\n" << client.out << client.err;
}

// The IDE takes the app's standard output and goes away at once; the app's
// console writes afterwards are discarded and the app ends normally.
TEST(DebugOutput, ConsoleWritesAfterTheIdeLeftAreDiscarded)
{
  uint16_t port = free_port();
  std::thread ide([port] {
    for (int tries = 0; tries < 2000; tries++) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      struct sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0) {
        const char frame[] = "\x0e"
                             "connect stdout";
        (void)!write(fd, frame, sizeof(frame) - 1);
        close(fd);
        return;
      }
      close(fd);
      usleep(5000);
    }
  });
  ProcessResult app = run_process({"/usr/bin/timeout", "60", DEBUGGEE_BUNDLE "/DebuggeeApp", "--connection-mode", "usb",
                                   "--wendlescope-port", std::to_string(port)});
  ide.join();
  EXPECT_EQ(app.exit_code, 42) << app.out << app.err;
  EXPECT_EQ(app.err.find("Unhandled Exception"), std::string::npos) << app.err;
}

} // namespace
