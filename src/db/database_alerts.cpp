#include "db/database_alerts.h"

#include "base/logger.h"

namespace tracker {

void DatabaseAlerts::nodeLost(const std::string& node, const std::string& what, const std::string& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The same server took a new session at once: nothing for the operator to do (the error
  // itself is in the log).
  if (node == now) return;
  if (!lostNodes_.insert(node).second) return;
  log_.alert("Database node " + node + " lost: " + what + "; now on " + now);
}

void DatabaseAlerts::unreachable(const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unreachable_) return;
  unreachable_ = true;
  log_.alert("Database unreachable: " + why + ". Retrying; the catalogue copy is served for at most CATALOGUE_MAX_AGE");
}

void DatabaseAlerts::connected(const std::string& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  lostNodes_.erase(node);
  if (!unreachable_) return;
  unreachable_ = false;
  log_.alert("Database reachable again: connected to " + node);
}

bool DatabaseAlerts::unreachableNow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unreachable_;
}

}  // namespace tracker
