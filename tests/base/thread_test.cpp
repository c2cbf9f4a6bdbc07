#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>

using openutils::ThreadException;

TEST(NamedLock, RecursiveTakeAndRelease) {
  openutils::Mutex m("test-recursive");
  EXPECT_TRUE(openutils::lock("test-recursive"));
  EXPECT_TRUE(openutils::lock("test-recursive"));
  openutils::unlock("test-recursive");
  openutils::unlock("test-recursive");
  // Free again: another thread can take it within a short wait.
  std::atomic<bool> got{false};
  std::thread t([&] {
    got = openutils::lock("test-recursive", 1000);
    openutils::unlock("test-recursive");
  });
  t.join();
  EXPECT_TRUE(got);
}

TEST(NamedLock, Errors) {
  try {
    openutils::lock("never-created");
    FAIL();
  } catch (const ThreadException& e) {
    EXPECT_EQ(e.getMessage(), "Mutex not found");
  }
  try {
    openutils::unlock("never-created");
    FAIL();
  } catch (const ThreadException& e) {
    EXPECT_EQ(e.getMessage(), "Invalid mutex handle");
  }
  openutils::Mutex m("test-unowned");
  try {
    openutils::unlock("test-unowned");
    FAIL();
  } catch (const ThreadException& e) {
    EXPECT_EQ(e.getMessage(), "Failed to release mutex");
  }
}

TEST(NamedLock, TimedWaitRunsOut) {
  openutils::Mutex m("test-timed");
  openutils::lock("test-timed");
  std::thread t([] {
    try {
      openutils::lock("test-timed", 50);
      ADD_FAILURE() << "lock taken while held";
    } catch (const ThreadException& e) {
      EXPECT_EQ(e.getMessage(), "Wait timed out");
    }
  });
  t.join();
  openutils::unlock("test-timed");
}

TEST(NamedLock, FixedLocksExistBeforeMain) {
  for (const char* name : {"waitList", "serverDaemon_clientMap", "server_contentMap", "logger", "squidLogger",
                           "monitorClientVec", "clientDesc"}) {
    EXPECT_TRUE(openutils::lockExists(name)) << name;
  }
}

namespace {
class Counter : public openutils::Thread {
 public:
  Counter() : Thread("counter") {}
  void run() override { ran = true; }
  std::atomic<bool> ran{false};
};
class NoRun : public openutils::Thread {};
}  // namespace

TEST(Thread, StartJoinAndNames) {
  Counter c;
  EXPECT_EQ(c.getName(), "counter");
  c.join();  // never started: returns at once
  c.start();
  c.join();
  EXPECT_TRUE(c.ran);
  NoRun n;
  EXPECT_EQ(n.getName(), "null");
  EXPECT_THROW(n.setPriority(0), ThreadException);
}

TEST(ThreadDeathTest, ExceptionEscapingRunEndsProcess) {
  EXPECT_EXIT(
      {
        NoRun n;
        n.start();
        n.join();
      },
      ::testing::ExitedWithCode(1), "run\\(\\) not overridden");
}
