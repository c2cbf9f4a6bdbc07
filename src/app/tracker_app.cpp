#include "app/tracker_app.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "accesslog/squid_logger.h"
#include "db/dbmgr.h"
#include "monitor/monitor_events.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/heartbeat_thread.h"
#include "peerservice/service_context.h"
#include "peerservice/udp_socket.h"
#include "base/config.h"
#include "base/local_address.h"
#include "base/logger.h"
#include "app/own_peer.h"
#include "app/server.h"
#include "base/tracker_list.h"

namespace tracker {

namespace {

// The access log is built before the database object exists; until then it sees no media.
class LateMediaCatalog : public MediaCatalog {
 public:
  void bind(MediaCatalog* target) { target_ = target; }
  std::vector<MediaData> getMedia(const FileId& id) override { return target_ ? target_->getMedia(id) : std::vector<MediaData>(); }
  bool mediaExists(const FileId& id) override { return target_ && target_->mediaExists(id); }

 private:
  MediaCatalog* target_ = nullptr;
};


void reportStandardException(const std::exception& e) {
  std::printf("Standard exception - main() Err: %s\n", e.what());
  std::fflush(stdout);
}

int serve(const TrackerConfig& config, std::vector<uint32_t> trackers) {
  ServiceContext ctx;
  ConnMgr connMgr(ctx, config.numThreads, config.backlog);

  LateMediaCatalog squidCatalog;
  SquidLogger squid("squid_access.log", squidCatalog);
  squid.setInterval(config.squidInterval);
  squid.setMaxLogs(config.squidMaxLogs);
  squid.start();
  ctx.squid = &squid;

  Logger log(config.logFileName, config.debugLevel);
  ctx.log = &log;
  for (const std::string& w : config.warnings) log.warning(w);

  UdpSocket socket;
  if (Status created = socket.create(); !created) {
    std::printf("Invalid Socket %d. Program Aborted\n", created.code());
    std::fflush(stdout);
    return 1;
  }
  if (!socket.bindAny(config.daemonPort)) {
    log.severe("Error binding. Program Aborted\n");
    return 1;
  }
  ctx.socket = &socket;
  std::printf("Sockets setup. Waiting for data...\n");
  std::fflush(stdout);

  const Result<uint32_t> address = localAddress();
  ctx.ownPeer = makeOwnPeer(log, config.daemonPort, address);

  DBMgr db(log, config.databaseDsn);
  // An unreachable database is logged and retried by every later operation; the tracker
  // serves peers meanwhile.
  (void)db.connect();
  ctx.db = &db;
  squidCatalog.bind(&db);

  LoggingMonitorEvents monitor(log);
  ctx.monitor = &monitor;

  log.info("Creating server object");
  Server server(log, ctx.ownPeer, db, monitor, connMgr, config.peerMatchAlgo, std::move(trackers),
                config.contentBackupInterval, config.trackerHeartbeat);
  // Published before the server's threads start: a state file received by the replication
  // thread registers peers through the peer table, which needs all of these.
  ctx.content = &server.contentMap();
  ctx.role = &server;
  ctx.traffic = &server.traffic();
  ctx.stats = &server.statistics();
  server.start();
  server.loadState("database");

  HeartBeatThread heartBeat(connMgr, config.hbgTimeout);
  try {
    connMgr.receiveLoop();
  } catch (const std::exception& e) {
    // Worker threads are still using every object here: end at once rather than tearing
    // them down under the workers.
    reportStandardException(e);
    std::_Exit(255);
  }
}

}  // namespace

int runTracker() {
  const TrackerConfig config = readConfig("settings.ini");
  std::vector<uint32_t> trackers;
  if (config.trackerListUrl) {
    if (!downloadToFile(*config.trackerListUrl, "trackerlist.txt")) {
      std::printf("Error in downloading the Trackerlist from the url: %s\n", config.trackerListUrl->c_str());
      std::fflush(stdout);
      return 1;
    }
    trackers = readTrackerListFile("trackerlist.txt");
  }
  try {
    return serve(config, std::move(trackers));
  } catch (const std::exception& e) {
    reportStandardException(e);
    return -1;
  }
}

}  // namespace tracker
