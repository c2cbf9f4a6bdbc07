#include "peerservice/address_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

using namespace tracker;

namespace {

constexpr uint32_t kA = 0x0A000001;  // 10.0.0.1

// Replies alternating between an address and one whose low 13 bits are the same: each keeps
// its own count, so neither gets more than its budget in a second.
TEST(AddressBudget, AlternatingNeighbourDoesNotResetTheCount) {
  AddressBudget budget(1000, 1000);
  const int64_t now = 5000;
  EXPECT_TRUE(budget.allow(kA, 600, now));
  EXPECT_TRUE(budget.allow(kA + 8192, 600, now));
  EXPECT_FALSE(budget.allow(kA, 600, now));
  uint64_t toA = 600;
  for (int k = 0; k < 1000; ++k) {
    if (budget.allow(kA, 100, now + k % 1000)) toA += 100;
    (void)budget.allow(kA + 8192 * static_cast<uint32_t>(1 + k % 7), 100, now + k % 1000);
  }
  EXPECT_EQ(toA, 1000u);
  EXPECT_TRUE(budget.allow(kA, 1000, now + 1000));  // the next second
  EXPECT_FALSE(budget.allow(kA, 1, now + 1999));
}

// Addresses that land in one bucket, more of them than it has counters: whatever the others
// spend, an address never gets more than its own budget, and a count is never lowered.
TEST(AddressBudget, CollidingAddressesNeverLowerAnotherCount) {
  constexpr uint64_t kSeed = 42;
  AddressBudget budget(1000, 1000, kSeed);
  std::vector<uint32_t> same;
  for (uint32_t ip = kA; same.size() < 3 * AddressBudget::kWays; ++ip) {
    if (budget.bucketOf(ip) == budget.bucketOf(kA)) same.push_back(ip);
  }
  const int64_t now = 7000;
  // The first address spends its whole budget; every other one then sends all it may.
  ASSERT_TRUE(budget.allow(same[0], 1000, now));
  std::map<uint32_t, uint64_t> granted;
  for (uint64_t bytes : {uint64_t{10}, uint64_t{300}, uint64_t{990}}) {
    for (int round = 0; round < 5; ++round) {
      for (size_t i = 1; i < same.size(); ++i) {
        if (budget.allow(same[i], bytes, now + round)) granted[same[i]] += bytes;
      }
      EXPECT_FALSE(budget.allow(same[0], 1, now + round)) << bytes << " " << round;
    }
  }
  uint64_t total = 1000;
  for (size_t i = 1; i < same.size(); ++i) {
    EXPECT_LE(granted[same[i]], 1000u) << i;
    total += granted[same[i]];
  }
  // Addresses beyond the bucket's counters share one; what the bucket sends stays bounded.
  EXPECT_LE(total, 1000u * AddressBudget::kWays);
  // A new second: every address starts again.
  for (uint32_t ip : same) EXPECT_TRUE(budget.allow(ip, 10, now + 1000)) << ip;
}

// The buckets depend on a key of each process: which addresses collide cannot be chosen.
TEST(AddressBudget, BucketsDependOnTheKey) {
  AddressBudget one(1000, 1000, 1);
  AddressBudget other(1000, 1000, 2);
  int differ = 0;
  for (uint32_t ip = kA; ip < kA + 64; ++ip) differ += one.bucketOf(ip) != other.bucketOf(ip);
  EXPECT_GT(differ, 32);
}

TEST(AddressBudget, LimitZeroAllowsEverything) {
  AddressBudget budget(0, 1000);
  for (int k = 0; k < 100; ++k) EXPECT_TRUE(budget.allow(kA, 1000000, 0));
}

// A longer window: counts add up over the whole window (location updates per minute).
TEST(AddressBudget, CountsOverTheWholeWindow) {
  AddressBudget budget(3, 60000);
  const int64_t start = 120000;
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(budget.allow(kA, 1, start + 20000 * k)) << k;
  EXPECT_FALSE(budget.allow(kA, 1, start + 59999));
  EXPECT_TRUE(budget.allow(kA, 1, start + 60000));
}

}  // namespace
