// MetricsCollector reads the tracker's figures from its parts for a metrics scrape, and
// answers the health check. It owns nothing: the composition root hands it the parts and
// stops the metrics endpoint before any of them goes. Called on the HTTP threads; every
// figure is an atomic counter or a lock held only for a counter update, except the number of
// (peer, file) entries, which walks the content map's shards one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metric_set.h"
#include "app/program_info.h"
#include "metrics/metrics_endpoint.h"

namespace tracker {

class CatalogueCache;
class ConnMgr;
class DBMgr;
class FileTraffic;
class GeoIndexCache;
class LocalityFigures;
class Logger;
class MonitorDaemon;
class Probe;
class Server;
class SquidLogger;
class UdpSocket;

struct MetricsSources {
  ConnMgr* connMgr = nullptr;
  Server* server = nullptr;
  Logger* log = nullptr;
  // Each database connection with the name its metrics carry ("main", "catalogue", ...).
  std::vector<std::pair<std::string, const DBMgr*>> databases;
  const CatalogueCache* catalogue = nullptr;
  int64_t catalogueMaxAgeMs = 0;  // for the health reason
  GeoIndexCache* geo = nullptr;
  const SquidLogger* squid = nullptr;
  const FileTraffic* fileTraffic = nullptr;  // bytes from peers and from the origin
  const LocalityFigures* locality = nullptr;  // what the answers achieve
  std::vector<const UdpSocket*> peerSockets;
  int64_t startTimeSeconds = 0;  // seconds since 1970
  // A part that failed at start while the peers are served (the monitor port not bound):
  // /healthz answers degraded with it.
  std::string degraded;
  const MonitorDaemon* monitor = nullptr;
  const Probe* probe = nullptr;
  // Failed dashboard logins (the dashboard is made after the collector, and may be absent).
  std::function<uint64_t()> dashboardLoginFailures;
};

class MetricsCollector {
 public:
  explicit MetricsCollector(MetricsSources sources) : s_(std::move(sources)) {}

  void collect(MetricSet& set) const;
  // Healthy while every peer socket is open and the catalogue copy may be served.
  HealthStatus health() const;

 private:
  void collectPeerService(MetricSet& set) const;
  void collectDatabase(MetricSet& set) const;
  void collectReplication(MetricSet& set) const;
  void collectFiles(MetricSet& set) const;
  void collectSecurity(MetricSet& set) const;
  void collectLocality(MetricSet& set) const;

  const MetricsSources s_;
};

// The build's version, as the package carries it.
// trackerVersion() is declared in app/program_info.h.

// Starts the metrics endpoint on address with the collector's figures and health check, after
// addRoutes (when given) has added further routes; on failure logs one WARNING and returns
// null (the tracker goes on without it).
std::unique_ptr<MetricsEndpoint> startMetricsEndpoint(Logger& log, const std::string& address,
                                                      const MetricsCollector& collector,
                                                      const std::function<void(HttpServer&)>& addRoutes = {});

}  // namespace tracker
