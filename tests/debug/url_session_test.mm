// The URL session stand-in against a local HTTP server: the order of the
// delegate calls, streamed bodies, uploads, the per-host connection limit,
// the idle time-out, proxies in the environment, failures and invalidation.
#import <Foundation/Foundation.h>

#include <gtest/gtest.h>

#include <objc/runtime.h>
#include <platform/blocks-runtime.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http-test-server.h"

using httptest::Exchange;
using httptest::Request;
using httptest::Server;

// Records every delegate call in order, as text.
@interface SessionRecorder : NSObject <NSURLSessionDataDelegate> {
@public
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::string body;
  NSInteger disposition;
  int delay_ms; // answers the response from another thread after this long
  std::atomic<int> inside;
  std::atomic<bool> overlapped;
  std::atomic<bool> on_main;
  NSError *last_error;
}
- (bool)waitFor:(const std::string &)event ms:(int)ms;
- (std::vector<std::string>)snapshot;
@end

@implementation SessionRecorder

- (instancetype)init
{
  if ((self = [super init]) != nil) {
    disposition = NSURLSessionResponseAllow;
    delay_ms = 0;
    inside = 0;
    overlapped = false;
    on_main = false;
  }
  return self;
}

- (void)dealloc
{
  [last_error release];
  [super dealloc];
}

- (void)enter
{
  if (inside.fetch_add(1) != 0)
    overlapped = true;
  if ([NSThread isMainThread])
    on_main = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(1)); // widens any overlap
}

- (void)leave:(const std::string &)event
{
  {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
  }
  changed.notify_all();
  inside.fetch_sub(1);
}

- (void)URLSession:(NSURLSession *)session
              dataTask:(NSURLSessionDataTask *)dataTask
    didReceiveResponse:(NSURLResponse *)response
     completionHandler:(void (^)(NSURLSessionResponseDisposition))completionHandler
{
  [self enter];
  NSInteger status = [(NSHTTPURLResponse *)response statusCode];
  if (delay_ms == 0) {
    completionHandler(disposition);
  } else {
    void (^kept)(NSURLSessionResponseDisposition) =
        (void (^)(NSURLSessionResponseDisposition))platform_block_copy(completionHandler);
    int ms = delay_ms;
    NSInteger answer = disposition;
    std::thread([kept, ms, answer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      kept(answer);
      platform_block_release(kept);
    }).detach();
  }
  [self leave:"response " + std::to_string(status)];
}

- (void)URLSession:(NSURLSession *)session dataTask:(NSURLSessionDataTask *)dataTask didReceiveData:(NSData *)data
{
  [self enter];
  std::string piece(static_cast<const char *>([data bytes]), [data length]);
  {
    std::lock_guard<std::mutex> guard(lock);
    body += piece;
  }
  [self leave:"data " + piece];
}

- (void)URLSession:(NSURLSession *)session task:(NSURLSessionTask *)task didCompleteWithError:(NSError *)error
{
  [self enter];
  {
    std::lock_guard<std::mutex> guard(lock);
    [last_error release];
    last_error = [error retain];
  }
  [self leave:error == nil ? "complete" : "error " + std::to_string([error code])];
}

- (void)URLSession:(NSURLSession *)session didBecomeInvalidWithError:(NSError *)error
{
  [self enter];
  [self leave:"invalid"];
}

- (bool)waitFor:(const std::string &)event ms:(int)ms
{
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
    for (auto &e : events)
      if (e == event)
        return true;
    return false;
  });
}

- (std::vector<std::string>)snapshot
{
  std::lock_guard<std::mutex> guard(lock);
  return events;
}

@end

namespace {

using Strings = std::vector<std::string>;

NSURL *url_for(const Server &server, const std::string &target)
{
  return [NSURL URLWithString:[NSString stringWithFormat:@"http://127.0.0.1:%d%s", server.port(), target.c_str()]];
}

// Events without the data lines, for order checks.
Strings without_data(const Strings &events)
{
  Strings out;
  for (auto &e : events)
    if (e.compare(0, 5, "data ") != 0)
      out.push_back(e);
  return out;
}

class URLSessionTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    pool_ = [NSAutoreleasePool new];
    recorder_ = [SessionRecorder new];
  }
  void TearDown() override
  {
    [session_ invalidateAndCancel];
    if (session_ != nil)
      EXPECT_TRUE([recorder_ waitFor:"invalid" ms:10000]);
    EXPECT_FALSE(recorder_->overlapped) << "delegate calls overlapped";
    EXPECT_FALSE(recorder_->on_main) << "a delegate call ran on the main thread";
    [session_ release];
    [recorder_ release];
    [pool_ drain];
  }
  NSURLSession *make_session(NSURLSessionConfiguration *configuration = nil)
  {
    if (configuration == nil)
      configuration = [NSURLSessionConfiguration ephemeralSessionConfiguration];
    session_ = [[NSURLSession sessionWithConfiguration:configuration delegate:recorder_ delegateQueue:nil] retain];
    return session_;
  }

  NSAutoreleasePool *pool_ = nil;
  SessionRecorder *recorder_ = nil;
  NSURLSession *session_ = nil;
};

static bool libcurl_mapped(void)
{
  void *handle = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr)
    dlclose(handle);
  return handle != nullptr;
}

// The session and libcurl are loaded on the first use of one of the
// session's classes, not at start-up; then the class works as any other.
// In a process of its own, so that no earlier test has loaded them.
TEST(URLSessionLoadingDeathTest, LoadedOnFirstUseOfAClass)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool before = objc_lookUpClass("NSURLSessionTask") == Nil && !libcurl_mapped();
        NSURLSessionConfiguration *configuration = [NSURLSessionConfiguration ephemeralSessionConfiguration];
        bool after = [configuration HTTPMaximumConnectionsPerHost] == 6 &&
                     objc_lookUpClass("NSURLSessionTask") != Nil && libcurl_mapped();
        fprintf(stderr, "before first use: %s; after: %s\n", before ? "not loaded" : "loaded",
                after ? "loaded" : "not loaded");
        exit(before && after ? 0 : 1);
      },
      testing::ExitedWithCode(0), "before first use: not loaded; after: loaded");
}

// Threads that ask for the session's classes at once, before anything has
// loaded them, all get working classes.
TEST(URLSessionLoadingDeathTest, FirstUsesRacingOnManyThreads)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto race = [] {
    std::atomic<int> ready{0};
    std::atomic<int> working{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 8) {
        }
        @autoreleasepool {
          NSURLSessionConfiguration *configuration = [NSURLSessionConfiguration defaultSessionConfiguration];
          if ([configuration HTTPMaximumConnectionsPerHost] == 6 && objc_getClass("NSURLSessionUploadTask") != Nil)
            working.fetch_add(1);
        }
      });
    for (std::thread &thread : threads)
      thread.join();
    fprintf(stderr, "%d of 8 threads found working classes\n", working.load());
    exit(working.load() == 8 ? 0 : 1);
  };
  EXPECT_EXIT(race(), testing::ExitedWithCode(0), "8 of 8 threads found working classes");
}

TEST_F(URLSessionTest, ResponseThenBodyThenCompletion)
{
  Server server([](const Request &r, Exchange &x) { x.respond(200, "hello, tunnel", "X-Test: yes\r\n"); });
  ASSERT_TRUE(server.ok());
  NSURLSession *session = make_session();
  NSURLSessionDataTask *task = [session dataTaskWithURL:url_for(server, "/download?pid=1&id=2")];
  EXPECT_EQ([task state], NSURLSessionTaskStateSuspended);
  EXPECT_EQ([task taskIdentifier], 1u);
  [task resume];
  ASSERT_TRUE([recorder_ waitFor:"complete" ms:10000]);
  EXPECT_EQ(without_data([recorder_ snapshot]), (Strings{"response 200", "complete"}));
  EXPECT_EQ(recorder_->body, "hello, tunnel");
  EXPECT_EQ([task state], NSURLSessionTaskStateCompleted);
  NSHTTPURLResponse *response = (NSHTTPURLResponse *)[task response];
  EXPECT_EQ([response statusCode], 200);
  EXPECT_TRUE([[response allHeaderFields] objectForKey:@"X-Test"] != nil);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/download?pid=1&id=2");
}

TEST_F(URLSessionTest, BodyIsStreamedAsItArrives)
{
  std::mutex m;
  std::condition_variable cv;
  bool first_seen = false;
  Server server([&](const Request &, Exchange &x) {
    x.start_stream();
    x.write("first;");
    std::unique_lock<std::mutex> guard(m);
    // The second piece goes only once the client has the first one.
    bool seen = cv.wait_for(guard, std::chrono::seconds(10), [&] { return first_seen; });
    x.write(seen ? "second;" : "timeout;");
  });
  NSURLSession *session = make_session();
  [[session dataTaskWithURL:url_for(server, "/stream")] resume];
  ASSERT_TRUE([recorder_ waitFor:"data first;" ms:10000]);
  {
    std::lock_guard<std::mutex> guard(m);
    first_seen = true;
  }
  cv.notify_all();
  ASSERT_TRUE([recorder_ waitFor:"complete" ms:10000]);
  EXPECT_EQ(recorder_->body, "first;second;");
  EXPECT_EQ([recorder_ snapshot].front(), "response 200");
}

TEST_F(URLSessionTest, BodyWaitsForTheDisposition)
{
  Server server([](const Request &, Exchange &x) { x.respond(200, std::string(100000, 'z')); });
  recorder_->delay_ms = 300;
  NSURLSession *session = make_session();
  [[session dataTaskWithURL:url_for(server, "/late")] resume];
  ASSERT_TRUE([recorder_ waitFor:"response 200" ms:10000]);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ([recorder_ snapshot], (Strings{"response 200"})) << "no body before the handler is called";
  ASSERT_TRUE([recorder_ waitFor:"complete" ms:10000]);
  EXPECT_EQ(recorder_->body.size(), 100000u);
}

TEST_F(URLSessionTest, CancelDispositionCancelsTheTask)
{
  Server server([](const Request &, Exchange &x) { x.respond(404, "not here"); });
  recorder_->disposition = NSURLSessionResponseCancel;
  NSURLSession *session = make_session();
  [[session dataTaskWithURL:url_for(server, "/missing")] resume];
  ASSERT_TRUE([recorder_ waitFor:"error " + std::to_string(NSURLErrorCancelled) ms:10000]);
  EXPECT_EQ([recorder_ snapshot], (Strings{"response 404", "error -999"}));
}

TEST_F(URLSessionTest, UploadSendsTheBody)
{
  Server server([](const Request &r, Exchange &x) { x.respond(200); });
  NSURLSession *session = make_session();
  NSMutableURLRequest *request = [NSMutableURLRequest requestWithURL:url_for(server, "/upload?upload-id=1")];
  [request setHTTPMethod:@"POST"];
  std::string bytes(1024, '\0');
  for (size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<char>(i * 7);
  NSData *body = [NSData dataWithBytes:bytes.data() length:bytes.size()];
  [[session uploadTaskWithRequest:request fromData:body] resume];
  ASSERT_TRUE([recorder_ waitFor:"complete" ms:10000]);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  EXPECT_EQ(server.requests()[0].body, bytes);
  EXPECT_EQ(server.requests()[0].headers.count("expect"), 0u) << "no 100 Continue round trip";
}

TEST_F(URLSessionTest, PerHostConnectionLimit)
{
  Server server([&](const Request &, Exchange &x) {
    httptest::stall(server, 150);
    x.respond(200, "ok");
  });
  NSURLSessionConfiguration *configuration = [NSURLSessionConfiguration ephemeralSessionConfiguration];
  [configuration setHTTPMaximumConnectionsPerHost:2];
  NSURLSession *session = make_session(configuration);
  for (int i = 0; i < 6; i++)
    [[session dataTaskWithURL:url_for(server, "/slow?n=" + std::to_string(i))] resume];
  ASSERT_TRUE(server.wait_for([](const std::vector<Request> &r) { return r.size() == 6; }));
  EXPECT_TRUE([recorder_ waitFor:"complete" ms:10000]);
  for (int tries = 0; tries < 500; tries++) {
    auto events = [recorder_ snapshot];
    if (std::count(events.begin(), events.end(), "complete") == 6)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto events = [recorder_ snapshot];
  EXPECT_EQ(std::count(events.begin(), events.end(), "complete"), 6);
  EXPECT_EQ(server.max_in_flight(), 2);
}

TEST_F(URLSessionTest, ProxyFromTheEnvironmentIsNotUsed)
{
  Server server([](const Request &, Exchange &x) { x.respond(200, "direct"); });
  // A proxy that refuses every connection.
  Server dead([](const Request &, Exchange &x) {});
  std::string proxy = "http://127.0.0.1:" + std::to_string(dead.port());
  dead.stop();
  const char *names[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char *name : names)
    setenv(name, proxy.c_str(), 1);
  NSURLSession *session = make_session();
  [[session dataTaskWithURL:url_for(server, "/direct")] resume];
  bool completed = [recorder_ waitFor:"complete" ms:10000];
  for (const char *name : names)
    unsetenv(name);
  ASSERT_TRUE(completed) << ::testing::PrintToString([recorder_ snapshot]);
  EXPECT_EQ(recorder_->body, "direct");
}

TEST_F(URLSessionTest, IdleTimeOutNotTotal)
{
  // A body that takes 2.5 seconds in all, a byte every 250 ms, outlives a
  // 1-second idle time-out; a body that stops for 3 seconds does not.
  Server server([&](const Request &r, Exchange &x) {
    x.start_stream();
    if (r.path() == "/trickle") {
      for (int i = 0; i < 10 && !server.stopping(); i++) {
        x.write("x");
        httptest::stall(server, 250);
      }
    } else {
      x.write("y");
      httptest::stall(server, 3000);
    }
  });
  NSURLSessionConfiguration *configuration = [NSURLSessionConfiguration ephemeralSessionConfiguration];
  [configuration setTimeoutIntervalForRequest:1];
  NSURLSession *session = make_session(configuration);
  [[session dataTaskWithURL:url_for(server, "/trickle")] resume];
  ASSERT_TRUE([recorder_ waitFor:"complete" ms:10000]) << ::testing::PrintToString([recorder_ snapshot]);
  EXPECT_EQ(recorder_->body, "xxxxxxxxxx");

  auto start = std::chrono::steady_clock::now();
  [[session dataTaskWithURL:url_for(server, "/stall")] resume];
  ASSERT_TRUE([recorder_ waitFor:"error " + std::to_string(NSURLErrorTimedOut) ms:10000])
      << ::testing::PrintToString([recorder_ snapshot]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
}

TEST_F(URLSessionTest, RefusedConnectionAndUnansweredChallenge)
{
  Server server([](const Request &, Exchange &x) { x.respond(401, "", "WWW-Authenticate: Basic realm=\"ide\"\r\n"); });
  Server gone([](const Request &, Exchange &) {});
  uint16_t dead_port = gone.port();
  gone.stop();
  NSURLSession *session = make_session();
  NSURL *dead = [NSURL URLWithString:[NSString stringWithFormat:@"http://127.0.0.1:%d/", dead_port]];
  [[session dataTaskWithURL:dead] resume];
  ASSERT_TRUE([recorder_ waitFor:"error " + std::to_string(NSURLErrorCannotConnectToHost) ms:10000]);
  EXPECT_EQ([recorder_->last_error domain], NSURLErrorDomain);

  // A challenge arrives as an ordinary response; nothing waits for an answer.
  [[session dataTaskWithURL:url_for(server, "/auth")] resume];
  ASSERT_TRUE([recorder_ waitFor:"complete" ms:10000]);
  EXPECT_EQ([recorder_ snapshot], (Strings{"error -1004", "response 401", "complete"}));
}

TEST_F(URLSessionTest, InvalidateAndCancelEndsOpenTransfersFirst)
{
  Server server([&](const Request &, Exchange &x) {
    x.start_stream();
    x.write("open");
    httptest::stall(server, 20000);
  });
  NSURLSession *session = make_session();
  NSURLSessionDataTask *task = [session dataTaskWithURL:url_for(server, "/forever")];
  [task resume];
  ASSERT_TRUE([recorder_ waitFor:"data open" ms:10000]);
  [session invalidateAndCancel];
  ASSERT_TRUE([recorder_ waitFor:"invalid" ms:10000]);
  EXPECT_EQ([recorder_ snapshot], (Strings{"response 200", "data open", "error -999", "invalid"}));
  EXPECT_EQ([session dataTaskWithURL:url_for(server, "/late")], nil) << "no tasks after invalidation";
  [session_ release];
  session_ = nil;
}

} // namespace
