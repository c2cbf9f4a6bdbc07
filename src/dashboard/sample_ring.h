// SampleRing keeps the dashboard's time series: one sample a second for the last hour, in
// a ring of fixed size allocated once, so memory never grows with the tracker's uptime.
// Each sample holds the running totals read at its time, the rates since the sample before
// it and the offload share of the minute up to it.
//
// Written by the sampler thread, read by the HTTP threads; mutex_ guards the ring and is
// held only to add one sample or to copy samples out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "dashboard/dashboard_source.h"

namespace tracker {

struct Sample {
  int64_t timeMs = 0;    // wall clock, ms since 1970: the plot's time axis
  int64_t steadyMs = 0;  // monotonic clock: the rates' intervals
  DashboardCounters totals;
  // Per second since the previous sample; 0 for the first sample of a run.
  double joinsPerSecond = 0;
  double queriesPerSecond = 0;
  double updatesPerSecond = 0;
  double datagramsInPerSecond = 0;
  double datagramsOutPerSecond = 0;
  double sentMBPerSecond = 0;      // MB = 10^6 bytes, as the monitor's figures
  double receivedMBPerSecond = 0;
  // Bytes from peers against those plus the origin's over the last kOffloadWindowMs (or
  // since the oldest sample held); nothing when no bytes were reported in that time.
  std::optional<double> offloadShare;
};

// The share of the bytes that came from peers: peerBytes / (peerBytes + originBytes);
// nothing when both are 0.
std::optional<double> offloadShare(uint64_t peerBytes, uint64_t originBytes);

// Rates over a window of recent samples.
struct WindowRates {
  double seconds = 0;  // the span actually covered (shorter while the ring is filling)
  double joinsPerSecond = 0;
  double queriesPerSecond = 0;
  double datagramsInPerSecond = 0;
  double datagramsOutPerSecond = 0;
};

class SampleRing {
 public:
  static constexpr size_t kCapacity = 3600;
  static constexpr int64_t kOffloadWindowMs = 60000;

  explicit SampleRing(size_t capacity = kCapacity);

  // Appends the totals read at the given times, overwriting the oldest sample when full.
  void add(int64_t timeMs, int64_t steadyMs, const DashboardCounters& totals);

  // Samples with timeMs > afterMs, oldest first, at most the newest max of them.
  std::vector<Sample> since(int64_t afterMs, size_t max = kCapacity) const;
  std::optional<Sample> newest() const;
  size_t size() const;

  // Rates between the newest sample and the oldest one at most windowMs older; nothing
  // until there are two samples.
  std::optional<WindowRates> ratesOver(int64_t windowMs) const;

  // The oldest sample at most windowMs older than the newest, and the newest; nothing until
  // there are two samples.
  struct Span {
    Sample from;
    Sample last;
    double seconds() const { return static_cast<double>(last.steadyMs - from.steadyMs) / 1000.0; }
  };
  std::optional<Span> spanOver(int64_t windowMs) const;

 private:
  // Position (0 oldest) of the oldest sample at most windowMs older than the one at
  // position newest; the caller holds mutex_.
  size_t firstWithin(size_t newest, int64_t steadyMs, int64_t windowMs) const;
  // Index of the i-th oldest sample held; the caller holds mutex_.
  size_t at(size_t i) const { return (next_ + ring_.size() - count_ + i) % ring_.size(); }

  mutable std::mutex mutex_;
  std::vector<Sample> ring_;  // guarded by mutex_; its size never changes
  size_t next_ = 0;           // guarded by mutex_
  size_t count_ = 0;          // guarded by mutex_
};

}  // namespace tracker
