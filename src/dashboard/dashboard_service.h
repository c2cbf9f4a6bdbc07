// DashboardService is the live web dashboard on the tracker's HTTP server: the JSON API
// under /api/ (summary, locations, files, timeseries, locality) and the page under /dashboard, all
// behind a monitor account of level 1 or more (HTTP Basic; see DashboardLogin).
//
// It owns the ring of one-second samples and the sampler thread that fills it. The walks
// over the peer table and the content map are made when a request asks for them and the
// answer is reused for snapshotMs, so any number of open pages cost at most one walk of each
// a second, and nothing at all while nobody looks.
//
// Owned by the composition root, which adds its routes to the HTTP server before starting
// it and stops the server before this object goes. Requests are served on the HTTP threads;
// buildMutex_ of each reused answer serialises its builders (no peer handler ever waits on
// it), the source takes the tracker's locks only for its copies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "dashboard/dashboard_login.h"
#include "dashboard/dashboard_source.h"
#include "dashboard/sample_ring.h"
#include "metrics/http_server.h"

namespace tracker {

class DashboardSampler;
class Logger;

class DashboardService {
 public:
  struct Options {
    std::string filesDir;  // the built page: index.html and its assets
    DashboardLogin::Options login;
    size_t maxGroups = 5000;
    size_t topFiles = 100;
    int64_t snapshotMs = 1000;
    int64_t samplePeriodMs = 1000;
    size_t samples = SampleRing::kCapacity;
  };

  // Starts the sampler. Logins are checked through logins (shared with the monitor, so that
  // an address shut out of one is shut out of both), which outlives this object.
  DashboardService(Logger& log, DashboardSource& source, LoginGuard& logins, Options options);
  // The same with a login guard of its own, built from options.login.
  DashboardService(Logger& log, DashboardSource& source, DashboardLogin::Verifier verify, Options options);
  ~DashboardService();
  DashboardService(const DashboardService&) = delete;
  DashboardService& operator=(const DashboardService&) = delete;

  // The routes /api/, /dashboard and /dashboard/; only before the server starts.
  void addRoutes(HttpServer& http);

  // The answers, without the login (the routes add it).
  HttpResponse api(const HttpRequest& request);
  HttpResponse page(const HttpRequest& request) const;

  // Whether the page's files are where the options say (the API works without them).
  bool pageFound() const;
  const std::string& filesDir() const { return options_.filesDir; }

  const SampleRing& samples() const { return ring_; }
  // Failed logins to the page and its API.
  uint64_t loginFailures() const { return login_.failures(); }

 private:
  // An answer that is built by one walk and served again for a short while.
  struct Reused {
    std::mutex buildMutex;
    int64_t builtMs = 0;  // guarded by buildMutex
    bool built = false;   // guarded by buildMutex
    std::string body;     // guarded by buildMutex
  };
  template <typename Build>
  std::string reuse(Reused& answer, Build build);

  std::string summary();
  std::string locations();
  std::string files();
  HttpResponse timeseries(const HttpRequest& request) const;
  HttpResponse locality(const HttpRequest& request) const;

  Logger& log_;
  DashboardSource& source_;
  const Options options_;
  DashboardLogin login_;
  SampleRing ring_;
  Reused locations_;
  Reused files_;
  std::unique_ptr<DashboardSampler> sampler_;  // last: stops before the rest goes
};

}  // namespace tracker
