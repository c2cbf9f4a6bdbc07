// The process figures read from /proc, and the control group's memory limit.
#include "metrics/process_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/test_util.h"

namespace tracker {
namespace {

TEST(ProcessMetrics, FiguresFollowTheProcess) {
  const ProcessFigures before = readProcessFigures();
  EXPECT_GT(before.residentBytes, 0u);
  EXPECT_GE(before.virtualBytes, before.residentBytes);
  EXPECT_GT(before.maxFds, 0u);
  EXPECT_GE(before.cpuSeconds, 0);
  // Three more descriptors are three more.
  std::vector<int> fds;
  // These descriptors stay open until the second reading is done. Closed any earlier, they would
  // drop out of it and the difference would be zero.
  for (int i = 0; i < 3; ++i) fds.push_back(::open("/dev/null", O_RDONLY));
  const ProcessFigures after = readProcessFigures();
  for (int fd : fds) ::close(fd);
  // The exact difference holds as long as nothing else in this process opens or closes a
  // descriptor between the two readings, so keep other work, threads above all, out of that
  // stretch.
  EXPECT_EQ(after.openFds, before.openFds + 3);
}

TEST(ProcessMetrics, MemoryLimitComesFromTheCgroupV2File) {
  testutil::TempDir root;
  std::filesystem::create_directories(root.file("system.slice/t.service"));
  const struct {
    const char* cgroup;
    const char* memoryMax;  // null: no such file
    std::optional<uint64_t> limit;
  } cases[] = {
      {"0::/system.slice/t.service\n", "1073741824\n", 1073741824u},
      {"0::/system.slice/t.service\n", "max\n", std::nullopt},
      {"0::/system.slice/t.service\n", "12abc\n", std::nullopt},
      {"0::/system.slice/t.service\n", nullptr, std::nullopt},
      {"12:memory:/legacy\n", "5\n", std::nullopt},  // cgroup v1 only: no limit read
  };
  for (const auto& c : cases) {
    const std::string file = root.file("system.slice/t.service/memory.max");
    // Starts the row without the file. Otherwise the null row would still find the "12abc" written
    // by the row before it.
    std::filesystem::remove(file);
    if (c.memoryMax) testutil::writeFile(file, c.memoryMax);
    // The temporary directory takes the place of the control group mount. The last row does write
    // a memory.max of 5 where the other rows have theirs, and still expects no limit, because its
    // text has no "0::" entry leading there.
    EXPECT_EQ(cgroupMemoryLimit(c.cgroup, root.path()), c.limit) << c.cgroup << " " << (c.memoryMax ? c.memoryMax : "-");
  }
}

TEST(ProcessMetrics, FamiliesHaveTheStandardNames) {
  MetricSet set;
  addProcessMetrics(set, 1797825801);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
    const MetricFamily* f = set.find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->size(), 1u) << name;
  }
}

}  // namespace
}  // namespace tracker
