#include <gtest/gtest.h>

#include <cstdint>

#include "base/logger.h"
#include "base/traffic_counters.h"
#include "support/test_util.h"

using namespace tracker;

namespace {

int overheadLines(const Logger& log) {
  const std::string text = testutil::readFile(log.fileName());
  int n = 0;
  for (size_t p = text.find("Overhead | "); p != std::string::npos; p = text.find("Overhead | ", p + 1)) ++n;
  return n;
}

// A long-running tracker passes 2^31 and 2^32 datagrams: the count goes on without wrapping,
// and the every-100th rule stays exact on both sides of each boundary.
TEST(TrafficCounters, CountPastThirtyTwoBitsKeepsEveryHundredthRule) {
  struct Case {
    uint64_t start;
    int add;
    int lines;
  };
  const Case cases[] = {
      {(uint64_t{1} << 31) - 50, 150, 2},  // 2147483600 and 2147483700
      {(uint64_t{1} << 32) - 1, 1, 0},     // 4294967296: a wrapped 32-bit count would be 0, a multiple
      {(uint64_t{1} << 32) - 1, 5, 1},     // 4294967300
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    Logger log(dir.file("server.log"), 0);
    TrafficCounters counters(log);
    counters.setMessageCountForTest(c.start);
    for (int i = 0; i < c.add; ++i) counters.addReceivedBytes(64000);
    EXPECT_EQ(counters.messageCount(), c.start + static_cast<uint64_t>(c.add)) << c.start;
    EXPECT_EQ(overheadLines(log), c.lines) << c.start;
    EXPECT_EQ(counters.bytesReceived(), int64_t{64000} * c.add);
  }
}

// The byte sums are 64-bit: 40,000 full datagrams pass 2^31 bytes and print as one decimal.
TEST(TrafficCounters, ByteSumsPastThirtyTwoBitsPrintInFull) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  TrafficCounters counters(log);
  for (int i = 0; i < 40000; ++i) counters.addSentBytes(64000);
  EXPECT_EQ(counters.bytesSent(), int64_t{2560000000});
  EXPECT_NE(testutil::readFile(log.fileName()).find(" | 0 | 2560000000\n"), std::string::npos);
}

}  // namespace
