// Counts events of one kind (a refused peer, a dropped reply) and lets the caller log one
// WARNING about them at most once per interval, with the number counted since the last one.
// Safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tracker {

class WarningLimiter {
 public:
  explicit WarningLimiter(std::chrono::milliseconds interval) : intervalMs_(interval.count()) {}

  // Counts one event. Returns the events to report (this one included) when a WARNING is due
  // now, else 0; exactly one caller gets each report.
  uint64_t count() {
    pending_.fetch_add(1, std::memory_order_relaxed);
    total_.fetch_add(1, std::memory_order_relaxed);
    const int64_t now = nowMs();
    int64_t last = lastMs_.load(std::memory_order_relaxed);
    if (last != kNever && now - last < intervalMs_) return 0;
    if (!lastMs_.compare_exchange_strong(last, now)) return 0;
    return pending_.exchange(0);
  }

  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  const int64_t intervalMs_;
  std::atomic<int64_t> lastMs_{kNever};
  std::atomic<uint64_t> pending_{0};
  std::atomic<uint64_t> total_{0};
};

}  // namespace tracker
