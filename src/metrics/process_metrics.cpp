/*
 * Gathers the process's own figures from /proc, system calls and its control group, then writes
 * them into a metric set. Reading and exporting are separate steps: addProcessMetrics() takes one
 * ProcessFigures and declares a family for each figure. Text files go through readAll(), and the
 * control group's text names the directory whose limit is read next.
 */
#include "metrics/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tracker {

namespace {

// A file that cannot be opened gives an empty string, which callers treat as no figure.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<uint64_t> cgroupMemoryLimit(const std::string& procSelfCgroup, const std::string& cgroupRoot) {
  // cgroup v2 has the one line "0::/path".
  std::istringstream lines(procSelfCgroup);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("0::")) continue;
    // For "0::/a/b" this reads cgroupRoot + "/a/b/memory.max".
    std::string limit = readAll(cgroupRoot + line.substr(3) + "/memory.max");
    while (!limit.empty() && (limit.back() == '\n' || limit.back() == ' ')) limit.pop_back();
    if (limit.empty() || limit == "max") return std::nullopt;
    try {
      size_t used = 0;
      const uint64_t bytes = std::stoull(limit, &used);
      // stoull stops at the first character that is no digit, so "12x" would pass as 12 without
      // this test; a number too large throws and also ends as no limit.
      if (used == limit.size()) return bytes;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }
  return std::nullopt;
}

ProcessFigures readProcessFigures() {
  ProcessFigures f;
  // The fields after the command's closing parenthesis, from the state (field 3) on.
  const std::string stat = readAll("/proc/self/stat");
  // The command may itself hold spaces and parentheses, as in "7 (a) b) S 1", so only the last
  // parenthesis is a sure end.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    // fields[0] is field 3, so an index is the field number less 3: utime, field 14, is fields[11]
    // and rss, field 24, is fields[21], the highest index used.
    if (fields.size() > 21) {
      const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
      f.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime, stime
      f.virtualBytes = std::stoull(fields[20]);                                // vsize
      f.residentBytes = std::stoull(fields[21]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));  // rss
    }
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++f.openFds;
  }
  if (f.openFds > 0) --f.openFds;  // the directory's own, open while it is read
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) f.maxFds = files.rlim_cur;
  f.memoryLimitBytes = cgroupMemoryLimit(readAll("/proc/self/cgroup"));
  return f;
}

void addProcessMetrics(MetricSet& set, int64_t startTimeSeconds) {
  const ProcessFigures f = readProcessFigures();
  set.counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.").add(f.cpuSeconds);
  set.gauge("process_resident_memory_bytes", "Resident memory size in bytes.").add(f.residentBytes);
  set.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.").add(f.virtualBytes);
  set.gauge("process_open_fds", "Number of open file descriptors.").add(f.openFds);
  set.gauge("process_max_fds", "Maximum number of open file descriptors.").add(f.maxFds);
  set.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.")
      .add(startTimeSeconds);
  MetricFamily& limit = set.gauge("tracker_memory_limit_bytes",
                                  "Memory limit of the tracker's control group (systemd's MemoryMax=), in bytes; "
                                  "absent without one.");
  // Only the sample is conditional: a 0 here would read as a real limit of no memory.
  if (f.memoryLimitBytes) limit.add(*f.memoryLimitBytes);
}

}  // namespace tracker
