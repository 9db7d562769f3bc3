// A hostile IDE-side peer that floods a tunnel connection's download while
// nobody reads the connection: the app holds a bounded amount, and what it
// holds reaches the reader intact once it reads.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "debug-test-support.h"
#include "flood-peer.h"
#include "http-test-server.h"

namespace {

using httptest::Exchange;
using httptest::Request;
using httptest::Server;

// Reads what `fd` has within `ms`, checking it against the flood pattern;
// returns the number of bytes read, or -1 at a mismatch.
long long read_flood(int fd, uint64_t &at, uint64_t want, int ms)
{
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  uint64_t start = at;
  char buffer[65536];
  while (at - start < want && std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 50) != 1)
      continue;
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0)
      break; // the end of the stream
    if (n < 0)
      continue;
    if (!floodtest::matches_pattern(buffer, static_cast<size_t>(n), at))
      return -1;
    at += static_cast<uint64_t>(n);
  }
  return static_cast<long long>(at - start);
}

using TunnelBoundsTest = debugtest::PooledDebugTest;

TEST_F(TunnelBoundsTest, AFloodedConnectionThatNobodyReadsHoldsABoundedAmount)
{
  floodtest::Flood flood;
  Server ide([&](const Request &request, Exchange &x) {
    if (request.path() != "/download") {
      x.respond(200);
      return;
    }
    x.start_stream();
    flood.run(x.fd());
  });
  ASSERT_TRUE(ide.ok());
  tessarine_set_wendlescope_port(ide.port());
  BrevaneHttpConnection *connection = [[BrevaneHttpConnection alloc] init];
  [connection setIp:@"127.0.0.1"];
  [connection connect:@"127.0.0.1"
                   port:ide.port()
      completionHandler:^(bool){
      }];

  EXPECT_TRUE(flood.wait_for_stall()) << "the peer sent " << (flood.sent >> 20) << " MB without stalling";
  EXPECT_LT(flood.sent.load(), floodtest::held_bytes_bound) << (flood.sent >> 20) << " MB held";

  // The reader catches up: the flood goes on, and every byte arrives once.
  int fd = [connection fileDescriptor];
  uint64_t at = 0;
  uint64_t stalled_at = flood.sent;
  EXPECT_GE(read_flood(fd, at, stalled_at + (8u << 20), 15000), static_cast<long long>(stalled_at + (8u << 20)))
      << "the transfer did not resume, or its bytes changed";
  flood.stop = true;
  for (int i = 0; i < 500 && !flood.ended; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ide.stop(); // the download ends with its connection
  EXPECT_GE(read_flood(fd, at, UINT64_MAX, 15000), 0) << "the bytes changed";
  EXPECT_EQ(at, flood.sent.load()) << "every byte sent arrives once";

  close(fd);
  for (int tries = 0; tries < 500 && [connection localDescriptor] != -1; tries++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  [connection release];
}

} // namespace
