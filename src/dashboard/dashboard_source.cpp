/*
 * Default walk: hands each entry of files() to the callback.
 */
#include "dashboard/dashboard_source.h"

namespace tracker {

void DashboardSource::eachFile(const std::function<void(const FileCount&)>& fn) {
  for (const FileCount& f : files()) fn(f);
}

}  // namespace tracker
