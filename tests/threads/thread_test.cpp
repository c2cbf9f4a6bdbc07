#include "threads/thread.h"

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
