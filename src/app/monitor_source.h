// The monitor daemon's view of this tracker (MonitorSource) over the peer table and the
// Server. The daemon starts before the Server exists; until bind() hands the Server in,
// the figures and the file snapshot read as empty. Owned by the composition root; called
// from monitor connection threads.
#pragma once

#include <atomic>

#include "monitor/monitor_source.h"

namespace tracker {

class ConnMgr;
class Server;

class TrackerMonitorSource : public MonitorSource {
 public:
  explicit TrackerMonitorSource(ConnMgr& peers) : peers_(peers) {}

  void bind(Server& server) { server_.store(&server); }

  MonitorFigures figures() override;
  std::vector<std::pair<FileId, std::vector<Peer>>> files() override;
  std::vector<std::pair<std::string, Peer>> peers() override;
  // The peer query path reads the catalogue from the database on every query, so there is
  // nothing to refresh yet; an in-memory catalogue is refreshed from here.
  void catalogueChanged() override {}

 private:
  ConnMgr& peers_;
  std::atomic<Server*> server_{nullptr};
};

}  // namespace tracker
