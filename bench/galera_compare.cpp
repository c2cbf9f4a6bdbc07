// The tracker on one MariaDB server against the same tracker on a three-node Galera cluster,
// in one run: join and query rates (the peer path reads the in-memory copies, so they should
// be equal), the cost of a location-procedure call through DBMgr on each, and the time of a
// catalogue load (the refresh's work) with ROWS media rows (default 1,000,000) on each.
//
// All on loopback: a private server (scripts/db.sh) and a private cluster (scripts/galera.sh),
// both in temporary directories; the tracker binary, once per database, with every cluster
// node in its DATABASE_DSN; the bare responder of bench/load for the machine's ceiling. The
// load sockets are spread over 127.1-4.x.y (32 addresses) and the per-address reply budget is
// lifted (MAX_REPLY_BYTES_PER_ADDRESS) so that the load client meets no per-address bound.
//
// Usage: build/bench_galera_compare [--rows N] [--queries N] [--peers N] [--calls N] [--tracker PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "db/catalogue.h"
#include "db/dbmgr.h"
#include "load/bench_env.h"
#include "load/load_client.h"
#include "load/peer_population.h"
#include "support/galera_cluster.h"

namespace {

using namespace benchload;
using BenchClock = std::chrono::steady_clock;

double secondsSince(BenchClock::time_point t) { return std::chrono::duration<double>(BenchClock::now() - t).count(); }

struct Options {
  long rows = 1000000;
  long queries = 200000;
  long peers = 20000;
  long files = 2000;
  int calls = 300;
  std::string trackerPath = testutil::binaryPath("tracker");
};

struct Figures {
  double joinRate = 0;
  double queryRate = 0;
  double callMedianMs = 0;
  double callMeanMs = 0;
  double loadSeconds = 0;
};

RunLimits limits(const InterruptWatch& interrupt, long maxRequests) {
  RunLimits l;
  l.window = 4;
  l.timeoutMs = 2000;
  l.timeLimitS = 60;
  l.interrupted = &interrupt.flag();
  l.maxRequests = maxRequests;
  return l;
}

bool waitUntilServing(TrackerProcess& t, LoadClient& client, const PeerPopulation& peers) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (!t.running()) return false;
    RunLimits once;
    once.timeoutMs = 1000;
    once.timeLimitS = 2;
    if (client.run(t.endpoint(), heartbeatSource(peers), once).replies == 1) return true;
  }
  return false;
}

std::optional<Figures> measure(const char* name, const std::string& serverDsn, const Options& o, LoadClient& client,
                               const PeerPopulation& peers, const InterruptWatch& interrupt) {
  Figures f;
  std::printf("== %s ==\n", name);
  {
    testutil::TestDatabase db(serverDsn);
    fillCatalogue(db, o.files, 7);
    TrackerProcess t(o.trackerPath, db.dsn(), "PEER_MATCH_ALGO=GEOLOCATION\nMAX_REPLY_BYTES_PER_ADDRESS=1000000000\n");
    if (!waitUntilServing(t, client, peers)) {
      std::printf("the tracker did not serve: %s\n", t.stderrTail().c_str());
      return std::nullopt;
    }
    RunLimits l = limits(interrupt, peers.count());
    l.targetAlive = [&t] { return t.running(); };
    const RunResult join = client.run(t.endpoint(), joinSource(peers, o.files, 3, 7), l);
    printRun("join ", join);
    l.maxRequests = o.queries;
    const RunResult query = client.run(t.endpoint(), querySource(peers, o.files, 8), l);
    printRun("query", query);
    f.joinRate = join.repliesPerSecond();
    f.queryRate = query.repliesPerSecond();

    // The location procedure through the database layer, one call after another, each for
    // an address of its own (as peers filing their locations do).
    tracker::Logger log("/tmp/bench_galera_compare.log", tracker::kWarning);
    tracker::DBMgr mgr(log, db.dsn());
    if (!mgr.connect()) return std::nullopt;
    std::vector<double> ms;
    for (int i = 0; i < o.calls && !interrupt.interrupted(); ++i) {
      const tracker::Endpoint where(htonl(0x0a000000u + static_cast<uint32_t>(i) * 7u), 1);
      const auto t0 = BenchClock::now();
      if (!mgr.updateIpGeoLocation(where, "City", "Region", "CC", 1.0f, 2.0f)) return std::nullopt;
      ms.push_back(secondsSince(t0) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    f.callMedianMs = ms[ms.size() / 2];
    f.callMeanMs = sum / static_cast<double>(ms.size());
    std::printf("UpdateIpGeoLocation: %zu calls, median %.2f ms, mean %.2f ms, p99 %.2f ms\n", ms.size(),
                f.callMedianMs, f.callMeanMs, ms[ms.size() * 99 / 100]);
  }
  {
    testutil::TestDatabase db(serverDsn);
    const auto t0 = BenchClock::now();
    fillCatalogue(db, o.rows, 1);
    std::printf("filled %ld media rows in %.0f s\n", o.rows, secondsSince(t0));
    tracker::Logger log("/tmp/bench_galera_compare.log", tracker::kWarning);
    tracker::DBMgr mgr(log, db.dsn());
    tracker::CatalogueBuilder builder;
    const auto t1 = BenchClock::now();
    if (!mgr.loadCatalogue(builder)) return std::nullopt;
    f.loadSeconds = secondsSince(t1);
    const tracker::Catalogue c = std::move(builder).build();
    std::printf("catalogue load: %zu media rows in %.2f s (node %s)\n", c.mediaRows(), f.loadSeconds,
                mgr.node().c_str());
  }
  return f;
}

int run(const Options& o) {
  InterruptWatch interrupt;
  auto sockets = openLoadSockets(32);
  LoadClient client(sockets, 8);
  PeerPopulation peers(sockets, o.peers, "g");
  RunResult ceiling;
  {
    UdpResponder responder;
    ceiling = client.run(responder.endpoint(), querySource(peers, o.files, 8), limits(interrupt, o.queries));
    printRun("bare responder", ceiling);
  }
  std::optional<Figures> single, cluster;
  {
    DatabaseServer server("");
    single = measure("one server", server.dsn(), o, client, peers, interrupt);
  }
  {
    testutil::GaleraCluster galera(3);
    if (!galera.started()) {
      std::printf("the cluster did not start\n");
      return 1;
    }
    cluster = measure("three-node Galera cluster", galera.dsn(), o, client, peers, interrupt);
  }
  if (!single || !cluster) return 1;
  const double bare = ceiling.repliesPerSecond();
  std::printf("== summary (a shared machine: compare the ratios) ==\n");
  std::printf("bare responder: %.0f replies/s\n", bare);
  std::printf("joins/s:   one server %.0f (%.2f of bare), cluster %.0f (%.2f of bare), cluster/server %.2f\n",
              single->joinRate, single->joinRate / bare, cluster->joinRate, cluster->joinRate / bare,
              cluster->joinRate / single->joinRate);
  std::printf("queries/s: one server %.0f (%.2f of bare), cluster %.0f (%.2f of bare), cluster/server %.2f\n",
              single->queryRate, single->queryRate / bare, cluster->queryRate, cluster->queryRate / bare,
              cluster->queryRate / single->queryRate);
  std::printf("procedure call: one server median %.2f ms, cluster median %.2f ms (%.2f x)\n", single->callMedianMs,
              cluster->callMedianMs, cluster->callMedianMs / single->callMedianMs);
  std::printf("catalogue load of %ld media rows: one server %.2f s, cluster %.2f s (%.2f x)\n", o.rows,
              single->loadSeconds, cluster->loadSeconds, cluster->loadSeconds / single->loadSeconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--rows" && hasValue) o.rows = std::atol(argv[++i]);
    else if (a == "--queries" && hasValue) o.queries = std::atol(argv[++i]);
    else if (a == "--peers" && hasValue) o.peers = std::atol(argv[++i]);
    else if (a == "--calls" && hasValue) o.calls = std::atoi(argv[++i]);
    else if (a == "--tracker" && hasValue) o.trackerPath = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--rows N] [--queries N] [--peers N] [--calls N] [--tracker PATH]\n", argv[0]);
      return 2;
    }
  }
  if (o.rows < 1 || o.rows > 10000000 || o.queries < 1 || o.queries > 100000000 || o.peers < 1 ||
      o.peers > 1000000 || o.calls < 1 || o.calls > 100000) {
    std::fprintf(stderr, "a value is out of range (rows 1..10000000, queries 1..100000000, peers 1..1000000, calls 1..100000)\n");
    return 2;
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_galera_compare: %s\n", e.what());
    return 1;
  }
}
