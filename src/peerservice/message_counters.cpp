/*
 * Sums the per-thread counts into one figure per message type when asked; a code without a row of
 * its own is read from a shared array indexed by the code itself.
 */
#include "peerservice/message_counters.h"

namespace tracker {

// The member pointer selects the received or sent row, so others must be the array of the same
// direction.
uint64_t MessageCounters::sum(Row Slot::*row, const Others& others, uint8_t type) const {
  const uint8_t r = kRowOf[type];
  if (r == kOther) return others[type].load(std::memory_order_relaxed);
  uint64_t n = 0;
  slots_.forEach([&](const Slot& s) { n += (s.*row)[r].load(std::memory_order_relaxed); });
  return n;
}

uint64_t MessageCounters::received(uint8_t type) const { return sum(&Slot::received, otherReceived_, type); }

uint64_t MessageCounters::sent(uint8_t type) const { return sum(&Slot::sent, otherSent_, type); }

uint64_t MessageCounters::unparsable() const { return slots_.sum(&Slot::unparsable); }

uint64_t MessageCounters::notForTracker() const { return slots_.sum(&Slot::notForTracker); }

LatencyHistogram::Reading MessageCounters::handling(uint8_t type) const {
  LatencyHistogram::Reading r;
  // Codes without a row map to kOther, which equals kRows and so picks the extra last histogram.
  slots_.forEach([&](const Slot& s) { r += s.handling[kRowOf[type]].read(); });
  return r;
}

}  // namespace tracker
