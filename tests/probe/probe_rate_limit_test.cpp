#include "probe/probe_rate_limit.h"

#include <gtest/gtest.h>

using namespace tracker;
using namespace std::chrono_literals;

namespace {

using Clock = ProbeRateLimit::Clock;
const Clock::time_point t0 = Clock::time_point() + 1000s;
constexpr uint32_t kA = 0x0100000A, kB = 0x0200000A, kC = 0x0300000A;

int admitted(ProbeRateLimit& limit, uint32_t address, int probes, Clock::time_point at) {
  int n = 0;
  for (int i = 0; i < probes; ++i) n += limit.admit(address, at) ? 1 : 0;
  return n;
}

TEST(ProbeRateLimit, TenPerSourceInAnyOneSecond) {
  ProbeRateLimit limit(1000);
  EXPECT_EQ(admitted(limit, kA, 6, t0), 6);
  EXPECT_EQ(admitted(limit, kA, 10, t0 + 600ms), 4);
  EXPECT_EQ(admitted(limit, kB, 3, t0 + 600ms), 3) << "another source has its own ten";
  // The window slides: the six answers of t0 leave it after one second, the four of t0+600ms stay.
  EXPECT_EQ(admitted(limit, kA, 10, t0 + 999ms), 0);
  EXPECT_EQ(admitted(limit, kA, 10, t0 + 1000ms), 6);
  EXPECT_EQ(admitted(limit, kA, 10, t0 + 1600ms), 4);
  EXPECT_EQ(limit.dropped(), 6u + 10u + 4u + 6u);
}

TEST(ProbeRateLimit, TotalCapsAllSourcesTogether) {
  ProbeRateLimit limit(15);
  EXPECT_EQ(admitted(limit, kA, 20, t0), 10);
  // Refusals by the per-source cap take nothing from the total.
  EXPECT_EQ(admitted(limit, kB, 8, t0 + 100ms), 5);
  EXPECT_EQ(admitted(limit, kC, 1, t0 + 200ms), 0);
  for (uint32_t a = 1; a <= 100; ++a) EXPECT_FALSE(limit.admit(0x0A000000 + a, t0 + 900ms));
  EXPECT_EQ(admitted(limit, kC, 20, t0 + 1000ms), 10) << "A's answers have left the window";
  EXPECT_EQ(admitted(limit, kB, 20, t0 + 1100ms), 5) << "the total is full again";
}

TEST(ProbeRateLimit, ForgedSourcesDoNotGrowTheTable) {
  // A steady flood from ever new addresses: only answered ones are remembered, and only for about a second.
  ProbeRateLimit limit(1000);
  size_t most = 0;
  uint32_t address = 0;
  for (int ms = 0; ms < 30000; ++ms) {
    for (int i = 0; i < 5; ++i) (void)limit.admit(++address, t0 + std::chrono::milliseconds(ms));
    most = std::max(most, limit.trackedSources());
  }
  EXPECT_LE(most, 2000u);
  EXPECT_EQ(limit.dropped(), 30000u * 5 - 30000u) << "1000 answers a second, the rest dropped";
}

TEST(ProbeRateLimit, DropsAreReportedOnceASecondAtMost) {
  ProbeRateLimit limit(1);
  EXPECT_FALSE(limit.dueReport(t0).has_value()) << "nothing dropped, nothing to report";
  ASSERT_TRUE(limit.admit(kA, t0));
  EXPECT_FALSE(limit.admit(kA, t0));
  EXPECT_EQ(limit.dueReport(t0), 1u);
  EXPECT_FALSE(limit.admit(kB, t0 + 100ms));
  EXPECT_FALSE(limit.admit(kB, t0 + 200ms));
  EXPECT_FALSE(limit.dueReport(t0 + 999ms).has_value());
  // What was held back comes out with the next report.
  EXPECT_EQ(limit.dueReport(t0 + 1000ms), 2u);
  EXPECT_FALSE(limit.dueReport(t0 + 5000ms).has_value());
  EXPECT_TRUE(limit.admit(kB, t0 + 5000ms));
  EXPECT_FALSE(limit.admit(kB, t0 + 5000ms));
  EXPECT_EQ(limit.dueReport(t0 + 5001ms), 1u) << "after a quiet spell the first drop is reported at once";
  EXPECT_EQ(limit.dropped(), 4u);
}

}  // namespace
