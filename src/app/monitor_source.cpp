#include "app/monitor_source.h"

#include "app/server.h"
#include "peerservice/conn_mgr.h"

namespace tracker {

namespace {
uint32_t trackerAt(const std::vector<uint32_t>& trackers, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < trackers.size() ? trackers[static_cast<size_t>(index)] : 0;
}
}  // namespace

MonitorFigures TrackerMonitorSource::figures() {
  MonitorFigures f;
  f.peerCount = peers_.peerCount();
  Server* server = server_.load();
  if (!server) return f;
  f.startTime = server->startTime();
  f.fileCount = server->fileCount();
  const PeerStatistics& stats = server->statistics();
  f.updateCount = stats.updateCount.load();
  f.peerSentMB = stats.peerSentMB.load();
  f.peerReceivedMB = stats.peerReceivedMB.load();
  f.remainderMB = stats.remainderMB.load();
  f.primaryAddress = trackerAt(server->trackers(), server->getPrimaryIndex());
  f.ownAddress = trackerAt(server->trackers(), server->myIndex());
  return f;
}

std::vector<std::pair<FileId, std::vector<Peer>>> TrackerMonitorSource::files() {
  Server* server = server_.load();
  return server ? server->contentMap().snapshot() : std::vector<std::pair<FileId, std::vector<Peer>>>();
}

std::vector<std::pair<std::string, Peer>> TrackerMonitorSource::peers() { return peers_.listConnections(); }

}  // namespace tracker
