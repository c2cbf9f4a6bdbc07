// Clock readings in the units the tracker uses everywhere.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tracker {

// Milliseconds since 1970-01-01 UTC (seconds x 1000 + milliseconds of the system clock).
inline int64_t nowMillis() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The same clock as of its last tick, a few milliseconds behind at most: for what is kept at
// the grain of seconds and read on every message (a peer's last sight, the reply budgets),
// where a full reading costs several times as much.
inline int64_t coarseNowMillis() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whole seconds since 1970-01-01 UTC.
inline int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Milliseconds of a clock that never goes back (for intervals and lockouts, not for dates).
inline int64_t steadyNowMs() {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace tracker
