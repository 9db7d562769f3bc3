// The HTTP tunnel end to end against an IDE-side HTTP peer on loopback:
// which download wins, how bytes leave as numbered uploads, later passes,
// commands through the tunnel, and the debugger agent attached through it.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mono/jit/jit.h>

#include "debug-test-support.h"
#include "http-test-server.h"
#include "tunnel-ide.h"

namespace {

using debugtest::logged;
using debugtest::logged_with_prefix;
using httptest::Exchange;
using httptest::Request;
using httptest::TunnelIde;

using debugtest::frame;

using HttpTunnelTest = debugtest::PooledDebugTest;

TEST_F(HttpTunnelTest, LiveAddressWinsAndLaterPassesGoOnlyThere)
{
  // One port, three addresses: nobody on the first, a 404 on the second, the
  // IDE on the third, answering last.
  TunnelIde ide("127.0.0.1", 0, 200, 300);
  ASSERT_TRUE(ide.ok());
  TunnelIde refusing("127.0.0.3", ide.port(), 404);
  ASSERT_TRUE(refusing.ok());
  tessarine_set_wendlescope_port(ide.port());
  int base = debug_get_http_connect_counter();
  NSArray *hosts = @[ @"127.0.0.2", @"127.0.0.3", @"127.0.0.1" ];
  std::thread transport([hosts] { brevane_connect_http((__bridge void *)hosts); });

  ASSERT_TRUE(ide.wait_downloads(1));
  ASSERT_TRUE(refusing.wait_downloads(1));
  Request first = ide.downloads()[0];
  EXPECT_EQ(first.query("pid"), std::to_string(getpid()));
  EXPECT_EQ(first.query("id"), std::to_string(base + 3));
  EXPECT_EQ(first.query("uniqueRequest"), "1");
  EXPECT_EQ(refusing.downloads()[0].query("id"), std::to_string(base + 2));
  EXPECT_EQ(refusing.downloads()[0].query("uniqueRequest"), "1");

  // "ping" through the tunnel is answered by the first upload.
  ide.send(base + 3, frame("ping"));
  EXPECT_EQ(ide.received(base + 3, 5), std::string("pong\0", 5));
  EXPECT_EQ(ide.uploads(base + 3).size(), 1u);
  EXPECT_EQ(ide.uploads(base + 3)[0].first, 1);

  // Taken over: the second pass makes one connection, to the winner only.
  ide.send(base + 3, frame("discard"));
  ASSERT_TRUE(ide.wait_downloads(2));
  Request second = ide.downloads()[1];
  EXPECT_EQ(second.query("id"), std::to_string(base + 4));
  EXPECT_EQ(second.query("uniqueRequest"), "0");
  ide.send(base + 4, frame("ping"));
  EXPECT_EQ(ide.received(base + 4, 5), std::string("pong\0", 5));
  EXPECT_EQ(ide.uploads(base + 4)[0].first, 1) << "every connection numbers its uploads from 1";

  // The IDE ends the second download: the conversation, and the phase, end.
  ide.end(base + 4);
  transport.join();
  EXPECT_EQ(refusing.downloads().size(), 1u) << "the 404 address is not tried again";
  EXPECT_EQ(ide.downloads().size(), 2u);
  EXPECT_TRUE(logged("Brevane.iOS: Connecting to 3 IPs."));
  EXPECT_EQ(logged_with_prefix("Brevane.iOS: Connection to the debugger failed (id: " + std::to_string(base + 1) +
                               " didCompleteWithError: "),
            1u);
  EXPECT_EQ(logged_with_prefix("Brevane.iOS: Processing: 'ping'"), 2u);
}

TEST_F(HttpTunnelTest, BytesLeaveInNumberedUploadsOfAtMost1024)
{
  TunnelIde ide;
  ASSERT_TRUE(ide.ok());
  tessarine_set_wendlescope_port(ide.port());
  // The handler runs on the session's delegate queue, possibly after the
  // test has seen the bytes, and again (with NO) once the connection ends.
  auto accepted = std::make_shared<std::atomic<int>>(0);
  BrevaneHttpConnection *connection = [[BrevaneHttpConnection alloc] init];
  [connection setIp:@"127.0.0.1"];
  [connection connect:@"127.0.0.1"
                   port:ide.port()
      completionHandler:^(bool success) {
        *accepted += success ? 1 : 100;
      }];
  int id = [connection id];
  ASSERT_TRUE(ide.wait_downloads(1));
  EXPECT_EQ(ide.downloads()[0].query("uniqueRequest"), "0");

  std::string bytes(3000, '\0');
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<char>(i % 251);
  ASSERT_EQ(write([connection fileDescriptor], bytes.data(), bytes.size()), 3000);
  EXPECT_EQ(ide.received(id, 3000), bytes);
  auto uploads = ide.uploads(id);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[0].first, 1);
  EXPECT_EQ(uploads[1].first, 2);
  EXPECT_EQ(uploads[2].first, 3);
  EXPECT_EQ(uploads[0].second.size(), 1024u);
  EXPECT_EQ(uploads[1].second.size(), 1024u);
  EXPECT_EQ(uploads[2].second.size(), 952u);
  for (int tries = 0; tries < 500 && *accepted == 0; tries++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*accepted, 1);

  // Bytes from the IDE arrive on the front end.
  ide.send(id, "from the IDE");
  char buffer[12];
  EXPECT_EQ(recv_uninterrupted([connection fileDescriptor], buffer, sizeof(buffer)), 12);
  EXPECT_EQ(std::string(buffer, 12), "from the IDE");

  // Closing the front end takes the tunnel down with it.
  close([connection fileDescriptor]);
  for (int tries = 0; tries < 500 && [connection localDescriptor] != -1; tries++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ([connection localDescriptor], -1);
  [connection release];
}

// The transport waits for a 200 for ever; a child process shows that a 404
// never ends the wait.
void wait_behind_a_404()
{
  TunnelIde refusing("127.0.0.1", 0, 404);
  tessarine_set_wendlescope_port(refusing.port());
  std::thread([] {
    @autoreleasepool {
      NSArray *hosts = @[ @"127.0.0.1" ];
      brevane_connect_http((__bridge void *)hosts);
    }
    _exit(3); // the transport returned
  }).detach();
  if (!refusing.wait_downloads(1))
    _exit(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  _exit(refusing.downloads().size() == 1 ? 0 : 5);
}

TEST_F(HttpTunnelTest, A404NeverWins)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(wait_behind_a_404(), ::testing::ExitedWithCode(0), "");
}

// In a child: the IDE designates the tunnel with "start debugger: sdb",
// start-up loads the agent, and the agent's handshake and first packet
// travel through uploads and the download.
void attach_debugger_through_the_tunnel()
{
  debug_log_sink = nullptr;
  TunnelIde ide;
  tessarine_set_wendlescope_port(ide.port());
  int id = debug_get_http_connect_counter() + 1;
  std::thread([] {
    @autoreleasepool {
      NSArray *hosts = @[ @"127.0.0.1" ];
      brevane_connect_http((__bridge void *)hosts);
    }
  }).detach();
  if (!ide.wait_downloads(1))
    _exit(2);
  ide.send(id, frame("start debugger: sdb"));
  std::thread([&ide, id] {
    const std::string handshake = "DWP-Handshake";
    if (ide.received(id, handshake.size(), 20000) != handshake)
      _exit(6);
    ide.send(id, handshake);
    // A command packet's header is 11 bytes.
    _exit(ide.received(id, handshake.size() + 11, 20000).size() >= handshake.size() + 11 ? 0 : 7);
  }).detach();
  brevane_debug_mode = true;
  tessarine_start_debugging();
  if (debug_get_loaded_debugger_fd() == -1)
    _exit(4);
  mono_jit_init_version("tunnel-agent-test", "v4.0.30319");
  pause();
  _exit(5);
}

TEST_F(HttpTunnelTest, DebuggerAgentAttachesThroughTheTunnel)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(attach_debugger_through_the_tunnel(), ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

using httptest::TunnelIde;
using debugtest::frame;

// Right after each take-over the IDE asks on the new connection at once,
// many times over (the suite runs it beside everything else): every answer
// arrives. With a second IDE address that answers late, its answer comes
// after the first take-over and must not win the next pass, whose
// connection is the one the IDE asks on. Each transport run stays under the
// tunnel's cap of connections that the IDE may still use (discarded ones
// count).
TEST_F(HttpTunnelTest, EveryAnswerRightAfterATakeOverArrives)
{
  for (int late_ms : {0, 100, 300}) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(testing::Message() << "late answer after " << late_ms << " ms, round " << round);
      TunnelIde ide;
      ASSERT_TRUE(ide.ok());
      std::unique_ptr<TunnelIde> late;
      if (late_ms > 0) {
        late = std::make_unique<TunnelIde>("127.0.0.3", ide.port(), 200, late_ms);
        ASSERT_TRUE(late->ok());
      }
      tessarine_set_wendlescope_port(ide.port());
      std::thread transport([late_ms] {
        @autoreleasepool {
          NSArray *hosts = late_ms > 0 ? @[ @"127.0.0.1", @"127.0.0.3" ] : @[ @"127.0.0.1" ];
          brevane_connect_http((__bridge void *)hosts);
        }
      });
      int id = -1;
      for (int pass = 1; pass <= 12; pass++) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(ide.wait_downloads(static_cast<size_t>(pass), 20000));
        id = std::stoi(ide.downloads()[static_cast<size_t>(pass) - 1].query("id"));
        ide.send(id, frame("ping"));
        EXPECT_EQ(ide.received(id, 5, 10000), std::string("pong\0", 5));
        if (pass < 12)
          ide.send(id, frame("discard"));
      }
      ide.end(id);
      transport.join();
    }
  }
}

} // namespace
