/*
 * Sorts durations into buckets with relaxed atomic adds and no lock; read() copies the counters
 * into a plain Reading, and += merges such copies.
 */
#include "base/latency_histogram.h"

namespace tracker {

namespace {

// The bounds in nanoseconds, for the search on the recording side.
constexpr std::array<int64_t, LatencyHistogram::kBoundsSeconds.size()> kBoundsNanos = [] {
  std::array<int64_t, LatencyHistogram::kBoundsSeconds.size()> nanos{};
  for (size_t i = 0; i < nanos.size(); ++i) {
    // The cast truncates, so 0.5 is added first: a product just under 250000 would otherwise
    // become 249999.
    nanos[i] = static_cast<int64_t>(LatencyHistogram::kBoundsSeconds[i] * 1e9 + 0.5);
  }
  return nanos;
}();

}  // namespace

void LatencyHistogram::record(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  // A duration equal to a bound stays in that bound's bucket; one above them all gets index
  // kBoundsNanos.size().
  size_t bucket = 0;
  while (bucket < kBoundsNanos.size() && ns > kBoundsNanos[bucket]) ++bucket;
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
}

LatencyHistogram::Reading LatencyHistogram::read() const {
  Reading r;
  for (size_t i = 0; i < kBuckets; ++i) {
    r.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    // Summed from the loaded values, so count matches the buckets even while record() runs;
    // sumNanos may not.
    r.count += r.buckets[i];
  }
  r.sumNanos = sumNanos_.load(std::memory_order_relaxed);
  r.sumSeconds = static_cast<double>(r.sumNanos) / 1e9;
  return r;
}

LatencyHistogram::Reading& LatencyHistogram::Reading::operator+=(const Reading& other) {
  for (size_t i = 0; i < kBuckets; ++i) buckets[i] += other.buckets[i];
  count += other.count;
  sumNanos += other.sumNanos;
  // Derived from the integer total, so merging accumulates no rounding error.
  sumSeconds = static_cast<double>(sumNanos) / 1e9;
  return *this;
}

}  // namespace tracker
