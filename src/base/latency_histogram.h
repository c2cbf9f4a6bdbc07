// LatencyHistogram counts durations into fixed buckets from 10 microseconds to 10 seconds,
// for the metrics' histograms of message handling and database operations. Recording is a
// bucket search and two relaxed atomic additions: no lock, so the handler threads that time
// every message never wait for each other or for a scrape. A scrape reads the buckets one by
// one while others record; each bucket and the sum are exact, and the total is the sum of
// the buckets read, so the exported histogram is always self-consistent.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tracker {

class LatencyHistogram {
 public:
  // Upper bounds of the buckets, in seconds: 1-2.5-5 steps; an overflow bucket follows.
  static constexpr std::array<double, 19> kBoundsSeconds = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025,
                                                            0.0005,  0.001,    0.0025,  0.005,  0.01,
                                                            0.025,   0.05,     0.1,     0.25,   0.5,
                                                            1.0,     2.5,      5.0,     10.0};
  static constexpr size_t kBuckets = kBoundsSeconds.size() + 1;

  void record(std::chrono::nanoseconds elapsed);

  // Counts per bucket (not cumulative), the last one above every bound, and the sum in seconds.
  struct Reading {
    std::array<uint64_t, kBuckets> buckets{};
    uint64_t count = 0;
    double sumSeconds = 0;
    uint64_t sumNanos = 0;  // the exact sum that sumSeconds shows

    // Adds another histogram's reading (per-thread histograms of one figure), as exact as one.
    Reading& operator+=(const Reading& other);
  };
  Reading read() const;

 private:
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
  std::atomic<uint64_t> sumNanos_{0};
};

// Records the time from its construction to its end into a histogram (none: does nothing).
class LatencyTimer {
 public:
  explicit LatencyTimer(LatencyHistogram* histogram)
      : histogram_(histogram), start_(histogram ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point()) {}
  ~LatencyTimer() {
    if (histogram_) histogram_->record(std::chrono::steady_clock::now() - start_);
  }
  LatencyTimer(const LatencyTimer&) = delete;
  LatencyTimer& operator=(const LatencyTimer&) = delete;

 private:
  LatencyHistogram* histogram_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace tracker
