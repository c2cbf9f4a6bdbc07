#include "base/traffic_counters.h"

#include <cinttypes>
#include <cstdio>

#include "base/clock.h"
#include "base/logger.h"

namespace tracker {

void TrafficCounters::add(int32_t size, bool received) {
  (received ? bytesReceived_ : bytesSent_).fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  const uint64_t n = messageCount_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (n % 100 != 0 || !log_.wants(kStats)) return;
  char line[128];
  std::snprintf(line, sizeof line, "Overhead | %" PRIu64 " | %" PRId64 " | %" PRId64,
                static_cast<uint64_t>(nowSeconds()), bytesReceived_.load(), bytesSent_.load());
  log_.stats(line);
}

int64_t TrafficCounters::bytesReceived() const { return bytesReceived_.load(); }
int64_t TrafficCounters::bytesSent() const { return bytesSent_.load(); }
void TrafficCounters::setMessageCountForTest(uint64_t count) { messageCount_.store(count); }
uint64_t TrafficCounters::messageCount() const { return messageCount_.load(); }

}  // namespace tracker
