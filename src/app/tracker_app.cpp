#include "app/tracker_app.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "accesslog/squid_logger.h"
#include "app/dashboard_source.h"
#include "app/file_traffic.h"
#include "app/metrics_collector.h"
#include "app/own_peer.h"
#include "app/program_info.h"
#include "app/reopen_list.h"
#include "app/server.h"
#include "app/stop_signals.h"
#include "base/config.h"
#include "base/local_address.h"
#include "base/logger.h"
#include "base/login_guard.h"
#include "base/processors.h"
#include "base/tracker_list.h"
#include "db/catalogue_cache.h"
#include "db/database_alerts.h"
#include "db/dbmgr.h"
#include "dashboard/dashboard_service.h"
#include "db/geo_index_cache.h"
#include "monitor/monitor_daemon.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/heartbeat_thread.h"
#include "peerservice/locality_figures.h"
#include "peerservice/service_context.h"
#include "peerservice/udp_socket.h"
#include "probe/probe.h"
#include "replication/replication_log.h"
#include "app/monitor_source.h"

#ifndef TRACKER_DASHBOARD_DIR
#define TRACKER_DASHBOARD_DIR "dashboard"
#endif

namespace tracker {

namespace {

// The access log is built before the catalogue exists; until then it sees no media.
class LateMediaCatalog : public MediaCatalog {
 public:
  void bind(MediaCatalog* target) { target_ = target; }
  std::vector<MediaData> getMedia(const FileId& id) override {
    return target_ ? target_->getMedia(id) : std::vector<MediaData>();
  }
  bool mediaExists(const FileId& id) override { return target_ && target_->mediaExists(id); }

 private:
  MediaCatalog* target_ = nullptr;
};

// Console lines that may wait for standard output before further ones are dropped.
constexpr size_t kConsoleQueue = 65536;

void reportStandardException(const std::exception& e) {
  std::printf("Standard exception - main() Err: %s\n", e.what());
  std::fflush(stdout);
}

// OWN_ADDRESS when set, else the host name's address.
Result<uint32_t> ownAddress(const TrackerConfig& config, Logger& log) {
  if (!config.ownAddress.empty()) {
    in_addr a{};
    if (::inet_pton(AF_INET, config.ownAddress.c_str(), &a) == 1) return a.s_addr;
    log.alert("Setting OWN_ADDRESS=" + config.ownAddress + " is not an IPv4 address; using the host name's address");
  }
  return localAddress();
}

ConnMgr::Options peerServiceOptions(const TrackerConfig& config) {
  ConnMgr::Options o;
  o.numThreads = config.numThreads;
  o.backlog = config.backlog;
  o.runningHandlers = config.runningHandlers;
  o.receivers = config.receiveThreads;
  o.handleInReceivers = config.handleInReceivers;
  o.limits.maxPeersPerAddress = static_cast<uint64_t>(config.maxPeersPerAddress);
  o.limits.maxPeers = static_cast<uint64_t>(config.maxPeers);
  o.maxReplyBytesPerAddress = static_cast<uint64_t>(config.maxReplyBytesPerAddress);
  o.maxLocationUpdatesPerAddress = static_cast<uint64_t>(config.maxLocationUpdatesPerAddress);
  return o;
}

// The peer port's sockets: one, or several that share the port when more receivers are
// asked for. Fails as the single socket of old did: "Invalid Socket" or "Error binding".
int openPeerSockets(const TrackerConfig& config, Logger& log, std::vector<std::unique_ptr<UdpSocket>>& sockets) {
  for (int i = 0; i < config.receiveThreads; ++i) {
    auto socket = std::make_unique<UdpSocket>();
    if (Status created = socket->create(); !created) {
      std::printf("Invalid Socket %d. Program Aborted\n", created.code());
      std::fflush(stdout);
      return 1;
    }
    if (config.receiveThreads > 1) (void)socket->shareport();  // a failure shows at bind
    Result<int> granted = socket->setReceiveBuffer(config.receiveBuffer);
    if (i == 0) {
      log.info(granted ? "Receive buffer of the peer socket: " + std::to_string(*granted) + " bytes (asked for " +
                             std::to_string(config.receiveBuffer) + ")"
                       : "Receive buffer of the peer socket left at the system default: " + granted.error());
    }
    if (Status bound = socket->bindAny(config.daemonPort); !bound) {
      log.severe("Error binding the peer port 0.0.0.0:" + std::to_string(config.daemonPort & 0xFFFF) +
                 " (UDP): " + std::strerror(bound.code()) + ". Program Aborted\n");
      return 1;
    }
    sockets.push_back(std::move(socket));
  }
  return 0;
}

int serve(const TrackerConfig& config, std::vector<uint32_t> trackers) {
  ServiceContext ctx;
  ConnMgr connMgr(ctx, peerServiceOptions(config));

  LateMediaCatalog squidCatalog;
  SquidLogger squid("squid_access.log", squidCatalog);
  squid.setInterval(config.squidInterval);
  squid.setMaxLogs(config.squidMaxLogs);
  squid.start();
  ctx.squid = &squid;

  Logger log(config.logFileName, config.debugLevel);
  log.setQuietConsole(config.quietConsole);
  ctx.log = &log;
  for (const std::string& w : config.warnings) log.alert(w);
  for (const std::string& old : Logger::pruneOldFiles(config.logFileName, config.logMaxFiles, log.fileName())) {
    log.info("Removed the old server log " + old + " (LOG_MAX_FILES " + std::to_string(config.logMaxFiles) + ")");
  }
  // What SIGHUP opens again; the parts built below that keep a log file open add theirs.
  ReopenList reopenable;
  reopenable.add(log.fileName(), [&log] { return log.reopen(); });
  reopenable.add("squid_access.log", [&squid] { return squid.reopenFile(); });
  // The replication log is standard error; a file there (tracker 2>>file) is rotated too.
  if (ReplicationLog& replog = ReplicationLog::standard(); !replog.reopenPath().empty()) {
    reopenable.add(replog.reopenPath(), [&replog] { return replog.reopen(); });
  }

  std::vector<std::unique_ptr<UdpSocket>> sockets;
  if (int failed = openPeerSockets(config, log, sockets)) return failed;
  std::printf("Sockets setup. Waiting for data...\n");
  std::fflush(stdout);

  ctx.ownPeer = makeOwnPeer(log, config.daemonPort, ownAddress(config, log));

  // The three connections below report a lost and a regained database once between them.
  DatabaseAlerts databaseAlerts(log);
  const DbTimeouts dbTimeouts{config.databaseConnectTimeout, config.databaseReadTimeout, config.databaseWriteTimeout};
  DBMgr db(log, config.databaseDsn, dbTimeouts, &databaseAlerts);
  // An unreachable database is logged and retried by every later operation; the tracker
  // serves peers meanwhile.
  (void)db.connect();
  // The in-memory copies load over connections of their own, so a long load never holds up
  // the operations on the main one.
  DBMgr catalogueDb(log, config.databaseDsn, dbTimeouts, &databaseAlerts);
  DBMgr geoDb(log, config.databaseDsn, dbTimeouts, &databaseAlerts);
  CatalogueCache catalogue(log, catalogueDb,
                           {config.catalogueRefresh, config.catalogueMaxAge});
  catalogue.start();
  GeoIndexCache geo(log, db, geoDb, config.catalogueRefresh);
  geo.start();
  ctx.catalogue = &catalogue;
  ctx.geo = &geo;
  squidCatalog.bind(&catalogue);
  // What the traffic reports say per file, for the dashboard.
  FileTraffic fileTraffic(catalogue);
  ctx.updates = &fileTraffic;
  // What the answers achieve: distances, shared countries and networks.
  LocalityFigures locality(config.localitySample);
  if (config.localitySample > 0) ctx.locality = &locality;

  // Every password check, the monitor's and the dashboard's: one count of failures per
  // address for both, one bound on the checks under way.
  LoginGuard logins([&db](const std::string& user, const std::string& password) {
    return db.getMonitorPrivilege(user, password);
  }, LoginGuard::Options());
  TrackerMonitorSource monitorSource(connMgr, catalogue);
  MonitorDaemon monitor(log, db, catalogue, monitorSource, logins,
                        MonitorOptions{.address = config.monitorAddress, .port = config.monitorPort,
                                       .queueLimit = static_cast<size_t>(config.monitorQueueLimit),
                                       .maxClients = static_cast<size_t>(config.monitorMaxClients)});
  ctx.monitor = &monitor;

  log.info("Creating server object");
  Server server(log, ctx.ownPeer, catalogue, monitor, connMgr, config.peerMatchAlgo, std::move(trackers),
                config.contentBackupInterval, config.trackerHeartbeat);
  // Published before the server's threads start: a state file received by the replication
  // thread registers peers through the peer table, which needs all of these.
  ctx.content = &server.contentMap();
  ctx.role = &server;
  ctx.traffic = &server.traffic();
  ctx.stats = &server.statistics();
  monitorSource.bind(server);
  server.start();
  server.loadState("database");

  Probe probe(log, ProbeOptions{config.probeRate, ""});
  {
    HeartBeatThread heartBeat(connMgr, config.hbgTimeout);
    // From here on no handler waits on standard output or on the access-log file.
    log.startConsoleWriter(kConsoleQueue);
    squid.startWriter();
    std::vector<UdpSocket*> receiving;
    for (auto& s : sockets) receiving.push_back(s.get());
    connMgr.startReceiving(receiving);
    // However this block is left, an exception included, no datagram is being handled once
    // the objects the handlers use start to go.
    struct StopPeerService {
      ConnMgr& connMgr;
      ~StopPeerService() { connMgr.stop(); }
    } stopPeerService{connMgr};

    // The dashboard shares the metrics endpoint's listener; its routes go in before it starts.
    TrackerDashboardSource dashboardSource(connMgr, server, monitorSource, catalogue, fileTraffic, locality);
    std::unique_ptr<DashboardService> dashboard;
    const MetricsCollector metricsCollector(
        {.connMgr = &connMgr, .server = &server, .log = &log,
         .databases = {{"main", &db}, {"catalogue", &catalogueDb}, {"geo", &geoDb}}, .catalogue = &catalogue,
         .catalogueMaxAgeMs = config.catalogueMaxAge, .geo = &geo, .squid = &squid,
         .fileTraffic = &fileTraffic, .locality = &locality, .peerSockets = {receiving.begin(), receiving.end()},
         .startTimeSeconds = server.startTime(), .degraded = monitor.listenError(), .monitor = &monitor, .probe = &probe,
         .dashboardLoginFailures = [&dashboard] { return dashboard ? dashboard->loginFailures() : uint64_t{0}; }});
    std::unique_ptr<MetricsEndpoint> metrics;
    if (!config.metricsAddress.empty()) {
      DashboardService::Options dashboardOptions;
      dashboardOptions.filesDir = config.dashboardDir.empty() ? TRACKER_DASHBOARD_DIR : config.dashboardDir;
      dashboard = std::make_unique<DashboardService>(log, dashboardSource, logins, dashboardOptions);
      metrics = startMetricsEndpoint(log, config.metricsAddress, metricsCollector,
                                     [&dashboard](HttpServer& http) { dashboard->addRoutes(http); });
      if (metrics) {
        log.info("Dashboard on http://" + config.metricsAddress + "/dashboard/");
        if (!dashboard->pageFound()) {
          log.alert("Dashboard page not found in " + dashboard->filesDir() +
                      " (DASHBOARD_DIR): /dashboard answers 503 until it is built there; the API works without it");
        }
      } else {
        dashboard.reset();
      }
    }

    StopSignals signals;
    const int sig = signals.wait([&log, &reopenable] {
      const std::vector<std::string> failed = reopenable.reopenAll();
      std::string text = "SIGHUP: logs opened again";
      for (const std::string& name : failed) text += "; " + name + " could not be opened";
      if (failed.empty()) log.info(text);
      else log.alert(text);
    });
    log.info("Stopping on signal " + std::to_string(sig) + ": finishing the messages in hand and saving the state");
    metrics.reset();  // it reads the parts that stop next
    dashboard.reset();
    // No datagram is taken any more; returns once the handlers and receivers finished the one
    // in hand and ended, before the state is saved and what they use goes.
    connMgr.stop();
  }
  // The last word on the state: saved once more (atomically, as every save), unless another
  // tracker is the primary, whose file this one keeps.
  const bool primary = server.isPrimary();
  server.stop();
  if (primary) server.saveState();
  squid.flush();
  log.info("Stopped.");
  log.flushConsole();
  return 0;
}

}  // namespace

const char* const kTrackerUsage =
    "usage: tracker [--help | --version]\n"
    "The CDN tracker. It takes no other arguments: it reads settings.ini in its working\n"
    "directory and writes its logs (server.log, squid_access.log) and its state file\n"
    "(database) there. SIGTERM or SIGINT stop it (saving the state); SIGHUP opens the logs\n"
    "again (for logrotate).\n";

int runTracker(int argc, char** argv) {
  if (auto answered = answerHelpOrVersion(argc, argv, "tracker", kTrackerUsage)) return *answered;
  if (argc > 1) {
    std::fprintf(stderr, "tracker: unexpected argument \"%s\"\n%s", argv[1], kTrackerUsage);
    return 2;
  }
  // Before any thread exists, so that every thread inherits the mask and the allocator's
  // bound applies to every thread's heap.
  StopSignals::block();
  boundAllocatorArenas();
  const TrackerConfig config = readConfig("settings.ini");
  if (!config.errors.empty()) {
    for (const std::string& e : config.errors) std::printf("Not starting: %s\n", e.c_str());
    std::fflush(stdout);
    return 1;
  }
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
    // Worker threads may still be using the objects: end at once rather than tearing them
    // down under the workers.
    reportStandardException(e);
    std::_Exit(255);
  }
}

}  // namespace tracker
