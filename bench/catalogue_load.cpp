// Load time and memory of the in-memory catalogue copy for a large catalogue, and the time of
// the lookups a query makes on it.
//
// Starts a private MariaDB instance (scripts/db.sh in a temporary directory, or --db-dir),
// fills ROWS media rows (default 1,000,000), each in group 1 with one open policy, then loads
// the copy through DBMgr::loadCatalogue the way the tracker does, twice (the second is what a
// reload costs while the first copy still serves), and prints the time, the bytes the copy
// says it holds and the growth of this process's resident memory. Then it times 1,000,000
// access checks plus media lookups of random catalogued files, one by one.
//
// Usage: build/bench_catalogue_load [--rows N] [--db-dir DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/logger.h"
#include "db/catalogue.h"
#include "db/dbmgr.h"
#include "load/bench_env.h"
#include "load/peer_population.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long selfRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int run(long rows, const std::string& dbDir) {
  benchload::DatabaseServer server(dbDir);
  testutil::TestDatabase db(server.dsn());
  auto t0 = Clock::now();
  benchload::fillCatalogue(db, rows, 1);
  std::printf("filled %ld media rows in %.0f s\n", rows, secondsSince(t0));

  tracker::Logger log("/tmp/bench_catalogue_load.log", tracker::kWarning);
  tracker::DBMgr mgr(log, db.dsn());
  if (!mgr.connect()) throw std::runtime_error("DBMgr could not connect");

  std::vector<tracker::Catalogue> copies;
  copies.reserve(2);
  for (int i = 0; i < 2; ++i) {
    const long before = selfRssKb();
    t0 = Clock::now();
    tracker::CatalogueBuilder builder;
    if (!mgr.loadCatalogue(builder)) throw std::runtime_error("loading the catalogue failed");
    copies.push_back(std::move(builder).build());
    const double seconds = secondsSince(t0);
    const tracker::Catalogue& c = copies.back();
    std::printf("load %d: %zu media, %zu group links, %zu policies in %.2f s; the copy holds %.1f MB "
                "(%.0f bytes a media row), resident memory grew %.1f MB\n",
                i + 1, c.mediaRows(), c.groupRows(), c.policyRows(), seconds, c.memoryBytes() / 1048576.0,
                static_cast<double>(c.memoryBytes()) / static_cast<double>(std::max<size_t>(1, c.mediaRows())),
                (selfRssKb() - before) / 1024.0);
  }

  const tracker::Catalogue& c = copies.back();
  std::mt19937 rng(7);
  std::uniform_int_distribution<long> pick(0, rows - 1);
  const tracker::GeoData nowhere;
  std::vector<double> nanos;
  constexpr long kLookups = 1000000;
  nanos.reserve(kLookups);
  long granted = 0;
  for (long i = 0; i < kLookups; ++i) {
    const tracker::FileId file = benchload::catalogueFile(pick(rng));
    const auto t = Clock::now();
    const bool ok = c.isAccessAllowed(file, 0x7f000001u, nowhere, 0) && c.onlyMedia(file).has_value();
    nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
    granted += ok;
  }
  std::sort(nanos.begin(), nanos.end());
  std::printf("%ld access checks + media lookups: median %.3f us, p99 %.3f us (%ld granted)\n", kLookups,
              nanos[nanos.size() / 2] / 1000.0, nanos[nanos.size() * 99 / 100] / 1000.0, granted);
  return granted == kLookups ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  long rows = 1000000;
  std::string dbDir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::atol(argv[++i]);
    else if (a == "--db-dir" && i + 1 < argc) dbDir = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--rows N] [--db-dir DIR]\n", argv[0]);
      return 2;
    }
  }
  if (rows < 1 || rows > 10000000) {
    std::fprintf(stderr, "--rows must be 1..10000000\n");
    return 2;
  }
  try {
    return run(rows, dbDir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_catalogue_load: %s\n", e.what());
    return 1;
  }
}
