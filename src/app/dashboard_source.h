// The dashboard's view of this tracker (DashboardSource) over the peer service, the Server,
// the catalogue copy, the per-file traffic and the locality figures. Every figure is a counter or a size read
// without a lock, except places() and eachFile(), which walk the peer table's and the content
// map's shards one at a time, holding each only while its entries are counted. Owned by the
// composition root; called from the dashboard's sampler and HTTP threads.
#pragma once

#include "dashboard/dashboard_source.h"

namespace tracker {

class CatalogueCache;
class ConnMgr;
class FileTraffic;
class LocalityFigures;
class MonitorSource;
class Server;

class TrackerDashboardSource : public DashboardSource {
 public:
  TrackerDashboardSource(ConnMgr& peers, Server& server, MonitorSource& monitor, CatalogueCache& catalogue,
                         const FileTraffic& traffic, const LocalityFigures& locality)
      : peers_(peers),
        server_(server),
        monitor_(monitor),
        catalogue_(catalogue),
        traffic_(traffic),
        locality_(locality) {}

  DashboardCounters counters() override;
  DashboardFigures figures() override;
  std::vector<PlaceCount> places() override;
  void eachFile(const std::function<void(const FileCount&)>& fn) override;
  FileDetails details(const FileId& id) override;
  std::string strategy() override;

 private:
  ConnMgr& peers_;
  Server& server_;
  MonitorSource& monitor_;
  CatalogueCache& catalogue_;
  const FileTraffic& traffic_;
  const LocalityFigures& locality_;
};

// The file name a media URL gives: the part after its last '/', the whole URL without one.
std::string fileNameOfUrl(const std::string& url);

}  // namespace tracker
