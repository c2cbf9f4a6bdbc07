#include "peerservice/address_budget.h"

#include <random>

namespace tracker {

namespace {

uint64_t randomKey() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

// splitmix64's finaliser: every bit of the key and the address reaches every bit of the bucket.
uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

AddressBudget::AddressBudget(uint64_t limit, int64_t windowMs, uint64_t seed, size_t buckets)
    : limit_(limit),
      windowMs_(windowMs > 0 ? windowMs : 1),
      key_(seed != 0 ? seed : randomKey()),
      buckets_(buckets > 0 ? buckets : 1),
      counters_(limit > 0 ? buckets_ * kWays : 0) {}

size_t AddressBudget::bucketOf(uint32_t ipNumber) const { return mix(key_ + ipNumber) % buckets_; }

bool AddressBudget::allow(uint32_t ipNumber, uint64_t amount, int64_t nowMs) {
  if (limit_ == 0) return true;
  const uint64_t hash = mix(key_ + ipNumber);
  const size_t bucket = hash % buckets_;
  const int64_t window = nowMs / windowMs_;
  std::lock_guard<std::mutex> guard(locks_[bucket % kLocks]);
  Counter* ways = &counters_[bucket * kWays];
  Counter* c = nullptr;
  Counter* free = nullptr;
  for (size_t w = 0; w < kWays; ++w) {
    if (ways[w].window != window) {
      if (!free) free = &ways[w];
    } else if (ways[w].address == ipNumber) {
      c = &ways[w];
      break;
    }
  }
  if (!c && free) {
    *free = Counter{ipNumber, window, 0};
    c = free;
  }
  // Every counter is another address's in this window: share one, the same one each time
  // (counters are not freed within a window), so this address's sends all count in one place.
  if (!c) c = &ways[(hash / buckets_) % kWays];
  if (c->amount + amount > limit_) return false;
  c->amount += amount;
  return true;
}

}  // namespace tracker
