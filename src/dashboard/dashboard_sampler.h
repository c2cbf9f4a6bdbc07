// DashboardSampler reads the tracker's counters once a second on a thread of its own and
// appends them to the ring of samples. Construction starts the thread (the first sample
// is taken at once); destruction cuts the current wait short and joins, so the source and
// the ring must outlive it. Owned by the dashboard service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/periodic_thread.h"
#include "dashboard/dashboard_source.h"
#include "dashboard/sample_ring.h"

namespace tracker {

class DashboardSampler {
 public:
  struct Clocks {
    std::function<int64_t()> wallMs;    // ms since 1970
    std::function<int64_t()> steadyMs;  // monotonic ms
  };
  static Clocks systemClocks();

  DashboardSampler(DashboardSource& source, SampleRing& ring, int64_t periodMs = 1000,
                   Clocks clocks = systemClocks());

  // One sample, as the thread takes it (tests of the rates call it with their own clocks).
  static void sampleInto(DashboardSource& source, SampleRing& ring, const Clocks& clocks);

 private:
  std::unique_ptr<PeriodicThread> thread_;
};

}  // namespace tracker
