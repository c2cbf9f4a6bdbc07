// MetricsEndpoint serves the tracker's figures over HTTP: GET /metrics renders every
// collector of its registry in the Prometheus text format, GET /healthz answers 200 "ok"
// while the health check passes and 503 with the check's one-line reason otherwise.
// Further routes (an API, a dashboard) can be added to http() before start().
//
// Owned by the composition root; requests are served on the HTTP server's threads, so the
// collectors and the health check must be safe to call from them.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "metrics/http_server.h"
#include "metrics/metrics_registry.h"

namespace tracker {

class Logger;

struct HealthStatus {
  bool healthy = true;
  // One line: why it is not healthy, or, when healthy, what is degraded (served as 200
  // "degraded: reason": the peers are served, a part of the tracker is not).
  std::string reason;
};

class MetricsEndpoint {
 public:
  using HealthCheck = std::function<HealthStatus()>;

  MetricsEndpoint(Logger& log, HealthCheck health, HttpServer::Options options = HttpServer::Options());

  MetricsRegistry& registry() { return registry_; }
  HttpServer& http() { return http_; }

  // Listens on address ("host:port"); the failure says why it cannot.
  Status start(const std::string& address) { return http_.start(address); }
  void stop() { http_.stop(); }

 private:
  MetricsRegistry registry_;
  HealthCheck health_;
  HttpServer http_;
};

}  // namespace tracker
