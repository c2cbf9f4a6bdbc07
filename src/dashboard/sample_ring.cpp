#include "dashboard/sample_ring.h"

#include <algorithm>

namespace tracker {

namespace {

// A counter's growth per second; a counter that went down (never expected) counts as still.
double perSecond(uint64_t now, uint64_t before, double seconds) {
  return seconds > 0 && now > before ? static_cast<double>(now - before) / seconds : 0;
}

}  // namespace

SampleRing::SampleRing(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

void SampleRing::add(int64_t timeMs, int64_t steadyMs, const DashboardCounters& totals) {
  std::lock_guard<std::mutex> guard(mutex_);
  Sample s;
  s.timeMs = timeMs;
  s.steadyMs = steadyMs;
  s.totals = totals;
  if (count_ > 0) {
    const Sample& p = ring_[at(count_ - 1)];
    const double dt = static_cast<double>(steadyMs - p.steadyMs) / 1000.0;
    const DashboardCounters& b = p.totals;
    s.joinsPerSecond = perSecond(totals.joins, b.joins, dt);
    s.queriesPerSecond = perSecond(totals.queries, b.queries, dt);
    s.updatesPerSecond = perSecond(totals.updates, b.updates, dt);
    s.datagramsInPerSecond = perSecond(totals.datagramsIn, b.datagramsIn, dt);
    s.datagramsOutPerSecond = perSecond(totals.datagramsOut, b.datagramsOut, dt);
    s.sentMBPerSecond = perSecond(totals.peerSentBytes, b.peerSentBytes, dt) / 1e6;
    s.receivedMBPerSecond = perSecond(totals.peerReceivedBytes, b.peerReceivedBytes, dt) / 1e6;
  }
  ring_[next_] = s;
  next_ = (next_ + 1) % ring_.size();
  count_ = std::min(count_ + 1, ring_.size());
}

std::vector<Sample> SampleRing::since(int64_t afterMs, size_t max) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Samples are in time order: find the first one after afterMs from the newest end.
  size_t first = count_;
  while (first > 0 && ring_[at(first - 1)].timeMs > afterMs) --first;
  if (count_ - first > max) first = count_ - max;
  std::vector<Sample> out;
  out.reserve(count_ - first);
  for (size_t i = first; i < count_; ++i) out.push_back(ring_[at(i)]);
  return out;
}

size_t SampleRing::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}

std::optional<WindowRates> SampleRing::ratesOver(int64_t windowMs) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (count_ < 2) return std::nullopt;
  const Sample& last = ring_[at(count_ - 1)];
  size_t first = count_ - 2;
  while (first > 0 && last.steadyMs - ring_[at(first - 1)].steadyMs <= windowMs) --first;
  const Sample& from = ring_[at(first)];
  WindowRates r;
  r.seconds = static_cast<double>(last.steadyMs - from.steadyMs) / 1000.0;
  r.joinsPerSecond = perSecond(last.totals.joins, from.totals.joins, r.seconds);
  r.queriesPerSecond = perSecond(last.totals.queries, from.totals.queries, r.seconds);
  r.datagramsInPerSecond = perSecond(last.totals.datagramsIn, from.totals.datagramsIn, r.seconds);
  r.datagramsOutPerSecond = perSecond(last.totals.datagramsOut, from.totals.datagramsOut, r.seconds);
  return r;
}

}  // namespace tracker
