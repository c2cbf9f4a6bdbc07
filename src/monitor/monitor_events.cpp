/*
 * Writes one info line for each peer or file change, worded as in MonitorDaemon's notifications,
 * but queues nothing: the Peer and FileId arguments go unused and the log line is built from the
 * texts the caller hands in.
 */
#include "monitor/monitor_events.h"

#include "base/logger.h"

namespace tracker {

void LoggingMonitorEvents::onPeerAdded(const Peer&, std::string_view peerText) {
  log_.info({"MONITOR: Adding a new peer: ", peerText});
}

void LoggingMonitorEvents::onPeerRemoved(const Peer&, std::string_view peerText) {
  log_.info({"MONITOR: Removing a peer: ", peerText});
}

void LoggingMonitorEvents::onFileAdded(const Peer&, const FileId&, std::string_view fileText, std::string_view peerText) {
  log_.info({"MONITOR: Adding fileid=", fileText, " to ", peerText});
}

void LoggingMonitorEvents::onFileRemoved(const Peer&, const FileId&, std::string_view fileText,
                                       std::string_view peerText) {
  log_.info({"MONITOR: Removing fileid=", fileText, " from ", peerText});
}

}  // namespace tracker
