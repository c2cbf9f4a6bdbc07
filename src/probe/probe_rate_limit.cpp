#include "probe/probe_rate_limit.h"

namespace tracker {

ProbeRateLimit::ProbeRateLimit(int total) : total_(total > 0 ? static_cast<size_t>(total) : 1) {}

bool ProbeRateLimit::sourceFull(const SourceWindow& w, Clock::time_point now) {
  return w.count == kPerSourceLimit && recent(w.sent[w.oldest], now);
}

ProbeRateLimit::Clock::time_point ProbeRateLimit::newest(const SourceWindow& w) {
  return w.sent[(w.oldest + w.count - 1) % kPerSourceLimit];
}

bool ProbeRateLimit::admit(uint32_t address, Clock::time_point now) {
  forgetQuietSources(now);
  while (!sent_.empty() && !recent(sent_.front(), now)) sent_.pop_front();
  auto it = sources_.find(address);
  const bool sourceOver = it != sources_.end() && sourceFull(it->second, now);
  if (sourceOver || sent_.size() >= total_) {
    ++dropped_;
    ++unreported_;
    return false;
  }
  sent_.push_back(now);
  SourceWindow& w = it != sources_.end() ? it->second : sources_[address];
  if (w.count < kPerSourceLimit) {
    w.sent[(w.oldest + w.count) % kPerSourceLimit] = now;
    ++w.count;
  } else {
    // Full but its oldest answer has left the window: that slot takes the new one.
    w.sent[w.oldest] = now;
    w.oldest = (w.oldest + 1) % kPerSourceLimit;
  }
  return true;
}

void ProbeRateLimit::forgetQuietSources(Clock::time_point now) {
  // Only answered addresses get an entry, and a sweep a second drops those answered longer
  // than a second ago, so forged sources cannot grow the table past about two seconds' answers.
  if (now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  for (auto it = sources_.begin(); it != sources_.end();) {
    it = recent(newest(it->second), now) ? std::next(it) : sources_.erase(it);
  }
}

std::optional<uint64_t> ProbeRateLimit::dueReport(Clock::time_point now) {
  if (unreported_ == 0) return std::nullopt;
  if (lastReport_ && now - *lastReport_ < std::chrono::seconds(1)) return std::nullopt;
  lastReport_ = now;
  const uint64_t n = unreported_;
  unreported_ = 0;
  return n;
}

}  // namespace tracker
