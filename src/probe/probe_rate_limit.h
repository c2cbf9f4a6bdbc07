// Caps the answers of the probe. A probe's answer goes to whatever source address the probe
// carries, so without a cap forged probes would turn the tracker into a reflector: at most
// `total` answers in any one second, and at most kPerSourceLimit of them to one address.
// Probes over the cap are refused and counted, and the refusals come out as one report a
// second at most. Owned and called by the Probe thread only; it takes no lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace tracker {

class ProbeRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kPerSourceLimit = 10;

  // total: answers per second in all (PROBE_RATE), at least 1.
  explicit ProbeRateLimit(int total);

  // True when one more answer to address (network byte order) stays inside both caps; the
  // answer is then counted as sent at now. False: refused and counted as dropped.
  bool admit(uint32_t address, Clock::time_point now);

  // The number of refusals not yet reported, when there are some and the last report is at
  // least a second old; that number then counts as reported.
  std::optional<uint64_t> dueReport(Clock::time_point now);

  uint64_t dropped() const { return dropped_; }
  // Addresses answered within the last second or so; bounded by the answers sent in it.
  size_t trackedSources() const { return sources_.size(); }

 private:
  // The times of the latest answers to one address, oldest first.
  struct SourceWindow {
    std::array<Clock::time_point, kPerSourceLimit> sent;
    size_t oldest = 0;
    size_t count = 0;
  };

  static bool recent(Clock::time_point sent, Clock::time_point now) { return now - sent < std::chrono::seconds(1); }
  static bool sourceFull(const SourceWindow& w, Clock::time_point now);
  static Clock::time_point newest(const SourceWindow& w);
  void forgetQuietSources(Clock::time_point now);

  size_t total_;
  std::deque<Clock::time_point> sent_;  // every answer of the last second, oldest first
  std::unordered_map<uint32_t, SourceWindow> sources_;
  Clock::time_point lastSweep_{};
  uint64_t dropped_ = 0;
  uint64_t unreported_ = 0;
  std::optional<Clock::time_point> lastReport_;
};

}  // namespace tracker
