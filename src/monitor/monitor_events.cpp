#include "monitor/monitor_events.h"

#include "base/logger.h"
#include "base/thread.h"

namespace tracker {

void LoggingMonitorEvents::peerAdded(const Peer&, std::string_view peerText) {
  openutils::ScopedLock guard(openutils::locks::kMonitorClientVec);
  log_.info({"MONITOR: Adding a new peer: ", peerText});
}

void LoggingMonitorEvents::peerRemoved(const Peer&, std::string_view peerText) {
  openutils::ScopedLock guard(openutils::locks::kMonitorClientVec);
  log_.info({"MONITOR: Removing a peer: ", peerText});
}

void LoggingMonitorEvents::fileAdded(const Peer&, const FileId&, std::string_view fileText, std::string_view peerText) {
  openutils::ScopedLock guard(openutils::locks::kMonitorClientVec);
  log_.info({"MONITOR: Adding fileid=", fileText, " to ", peerText});
}

void LoggingMonitorEvents::fileRemoved(const Peer&, const FileId&, std::string_view fileText,
                                       std::string_view peerText) {
  openutils::ScopedLock guard(openutils::locks::kMonitorClientVec);
  log_.info({"MONITOR: Removing fileid=", fileText, " from ", peerText});
}

}  // namespace tracker
