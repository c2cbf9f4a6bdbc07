#include "base/traffic_counters.h"

#include <cinttypes>
#include <cstdio>

#include "base/clock.h"
#include "base/logger.h"

namespace tracker {

void TrafficCounters::add(int32_t size, bool received) {
  int64_t r, s;
  {
    // The two sums, the count and the every-100th decision move as one step.
    std::lock_guard<std::mutex> guard(m_);
    (received ? bytesReceived_ : bytesSent_) += static_cast<int64_t>(size);
    ++messageCount_;
    if (messageCount_ % 100 != 0) return;
    r = bytesReceived_;
    s = bytesSent_;
  }
  if (!log_.wants(kStats)) return;
  char line[128];
  std::snprintf(line, sizeof line, "Overhead | %" PRIu64 " | %" PRId64 " | %" PRId64,
                static_cast<uint64_t>(nowSeconds()), r, s);
  log_.stats(line);
}

int64_t TrafficCounters::bytesReceived() const {
  std::lock_guard<std::mutex> guard(m_);
  return bytesReceived_;
}
int64_t TrafficCounters::bytesSent() const {
  std::lock_guard<std::mutex> guard(m_);
  return bytesSent_;
}
void TrafficCounters::setMessageCountForTest(uint64_t count) {
  std::lock_guard<std::mutex> guard(m_);
  messageCount_ = count;
}

uint64_t TrafficCounters::messageCount() const {
  std::lock_guard<std::mutex> guard(m_);
  return messageCount_;
}

}  // namespace tracker
