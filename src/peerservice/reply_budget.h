// ReplyBudget bounds the reply bytes sent to one IPv4 address per second, so that queries
// with a forged source cannot turn the tracker into an amplifier aimed at someone else.
// Addresses share a fixed table of counters by hash (so memory stays fixed whatever the
// number of senders); two addresses that meet in one counter within a second only reset each
// other's count, which errs towards sending. Each counter is guarded by one of a set of
// striped mutexes. A limit of 0 turns the bound off.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tracker {

class ReplyBudget {
 public:
  explicit ReplyBudget(uint64_t bytesPerSecond);

  // True when bytes more may go to the address (host-order number) in the second of nowMs,
  // and counts them; false when they would exceed the budget.
  bool allow(uint32_t ipNumber, uint64_t bytes, int64_t nowMs);
  uint64_t limit() const { return bytesPerSecond_; }

 private:
  static constexpr size_t kCounters = 8192;
  static constexpr size_t kLocks = 64;
  struct Counter {
    uint32_t address = 0;
    int64_t second = -1;
    uint64_t bytes = 0;
  };

  const uint64_t bytesPerSecond_;
  std::unique_ptr<std::array<Counter, kCounters>> counters_;
  std::array<std::mutex, kLocks> locks_;
};

}  // namespace tracker
