// The monitor daemon's view of this tracker (MonitorSource) over the peer table and the
// Server. The daemon starts before the Server exists; until bind() hands the Server in,
// the figures and the file snapshot read as empty. Owned by the composition root; called
// from monitor connection threads.
#pragma once

#include <atomic>

#include "monitor/monitor_source.h"

namespace tracker {

class CatalogueCache;
class ConnMgr;
class Server;

class TrackerMonitorSource : public MonitorSource {
 public:
  TrackerMonitorSource(ConnMgr& peers, CatalogueCache& catalogue) : peers_(peers), catalogue_(catalogue) {}

  void bind(Server& server) { server_.store(&server); }

  MonitorFigures figures() override;
  // A page of records at a time: what a snapshot holds at once stays a page however many
  // peers are connected.
  std::unique_ptr<FilePages> filePages() override;
  std::unique_ptr<PeerPages> peerPages() override;
  // Loads the catalogue copy again before the edit is answered, so the peers' next queries
  // see the edit.
  void catalogueChanged() override;

 private:
  ConnMgr& peers_;
  CatalogueCache& catalogue_;
  std::atomic<Server*> server_{nullptr};
};

}  // namespace tracker
