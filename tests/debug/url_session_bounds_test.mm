// Hostile HTTP peers against the URL session: a body flooded into a
// delegate that is behind, and header blocks or trailers that never end.
// Each peer stops by itself at a cap far above the session's bounds, so
// the tests end in bounded time whatever the session does.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "flood-peer.h"
#include "http-test-server.h"

using httptest::Exchange;
using httptest::Request;
using httptest::Server;

// A delegate that takes the body only while its gate is open, as a reader
// blocked on a full socket does, and checks it against the flood pattern.
@interface GatedReader : NSObject <NSURLSessionDataDelegate> {
@public
  std::mutex lock;
  std::condition_variable changed;
  bool gate_open;
  bool done;
  NSInteger error_code; // 0 when the task completed without an error
  std::atomic<uint64_t> received;
  std::atomic<bool> intact;
  std::atomic<int> calls;
}
- (void)open;
- (bool)waitDone:(int)ms;
@end

@implementation GatedReader

- (instancetype)init
{
  if ((self = [super init]) != nil) {
    gate_open = false;
    done = false;
    error_code = 0;
    received = 0;
    intact = true;
    calls = 0;
  }
  return self;
}

- (void)open
{
  {
    std::lock_guard<std::mutex> guard(lock);
    gate_open = true;
  }
  changed.notify_all();
}

- (void)URLSession:(NSURLSession *)session dataTask:(NSURLSessionDataTask *)dataTask didReceiveData:(NSData *)data
{
  calls++;
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return gate_open; });
  }
  if (!floodtest::matches_pattern(static_cast<const char *>([data bytes]), [data length], received))
    intact = false;
  received += [data length];
}

- (void)URLSession:(NSURLSession *)session task:(NSURLSessionTask *)task didCompleteWithError:(NSError *)error
{
  {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
    error_code = error != nil ? [error code] : 0;
  }
  changed.notify_all();
}

- (bool)waitDone:(int)ms
{
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return done; });
}

@end

namespace {

NSURL *url_for(const Server &server, const std::string &target)
{
  return [NSURL URLWithString:[NSString stringWithFormat:@"http://127.0.0.1:%d%s", server.port(), target.c_str()]];
}

class URLSessionBoundsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    pool_ = [NSAutoreleasePool new];
    reader_ = [GatedReader new];
  }
  void TearDown() override
  {
    [reader_ open]; // nothing may stay blocked on the delegate queue
    [session_ invalidateAndCancel];
    [session_ release];
    [reader_ release];
    [pool_ drain];
  }
  NSURLSession *make_session()
  {
    session_ = [[NSURLSession sessionWithConfiguration:[NSURLSessionConfiguration ephemeralSessionConfiguration]
                                              delegate:reader_
                                         delegateQueue:nil] retain];
    return session_;
  }

  NSAutoreleasePool *pool_ = nil;
  GatedReader *reader_ = nil;
  NSURLSession *session_ = nil;
};

// A peer floods a body that the delegate does not take: the session pauses
// the transfer, so the peer stalls once the buffers between are full instead
// of the app holding everything it sends. Once the delegate takes the body
// again, the transfer goes on and every byte arrives once, in order.
TEST_F(URLSessionBoundsTest, AFloodIntoADelegateThatIsBehindStallsThePeer)
{
  floodtest::Flood flood;
  Server server([&](const Request &, Exchange &x) {
    x.start_stream();
    flood.run(x.fd());
  });
  ASSERT_TRUE(server.ok());
  [[make_session() dataTaskWithURL:url_for(server, "/flood")] resume];

  EXPECT_TRUE(flood.wait_for_stall()) << "the peer sent " << (flood.sent >> 20) << " MB without stalling";
  EXPECT_LT(flood.sent.load(), floodtest::held_bytes_bound) << (flood.sent >> 20) << " MB held";
  EXPECT_LE(reader_->calls.load(), 1) << "the delegate is still in its first call";

  // The delegate catches up: the peer can send again.
  uint64_t stalled_at = flood.sent;
  [reader_ open];
  for (int i = 0; i < 1000 && flood.sent < stalled_at + (8u << 20); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(flood.sent.load(), stalled_at + (8u << 20)) << "the transfer did not resume";
  flood.stop = true;
  for (int i = 0; i < 500 && !flood.ended; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.stop(); // the body ends with the connection
  ASSERT_TRUE([reader_ waitDone:15000]);
  EXPECT_EQ(reader_->received.load(), flood.sent.load()) << "every byte sent arrives once";
  EXPECT_TRUE(reader_->intact) << "the bytes arrive in order";
}

// Header lines that never end, before the body or as trailers after a
// chunked body: the session ends the task once they pass its cap, and the
// peer is cut off long before its own cap.
TEST_F(URLSessionBoundsTest, HeadersAndTrailersThatNeverEndAreCut)
{
  struct Row {
    const char *name;
    std::string prelude;
  };
  const Row rows[] = {
      {"header block", "HTTP/1.1 200 OK\r\n"},
      {"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"},
      {"informational blocks", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> cut{false};
    const uint64_t cap = 64ull << 20;
    bool informational = row.prelude.empty();
    Server server([&](const Request &, Exchange &x) {
      x.close_after();
      if (!x.write(row.prelude))
        return;
      for (uint64_t n = 0; sent < cap; n++) {
        // Distinct names: a client that keeps them keeps every one.
        std::string lines = informational ? "HTTP/1.1 100 Continue\r\nX-Info-" + std::to_string(n) + ": v\r\n\r\n"
                                          : "X-Flood-" + std::to_string(n) + ": " + std::string(40, 'v') + "\r\n";
        if (!x.write(lines)) {
          cut = true;
          return;
        }
        sent += lines.size();
      }
    });
    ASSERT_TRUE(server.ok());
    GatedReader *reader = [GatedReader new];
    [reader open];
    NSURLSession *session = [NSURLSession sessionWithConfiguration:nil delegate:reader delegateQueue:nil];
    [[session dataTaskWithURL:url_for(server, "/headers")] resume];
    EXPECT_TRUE([reader waitDone:30000]);
    EXPECT_EQ(reader->error_code, NSURLErrorDataLengthExceedsMaximum);
    server.stop();
    EXPECT_TRUE(cut) << "the peer was not cut off; it sent " << (sent >> 20) << " MB";
    EXPECT_LT(sent.load(), 8ull << 20);
    [session invalidateAndCancel];
    [reader release];
  }
}

// Below the caps, many headers and trailers are ordinary: the task
// completes with its body.
TEST_F(URLSessionBoundsTest, ManyHeadersAndTrailersBelowTheCapsAreServed)
{
  Server server([](const Request &, Exchange &x) {
    std::string headers;
    for (int i = 0; i < 2000; i++) // about 100 KB
      headers += "X-Header-" + std::to_string(i) + ": " + std::string(32, 'h') + "\r\n";
    std::string trailers;
    for (int i = 0; i < 400; i++) // about 20 KB
      trailers += "X-Trailer-" + std::to_string(i) + ": " + std::string(32, 't') + "\r\n";
    std::string body;
    for (int i = 0; i < 1000; i++)
      body += floodtest::pattern_byte(static_cast<uint64_t>(i));
    char size[16];
    snprintf(size, sizeof(size), "%zx", body.size());
    x.close_after();
    x.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + headers + "\r\n" + size + "\r\n" + body +
            "\r\n0\r\n" + trailers + "\r\n");
  });
  ASSERT_TRUE(server.ok());
  [reader_ open];
  [[make_session() dataTaskWithURL:url_for(server, "/many")] resume];
  ASSERT_TRUE([reader_ waitDone:15000]);
  EXPECT_EQ(reader_->error_code, 0);
  EXPECT_EQ(reader_->received.load(), 1000u);
  EXPECT_TRUE(reader_->intact);
}

} // namespace
