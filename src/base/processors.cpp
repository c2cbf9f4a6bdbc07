#include "base/processors.h"

#include <malloc.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

namespace tracker {

int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown.
  return n > 0 ? static_cast<int>(n) : 1;
}

void boundAllocatorArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  mallopt(M_ARENA_MAX, 8 * usableProcessors());
}

}  // namespace tracker
