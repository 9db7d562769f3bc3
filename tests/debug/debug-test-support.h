// Shared by the debug connection's tests: captured log lines and a clean
// slate of debug state for every test.
#ifndef BREVANE_DEBUG_TEST_SUPPORT_H
#define BREVANE_DEBUG_TEST_SUPPORT_H

#import <Foundation/Foundation.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <mutex>
#include <string>
#include <vector>

#include "tessarine-debug.h"

namespace debugtest {

inline std::vector<std::string> &captured()
{
  static std::vector<std::string> lines;
  return lines;
}

// Lines may come from other threads (the tunnel's delegate queues).
inline std::mutex &captured_lock()
{
  static std::mutex lock;
  return lock;
}

inline void capture_line(const char *line)
{
  std::lock_guard<std::mutex> guard(captured_lock());
  captured().push_back(line);
}

inline bool logged(const std::string &line)
{
  std::lock_guard<std::mutex> guard(captured_lock());
  for (const auto &l : captured())
    if (l == line)
      return true;
  return false;
}

inline size_t logged_with_prefix(const std::string &prefix)
{
  std::lock_guard<std::mutex> guard(captured_lock());
  size_t n = 0;
  for (const auto &l : captured())
    if (l.compare(0, prefix.size(), prefix) == 0)
      n++;
  return n;
}

// Every test starts from the process's initial debug state, with the log
// captured and none of the IDE's variables in the environment.
class DebugTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    debug_reset_state();
    captured().clear();
    debug_log_sink = capture_line;
    for (const char *name : {"__BREVANE_DEBUG_MODE__", "__BREVANE_DEBUG_PORT__", "__BREVANE_DEBUG_HOSTS__"})
      unsetenv(name);
  }
  void TearDown() override
  {
    debug_log_sink = nullptr;
    debug_reset_state();
  }
};

// The same, inside an autorelease pool of the test's own (for what the
// code under test autoreleases: host lists, URL-session objects).
class PooledDebugTest : public DebugTest {
protected:
  void SetUp() override
  {
    DebugTest::SetUp();
    pool_ = [NSAutoreleasePool new];
  }
  void TearDown() override
  {
    [pool_ drain];
    DebugTest::TearDown();
  }

private:
  NSAutoreleasePool *pool_ = nil;
};

} // namespace debugtest

#endif
