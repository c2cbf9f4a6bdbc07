/*
 * Turns running counter totals into per-second rates and answers questions about recent windows of
 * them. Samples are addressed by age, 0 being the oldest, and at() maps that position to a slot of
 * the circular buffer. add() works out a sample's rates from the newest one held before storing
 * it, and the window queries walk back from the newest through firstWithin(). Readers get copies,
 * so nothing they hold points into the ring.
 */
#include "dashboard/sample_ring.h"

#include <algorithm>

namespace tracker {

namespace {

// A counter's growth per second; a counter that went down (never expected) counts as still.
double perSecond(uint64_t now, uint64_t before, double seconds) {
  // The now > before test also keeps the unsigned subtraction from wrapping. Growth from 1000 to
  // 1500 over 2 s gives 250.
  return seconds > 0 && now > before ? static_cast<double>(now - before) / seconds : 0;
}

}  // namespace

std::optional<double> offloadShare(uint64_t peerBytes, uint64_t originBytes) {
  const double total = static_cast<double>(peerBytes) + static_cast<double>(originBytes);
  if (total <= 0) return std::nullopt;
  return static_cast<double>(peerBytes) / total;
}

// At least one slot, because add() and at() take indexes modulo the ring's size.
SampleRing::SampleRing(size_t capacity) : ring_(std::max<size_t>(capacity, 1)) {}

void SampleRing::add(int64_t timeMs, int64_t steadyMs, const DashboardCounters& totals) {
  std::lock_guard<std::mutex> guard(mutex_);
  Sample s;
  s.timeMs = timeMs;
  s.steadyMs = steadyMs;
  s.totals = totals;
  if (count_ > 0) {
    // p refers into the ring, so it must be read before the new sample is stored: with a single
    // slot both are the same element.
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
    // The new sample is not in the ring yet, so its steadyMs is passed in. At 100000 ms the base
    // is the oldest sample from 40000 ms on, or the previous sample if even that is older.
    const DashboardCounters& m = ring_[at(firstWithin(count_ - 1, steadyMs, kOffloadWindowMs))].totals;
    // A counter never goes down; if one did, its part counts as nothing.
    const auto grown = [](uint64_t now, uint64_t before) { return now > before ? now - before : 0; };
    s.offloadShare = offloadShare(grown(totals.peerReceivedBytes, m.peerReceivedBytes),
                                  grown(totals.originBytes, m.originBytes));
  }
  // Once the ring is full, next_ is the oldest slot. With 3 slots and 4 samples added, next_ is 1
  // and at(0) gives 1.
  ring_[next_] = s;
  next_ = (next_ + 1) % ring_.size();
  count_ = std::min(count_ + 1, ring_.size());
}

std::vector<Sample> SampleRing::since(int64_t afterMs, size_t max) const {
  std::lock_guard<std::mutex> guard(mutex_);
  // Samples are in time order: find the first one after afterMs from the newest end.
  size_t first = count_;
  while (first > 0 && ring_[at(first - 1)].timeMs > afterMs) --first;
  // Drops from the old end: 10 held, first 2 and max 5 move first to 5.
  if (count_ - first > max) first = count_ - max;
  std::vector<Sample> out;
  out.reserve(count_ - first);
  for (size_t i = first; i < count_; ++i) out.push_back(ring_[at(i)]);
  return out;
}

std::optional<Sample> SampleRing::newest() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (count_ == 0) return std::nullopt;
  return ring_[at(count_ - 1)];
}

size_t SampleRing::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return count_;
}

size_t SampleRing::firstWithin(size_t newest, int64_t steadyMs, int64_t windowMs) const {
  size_t first = newest;
  while (first > 0 && steadyMs - ring_[at(first - 1)].steadyMs <= windowMs) --first;
  return first;
}

std::optional<SampleRing::Span> SampleRing::spanOver(int64_t windowMs) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (count_ < 2) return std::nullopt;
  const Sample& last = ring_[at(count_ - 1)];
  // Starting at count_ - 2 keeps the two samples distinct, even when the gap between them exceeds
  // windowMs.
  return Span{ring_[at(firstWithin(count_ - 2, last.steadyMs, windowMs))], last};
}

std::optional<WindowRates> SampleRing::ratesOver(int64_t windowMs) const {
  // spanOver() takes mutex_ itself, so it must not be held here; the rates are computed from
  // copies after its release.
  const std::optional<Span> span = spanOver(windowMs);
  if (!span) return std::nullopt;
  const DashboardCounters& from = span->from.totals;
  const DashboardCounters& last = span->last.totals;
  WindowRates r;
  r.seconds = span->seconds();
  r.joinsPerSecond = perSecond(last.joins, from.joins, r.seconds);
  r.queriesPerSecond = perSecond(last.queries, from.queries, r.seconds);
  r.datagramsInPerSecond = perSecond(last.datagramsIn, from.datagramsIn, r.seconds);
  r.datagramsOutPerSecond = perSecond(last.datagramsOut, from.datagramsOut, r.seconds);
  return r;
}

}  // namespace tracker
