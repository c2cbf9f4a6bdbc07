/*
 * Wires two routes into the HTTP server at construction: one returns the registry's scrape, the
 * other turns the health check's result into a status code and a line of text. Both handlers
 * capture this object and run later, on each request.
 */
#include "metrics/metrics_endpoint.h"

#include "metrics/metric_set.h"

namespace tracker {

MetricsEndpoint::MetricsEndpoint(Logger& log, HealthCheck health, HttpServer::Options options)
    : health_(std::move(health)), http_(log, options) {
  HttpRoute metrics;
  metrics.path = "/metrics";
  metrics.handler = [this](const HttpRequest&) {
    HttpResponse r;
    r.contentType = kTextContentType;
    r.body = registry_.scrape();
    return r;
  };
  http_.addRoute(std::move(metrics));

  HttpRoute healthz;
  healthz.path = "/healthz";
  healthz.handler = [this](const HttpRequest&) {
    // Without a health check the default status stands, so the answer is 200 "ok".
    HealthStatus h = health_ ? health_() : HealthStatus();
    for (char& c : h.reason) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    if (!h.healthy && h.reason.empty()) h.reason = "unhealthy";
    HttpResponse r = !h.healthy           ? HttpResponse::text(503, h.reason)
                     : h.reason.empty() ? HttpResponse::text(200, "ok")
                                        : HttpResponse::text(200, "degraded: " + h.reason);
    // A probe must see the state of now, not a cached answer.
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  };
  http_.addRoute(std::move(healthz));
}

}  // namespace tracker
