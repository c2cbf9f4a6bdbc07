/*
 * Answers the monitor daemon from live objects: the peer table serves from the start, the Server
 * only once bind() has stored its pointer. figures() and filePages() each load that pointer once
 * and work on the local copy, so a bind() in mid-call cannot change an answer half way.
 */
#include "app/monitor_source.h"

#include "app/server.h"
#include "db/catalogue_cache.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/snapshot_pages.h"

namespace tracker {

namespace {
// An index outside the list gives 0 instead of a read past its end: with two trackers, both -1 and
// 2 do.
uint32_t trackerAt(const std::vector<uint32_t>& trackers, int32_t index) {
  return index >= 0 && static_cast<size_t>(index) < trackers.size() ? trackers[static_cast<size_t>(index)] : 0;
}
}  // namespace

MonitorFigures TrackerMonitorSource::figures() {
  MonitorFigures f;
  f.peerCount = peers_.peerCount();
  Server* server = server_.load();
  // Before bind() only the peer count is filled in.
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

std::unique_ptr<FilePages> TrackerMonitorSource::filePages() {
  Server* server = server_.load();
  if (!server) return MonitorSource::filePages();
  return std::make_unique<LiveFilePages>(server->contentMap(), peers_);
}

std::unique_ptr<PeerPages> TrackerMonitorSource::peerPages() { return std::make_unique<LivePeerPages>(peers_); }

void TrackerMonitorSource::catalogueChanged() {
  // A failed load is logged by the database layer; the periodic refresh tries again.
  (void)catalogue_.reloadNow();
}

}  // namespace tracker
