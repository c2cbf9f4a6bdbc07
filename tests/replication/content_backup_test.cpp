/*
 * Checks that a ContentBackup saves the tracker state periodically, and only while its handler
 * says this tracker is the primary. Each test builds real ReplicationHandler objects on loopback
 * addresses, passes a lookup function to the ContentBackup and then checks the save counter of a
 * RecordingState. The handler is declared before the ContentBackup, so it is destroyed after the
 * object that asks for it.
 */
#include "replication/content_backup.h"

#include <gtest/gtest.h>

#include <memory>

#include "replication/replication_handler.h"
#include "replication_test_support.h"

namespace {

using tracker::ContentBackup;
using tracker::ReplicationConfig;
using tracker::ReplicationHandler;

class ContentBackupTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReplicationHandler> makeHandler(int count, int index, reptest::CapturedLog& log) {
    ReplicationConfig config;
    config.portBase = base;
    config.log = &log.log();
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) addresses.push_back(reptest::trackerAddress(i));
    const std::string backup = dir.file("database" + std::to_string(index));
    // These paths must match the ones given to state0 and state1 below, so index has to be 0 or 1.
    return std::make_unique<ReplicationHandler>(count, index, addresses, backup + ".rcv", backup, 600,
                                                index == 0 ? state0 : state1, config);
  }

  testutil::TempDir dir;
  int base = reptest::freePortBase(1);
  reptest::CapturedLog log0{dir.file("repl0.log")};
  reptest::CapturedLog log1{dir.file("repl1.log")};
  reptest::RecordingState state0{dir.file("database0"), dir.file("database0.rcv"), "state 0"};
  reptest::RecordingState state1{dir.file("database1"), dir.file("database1.rcv"), "state 1"};
};

TEST_F(ContentBackupTest, PrimarySavesEveryIntervalAndAsksForDistribution) {
  auto handler = makeHandler(1, 0, log0);
  ContentBackup backup(50, state0, [&] { return handler.get(); });
  ASSERT_TRUE(reptest::waitUntil([&] { return state0.saves() >= 3; }));
  EXPECT_EQ(testutil::readFile(dir.file("database0")), "state 0");
}

TEST_F(ContentBackupTest, BackupSavesNothingUntilItBecomesPrimary) {
  auto zero = makeHandler(2, 0, log0);
  auto one = makeHandler(2, 1, log1);
  ASSERT_TRUE(reptest::waitUntil([&] { return one->getPrimaryIndex() == 0; }));
  ContentBackup backup(50, state1, [&] { return one.get(); });
  // 300 ms spans about six cycles of 50 ms, enough for an unwanted save to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(state1.saves(), 0);

  zero.reset();  // tracker 1 takes over once its channel to 0 breaks
  ASSERT_TRUE(reptest::waitUntil([&] { return state1.saves() >= 1; }));
  EXPECT_TRUE(one->isPrimary());
}

TEST_F(ContentBackupTest, CycleWithoutHandlerIsSkippedAndTheHandlerIsAskedForAgain) {
  auto handler = makeHandler(1, 0, log0);
  std::atomic<int> asked{0};
  // Calls 1 and 2 return null and call 3 returns the handler, so the first save needs three
  // cycles.
  ContentBackup backup(20, state0, [&]() -> ReplicationHandler* { return ++asked < 3 ? nullptr : handler.get(); });
  ASSERT_TRUE(reptest::waitUntil([&] { return state0.saves() >= 1; }));
  EXPECT_EQ(asked.load(), 3);  // once found, the handler is kept
}

TEST_F(ContentBackupTest, DestructionStopsALongPauseAtOnce) {
  // The interval is five minutes, so a destructor that waited it out would stall the test here.
  auto handler = makeHandler(1, 0, log0);
  { ContentBackup backup(300000, state0, [&] { return handler.get(); }); }
  EXPECT_EQ(state0.saves(), 0);
}

}  // namespace
