// Datagrams of the peer protocol counted by message type code, both ways: the handlers count
// each datagram they parse and each reply they send, and time the handling of each by its
// type. Relaxed atomics only, so counting costs no lock; the metrics read them at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/latency_histogram.h"

namespace tracker {

class MessageCounters {
 public:
  void countReceived(uint8_t type) { received_[type].fetch_add(1, std::memory_order_relaxed); }
  void countSent(uint8_t type) { sent_[type].fetch_add(1, std::memory_order_relaxed); }
  // Datagrams that passed the length rule but could not be parsed (unknown type, bad body).
  void countUnparsable() { unparsable_.fetch_add(1, std::memory_order_relaxed); }
  // Datagrams of a type that only the tracker sends (the acknowledgements, ResponseMsg),
  // dropped unhandled.
  void countNotForTracker() { notForTracker_.fetch_add(1, std::memory_order_relaxed); }

  uint64_t received(uint8_t type) const { return received_[type].load(std::memory_order_relaxed); }
  uint64_t sent(uint8_t type) const { return sent_[type].load(std::memory_order_relaxed); }
  uint64_t unparsable() const { return unparsable_.load(std::memory_order_relaxed); }
  uint64_t notForTracker() const { return notForTracker_.load(std::memory_order_relaxed); }
  // Handling time of the datagrams of a type: from parsed to handled (the reply sent).
  LatencyHistogram& handling(uint8_t type) { return handling_[type]; }
  const LatencyHistogram& handling(uint8_t type) const { return handling_[type]; }

 private:
  std::array<std::atomic<uint64_t>, 256> received_{};
  std::array<std::atomic<uint64_t>, 256> sent_{};
  std::atomic<uint64_t> unparsable_{0};
  std::atomic<uint64_t> notForTracker_{0};
  std::array<LatencyHistogram, 256> handling_{};
};

}  // namespace tracker
