#include "monitor/monitor_events.h"

#include "base/logger.h"
#include "base/thread.h"

namespace tracker {

void LoggingMonitorEvents::peerAdded(const Peer& peer) {
  openutils::ScopedLock guard(openutils::locks::kMonitorClientVec);
  log_.info("MONITOR: Adding a new peer: " + peer.toString());
}

void LoggingMonitorEvents::peerRemoved(const Peer& peer) {
  openutils::ScopedLock guard(openutils::locks::kMonitorClientVec);
  log_.info("MONITOR: Removing a peer: " + peer.toString());
}

void LoggingMonitorEvents::fileAdded(const Peer& peer, const FileId& fileId) {
  openutils::ScopedLock guard(openutils::locks::kMonitorClientVec);
  log_.info("MONITOR: Adding fileid=" + fileId.toString() + " to " + peer.toString());
}

void LoggingMonitorEvents::fileRemoved(const Peer& peer, const FileId& fileId) {
  openutils::ScopedLock guard(openutils::locks::kMonitorClientVec);
  log_.info("MONITOR: Removing fileid=" + fileId.toString() + " from " + peer.toString());
}

}  // namespace tracker
