#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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

// A name lives as long as some Mutex holds it: shared names survive the first owner, and a
// thread that holds the lock when its last owner goes can still release it.
TEST(NamedLock, NameIsFreedWithItsLastOwner) {
  const size_t before = openutils::lockRegistrySize();
  auto first = std::make_unique<openutils::Mutex>("test-owned");
  auto second = std::make_unique<openutils::Mutex>("test-owned");
  EXPECT_EQ(openutils::lockRegistrySize(), before + 1);
  first.reset();
  EXPECT_TRUE(openutils::lockExists("test-owned"));
  EXPECT_TRUE(openutils::lock("test-owned"));
  second.reset();
  EXPECT_FALSE(openutils::lockExists("test-owned"));
  EXPECT_EQ(openutils::lockRegistrySize(), before);
  // Released after the name was freed: nothing to find, nothing to crash on.
  EXPECT_THROW(openutils::unlock("test-owned"), ThreadException);

  openutils::Mutex moving("test-old-name");
  moving.recreate("test-new-name");
  EXPECT_FALSE(openutils::lockExists("test-old-name"));
  EXPECT_TRUE(openutils::lockExists("test-new-name"));
  moving.recreate("test-new-name");
  EXPECT_TRUE(openutils::lockExists("test-new-name"));
  // The fixed locks are held by the process itself.
  { openutils::Mutex(openutils::locks::kWaitList).recreate(openutils::locks::kWaitList); }
  EXPECT_TRUE(openutils::lockExists(openutils::locks::kWaitList));
}
