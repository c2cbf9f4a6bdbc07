#include "app/monitor_source.h"

#include "app/server.h"
#include "db/catalogue_cache.h"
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
  if (!server) return {};
  std::vector<std::pair<FileId, std::vector<Peer>>> files = server->contentMap().snapshot();
  // The content map keeps endpoints and coordinates; the location texts are the live
  // record's, in the peer table.
  for (auto& [id, peers] : files) {
    for (Peer& p : peers) {
      if (std::optional<Peer> live = peers_.findConnected(p)) p = *live;
    }
  }
  return files;
}

std::vector<std::pair<std::string, Peer>> TrackerMonitorSource::peers() { return peers_.listConnections(); }

void TrackerMonitorSource::catalogueChanged() {
  // A failed load is logged by the database layer; the periodic refresh tries again.
  (void)catalogue_.reloadNow();
}

}  // namespace tracker
