// The standard process metrics every Prometheus exporter gives (process_cpu_seconds_total,
// process_resident_memory_bytes, process_virtual_memory_bytes, process_open_fds,
// process_max_fds, process_start_time_seconds), read from /proc/self on each scrape, and the
// memory limit of the process's control group (systemd's MemoryMax=) when it has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "metrics/metric_set.h"

namespace tracker {

struct ProcessFigures {
  double cpuSeconds = 0;  // user and system time
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t openFds = 0;
  uint64_t maxFds = 0;  // the soft limit
  std::optional<uint64_t> memoryLimitBytes;
};

// What /proc says now about this process; a figure that cannot be read stays 0 (or absent).
ProcessFigures readProcessFigures();

// The memory limit of the control group named by a /proc/self/cgroup text (cgroup v2, under
// cgroupRoot), or nothing when it is "max" or cannot be read.
std::optional<uint64_t> cgroupMemoryLimit(const std::string& procSelfCgroup,
                                          const std::string& cgroupRoot = "/sys/fs/cgroup");

// Declares and fills the process families; startTimeSeconds is the process's start since 1970.
void addProcessMetrics(MetricSet& set, int64_t startTimeSeconds);

}  // namespace tracker
