#include <gtest/gtest.h>

#include "peerservice/request_handler.h"
#include "peerservice/service_context.h"
#include "protocol/content_msgs.h"
#include "base/logger.h"
#include "support/test_util.h"

using namespace tracker;

namespace {

TEST(Megabytes, RoundsDownAtTheHalf) {
  const struct {
    uint32_t bytes;
    uint32_t mb;
  } cases[] = {{0, 0},          {1400000, 1},  {1500000, 1},  {1500001, 2}, {1600000, 2},
               {999999, 1},     {499999, 0},   {2500000, 2},  {0x80000000u, 2147}, {2000000000, 2000},
               {0xFFFFFFFFu, 4295}};
  for (const auto& c : cases) EXPECT_EQ(toMegabytes(c.bytes), c.mb) << c.bytes;
}

class UpdateCounters : public ::testing::Test {
 protected:
  UpdateCounters()
      : log(dir.file("server.log"), 5) {
    ctx.log = &log;
    ctx.stats = &stats;
  }

  void report(uint8_t status, uint32_t fileLength, std::vector<std::pair<uint32_t, uint32_t>> sndRcv) {
    std::vector<TrafficStats> stats;
    for (auto [snd, rcv] : sndRcv) stats.emplace_back(Peer(), 0, 0, 0, 0, 0, 0, 0, snd, rcv);
    UpdateMsg update(Peer(), FileId(), "p", stats, status, fileLength);
    RequestHandler::countUpdate(update, ctx);
  }

  testutil::TempDir dir;
  Logger log;
  PeerStatistics stats;
  ServiceContext ctx;
};

TEST_F(UpdateCounters, CompletedDownloadCountsPeerBytes) {
  report(2, 0, {{1600000, 1400000}, {0, 999999}});
  EXPECT_EQ(stats.updateCount, 1);
  EXPECT_EQ(stats.peerSentMB, 2);
  EXPECT_EQ(stats.peerReceivedMB, 2);
  EXPECT_EQ(stats.remainderMB, 0);
}

TEST_F(UpdateCounters, PartialDownloadAddsWhatTheOriginSent) {
  report(1, 3500000, {{0, 1000000}});  // 2.5 MB more than the peers sent
  EXPECT_EQ(stats.updateCount, 1);
  EXPECT_EQ(stats.peerReceivedMB, 1);
  EXPECT_EQ(stats.remainderMB, 2);
  report(1, 100, {{0, 1000}});  // peers sent more than the file: nothing added
  EXPECT_EQ(stats.remainderMB, 2);
  EXPECT_EQ(stats.updateCount, 2);
}

TEST_F(UpdateCounters, OtherStatusesCountNothing) {
  report(0, 5000000, {{5000000, 5000000}});
  report(3, 5000000, {{5000000, 5000000}});
  EXPECT_EQ(stats.updateCount, 0);
  EXPECT_EQ(stats.peerSentMB, 0);
  EXPECT_EQ(stats.peerReceivedMB, 0);
  EXPECT_EQ(stats.remainderMB, 0);
}

// Byte counts are unsigned 32-bit on the wire: 0x80000000 bytes are 2147.48 MB, not a
// negative number; totals are 64-bit and do not wrap where a signed 32-bit sum would.
TEST_F(UpdateCounters, LargeByteCountsAddAsUnsigned) {
  report(2, 0, {{0x80000000u, 0x80000000u}});
  EXPECT_EQ(stats.peerSentMB.load(), 2147u);
  EXPECT_EQ(stats.peerReceivedMB.load(), 2147u);
  report(2, 0, {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}});
  EXPECT_EQ(stats.peerSentMB.load(), 2147u + 2 * 4295u);
  // What the origin sent: 0xF0000000 - 0x10000000 bytes, which a signed difference sees as negative.
  report(1, 0xF0000000u, {{0, 0x10000000u}});
  EXPECT_EQ(stats.remainderMB.load(), 3758u);
  // Received from peers: two records that a 32-bit total would wrap to 0, more than the file.
  report(1, 0xFFFFFFFFu, {{0, 0x80000000u}, {0, 0x80000000u}});
  EXPECT_EQ(stats.remainderMB.load(), 3758u);
  EXPECT_EQ(stats.updateCount.load(), 4u);
}

TEST_F(UpdateCounters, UpdateCountGoesPastThirtyTwoBits) {
  stats.updateCount = 0x7FFFFFFFu;
  report(2, 0, {});
  EXPECT_EQ(static_cast<int64_t>(stats.updateCount.load()), int64_t{0x80000000});
  stats.updateCount = 0xFFFFFFFFu;
  report(1, 0, {});
  EXPECT_EQ(static_cast<int64_t>(stats.updateCount.load()), int64_t{1} << 32);
}

}  // namespace
