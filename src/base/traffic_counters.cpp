/*
 * Adds each datagram to the calling thread's slot and, while STATS lines are wanted, gives it a
 * number that decides whether it writes one. Totals are made on demand by summing the slots.
 */
#include "base/traffic_counters.h"

#include <cinttypes>
#include <cstdio>

#include "base/clock.h"
#include "base/logger.h"

namespace tracker {

void TrafficCounters::add(int32_t size, bool received) {
  Slot& mine = slots_.mine();
  (received ? mine.bytesReceived : mine.bytesSent).fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  if (!log_.wants(kStats)) {
    mine.messages.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t n = numbered_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // fetch_add returns the count before this datagram, so the one that finds 99 gets n = 100 and
  // logs.
  if (n % 100 != 0) return;
  char line[128];
  std::snprintf(line, sizeof line, "Overhead | %" PRIu64 " | %" PRId64 " | %" PRId64,
                static_cast<uint64_t>(nowSeconds()), bytesReceived(), bytesSent());
  log_.stats(line);
}

int64_t TrafficCounters::bytesReceived() const { return slots_.sum(&Slot::bytesReceived); }

int64_t TrafficCounters::bytesSent() const { return slots_.sum(&Slot::bytesSent); }

void TrafficCounters::setMessageCountForTest(uint64_t count) { numbered_.store(count); }

uint64_t TrafficCounters::messageCount() const {
  // Each datagram raises exactly one of the two counts, so their sum misses none when STATS is
  // switched on or off.
  return numbered_.load() + slots_.sum(&Slot::messages);
}

}  // namespace tracker
