// A real soft-debugger client (Mono.Debugger.Soft) against a real app
// bundle: it designates the debugger connection through the command
// channel, stops at a breakpoint, reads an argument, runs code in the app,
// resumes, and sees the VM's death; the app ends with its own exit code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "process.h"

using testsupport::ProcessResult;
using testsupport::run_process;

namespace {

uint16_t free_port()
{
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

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

} // namespace
