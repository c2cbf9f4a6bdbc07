// The latency histogram's buckets, their edges, and exact totals under concurrent recording.
#include "base/latency_histogram.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tracker {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// A bucket's bound is inclusive: 1000 µs still counts in bucket 6 and 1001 µs moves on to 7, just
// as 10 µs stays in 0 while 10001 ns goes to 1. Each case records into a fresh histogram, so the
// inner loop can demand exactly one entry in the expected bucket and zero in the others.
TEST(LatencyHistogram, EachDurationLandsInTheFirstBucketWhoseBoundItDoesNotPass) {
  const struct {
    nanoseconds elapsed;
    size_t bucket;
  } cases[] = {
      {nanoseconds(0), 0},           {nanoseconds(-5), 0},  // a clock that went back counts as 0
      {microseconds(10), 0},         {nanoseconds(10001), 1},
      {microseconds(999), 6},        {microseconds(1000), 6},
      {microseconds(1001), 7},       {std::chrono::seconds(10), 18},
      {std::chrono::seconds(11), 19},  // above every bound: the overflow bucket
  };
  for (const auto& c : cases) {
    LatencyHistogram h;
    h.record(c.elapsed);
    const LatencyHistogram::Reading r = h.read();
    EXPECT_EQ(r.count, 1u) << c.elapsed.count();
    for (size_t i = 0; i < LatencyHistogram::kBuckets; ++i) {
      EXPECT_EQ(r.buckets[i], i == c.bucket ? 1u : 0u) << c.elapsed.count() << " ns, bucket " << i;
    }
  }
  // The sum is built from the durations themselves and is read in seconds: 250 µs + 750 µs = 1000
  // µs = 0.001 s.
  LatencyHistogram h;
  h.record(microseconds(250));
  h.record(microseconds(750));
  EXPECT_DOUBLE_EQ(h.read().sumSeconds, 0.001);
}

// Many threads recording at once lose nothing (and, under ThreadSanitizer, race on nothing).
TEST(LatencyHistogram, ConcurrentRecordsAreAllCounted) {
  LatencyHistogram h;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      // The modulo spreads the values over 0 to 2999 µs, so the threads meet in shared buckets as
      // well as in the shared total.
      for (int i = 0; i < kEach; ++i) h.record(microseconds((t * kEach + i) % 3000));
    });
  }
  uint64_t seenWhileRecording = 0;
  // Reads overlap the writers here, so a reading may be partial, but it must not exceed the final
  // count of 160000.
  for (int i = 0; i < 100; ++i) seenWhileRecording = std::max(seenWhileRecording, h.read().count);
  for (std::thread& t : threads) t.join();
  const LatencyHistogram::Reading r = h.read();
  EXPECT_EQ(r.count, uint64_t{kThreads} * kEach);
  EXPECT_LE(seenWhileRecording, r.count);
  uint64_t sum = 0;
  for (uint64_t b : r.buckets) sum += b;
  EXPECT_EQ(sum, r.count);
}

// The inner braces end the timer's life, which is when it records; the count staying at 1
// afterwards shows that a null histogram is accepted and adds nothing.
TEST(LatencyTimer, RecordsOneDurationWhenItEndsAndNothingWithoutAHistogram) {
  LatencyHistogram h;
  { LatencyTimer timer(&h); }
  EXPECT_EQ(h.read().count, 1u);
  { LatencyTimer none(nullptr); }
  EXPECT_EQ(h.read().count, 1u);
}

}  // namespace
}  // namespace tracker
