/*
 * Charges reply bytes to one hashed counter, restarted whenever its address or whole second
 * changes.
 */
#include "peerservice/reply_budget.h"

namespace tracker {

ReplyBudget::ReplyBudget(uint64_t bytesPerSecond)
    : bytesPerSecond_(bytesPerSecond), counters_(std::make_unique<std::array<Counter, kCounters>>()) {}

bool ReplyBudget::allow(uint32_t ipNumber, uint64_t bytes, int64_t nowMs) {
  if (bytesPerSecond_ == 0) return true;
  const size_t slot = (ipNumber * 0x9E3779B1u) % kCounters;
  const int64_t second = nowMs / 1000;
  std::lock_guard<std::mutex> guard(locks_[slot % kLocks]);
  Counter& c = (*counters_)[slot];
  if (c.address != ipNumber || c.second != second) c = Counter{ipNumber, second, 0};
  // A refused reply is not charged: at limit 1000 with 900 counted, 200 is refused but 100 still
  // fits.
  if (c.bytes + bytes > bytesPerSecond_) return false;
  c.bytes += bytes;
  return true;
}

}  // namespace tracker
