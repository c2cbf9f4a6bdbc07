/*
 * Takes timed samples of the tracker's counters: a periodic thread calls sampleInto, which reads
 * the source and appends to the ring.
 */
#include "dashboard/dashboard_sampler.h"

#include <chrono>

#include "base/clock.h"

namespace tracker {

DashboardSampler::Clocks DashboardSampler::systemClocks() {
  return {[] { return nowMillis(); },
          [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
          }};
}

// The thread's function holds references to source and ring but its own copy of clocks, so the
// caller's clocks may go.
DashboardSampler::DashboardSampler(DashboardSource& source, SampleRing& ring, int64_t periodMs, Clocks clocks)
    : thread_(std::make_unique<PeriodicThread>("DashboardSampler", 0, periodMs,
                                               [&source, &ring, clocks] { sampleInto(source, ring, clocks); })) {}

void DashboardSampler::sampleInto(DashboardSource& source, SampleRing& ring, const Clocks& clocks) {
  const DashboardCounters totals = source.counters();
  ring.add(clocks.wallMs(), clocks.steadyMs(), totals);
}

}  // namespace tracker
