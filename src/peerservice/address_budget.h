// AddressBudget bounds what one IPv4 address may be given per window of time: the reply bytes
// sent towards it per second (so that queries with a forged source cannot turn the tracker
// into an amplifier aimed at someone else), or the location updates it may make per minute.
//
// Memory stays fixed whatever the number of senders: addresses map to buckets of kWays
// counters by a hash keyed at random per process, so nobody can choose addresses that meet.
// An address keeps a counter of its own while its bucket has one free in the window; when
// every counter of the bucket is taken by other addresses, it shares one of them, chosen by
// the address, for the rest of the window. A count is only ever raised by another address,
// never lowered, so no address gets more than its budget in a window; sharing errs towards
// refusing. Each bucket is guarded by one of a set of striped mutexes. A limit of 0 turns the
// bound off.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tracker {

class AddressBudget {
 public:
  static constexpr size_t kWays = 4;

  // limit per window of windowMs; seed: the hash key (0: a random one).
  AddressBudget(uint64_t limit, int64_t windowMs, uint64_t seed = 0, size_t buckets = 4096);

  // True when amount more may go to the address (host-order number) in the window of nowMs,
  // and counts it; false when it would exceed the budget.
  bool allow(uint32_t ipNumber, uint64_t amount, int64_t nowMs);
  uint64_t limit() const { return limit_; }
  // The bucket the address counts in (tests pick colliding addresses with it).
  size_t bucketOf(uint32_t ipNumber) const;

 private:
  static constexpr size_t kLocks = 64;
  struct Counter {
    uint32_t address = 0;
    int64_t window = -1;  // -1: never used
    uint64_t amount = 0;
  };

  const uint64_t limit_;
  const int64_t windowMs_;
  const uint64_t key_;
  const size_t buckets_;
  std::vector<Counter> counters_;  // kWays per bucket; a bucket's guarded by locks_[bucket % kLocks]
  std::array<std::mutex, kLocks> locks_;
};

}  // namespace tracker
