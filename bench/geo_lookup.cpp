// Times the location lookup a new peer costs, on a location table of realistic size: through
// the database (DBMgr::lookupGeo, the path until the in-memory index is loaded) and through the
// in-memory GeoIndex that joins use afterwards.
//
// Builds a private database (rivu_bench_<pid>, dropped at the end) holding ~3 million
// address ranges (plus a few hundred wide ranges that overlap them) and 50000 locations,
// then looks up random addresses through DBMgr and prints the median, 99th percentile and
// maximum time per lookup. A sample of lookups is checked against the plain range filter.
// Then it loads the index (time, segments, memory), checks a sample of its answers against
// the database's, and times LOOKUPS x 50 index lookups one by one (each time includes reading
// the clock, some 20 ns).
//
// Run against any instance whose user may create databases named rivu*, for example:
//   TRACKER_DB_BUFFER_POOL=1G scripts/db.sh start /tmp/benchdb
//   build/bench_geo_lookup @/tmp/benchdb/dsn            [RANGES] [LOOKUPS]
//   scripts/db.sh stop /tmp/benchdb
// Loading takes a minute or two; the lookups are bounded to LOOKUPS or 60 seconds. With the
// default 256M buffer pool the table does not fit in memory and the printed disk reads show it.
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench_db.h"
#include "db/connection_argument.h"
#include "db/dbmgr.h"
#include "db/geo_index.h"
#include "db/sql_script.h"
#include "base/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

using benchdb::open;
using benchdb::withDatabase;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s DSN|@DSNFILE [RANGES=3000000] [LOOKUPS=20000]\n", argv[0]);
    return 2;
  }
  const long ranges = argc > 2 ? std::atol(argv[2]) : 3000000;
  const long lookups = argc > 3 ? std::atol(argv[3]) : 20000;
  if (ranges < 1 || ranges > 4000000 || lookups < 1 || lookups > 1000000) {
    std::fprintf(stderr, "RANGES must be 1..4000000 and LOOKUPS 1..1000000\n");
    return 2;
  }
  constexpr long kWidth = 1024;  // ranges * kWidth stays below 2^32
  constexpr long kLocations = 50000;
  constexpr long kWide = 300;    // wide ranges overlapping the others

  const std::string serverDsn = tracker::connectionStringFromArgument(argv[1]);
  const std::string name = "rivu_bench_" + std::to_string(getpid());
  const std::string dsn = withDatabase(serverDsn, name);
  const auto schema =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "sql" / "schema.sql";

  int status = 0;
  auto admin = open(serverDsn);
  *admin << "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4";
  try {
    auto sql = open(dsn);
    for (const auto& stmt : tracker::SqlScript::splitFile(schema.string())) *sql << stmt;

    auto t0 = Clock::now();
    *sql << "INSERT INTO `geo_city_lite_loc` (`locid`, `country`, `region`, `city`, `latitude`, "
            "`longitude`) SELECT `seq`, 'XX', CONCAT('R', `seq` % 100), CONCAT('City', `seq`), "
            "CAST(`seq` % 180 AS SIGNED) - 90, CAST(`seq` % 360 AS SIGNED) - 180 "
            "FROM `seq_1_to_" +
                std::to_string(kLocations) + "`";
    constexpr long kChunk = 500000;
    for (long from = 0; from < ranges; from += kChunk) {
      const long to = std::min(ranges, from + kChunk) - 1;
      // Every seventh range ends early, leaving gaps between ranges.
      *sql << "INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) "
              "SELECT `seq` * " + std::to_string(kWidth) + ", `seq` * " +
                  std::to_string(kWidth) + " + " + std::to_string(kWidth - 1) +
                  " - IF(`seq` % 7 = 0, 100, 0), 1 + `seq` % " + std::to_string(kLocations) +
                  " FROM `seq_" + std::to_string(from) + "_to_" + std::to_string(to) + "`";
      std::printf("loaded %ld ranges (%.0f s)\n", to + 1, secondsSince(t0));
      std::fflush(stdout);
    }
    *sql << "INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) "
            "SELECT `seq` * 10000000, `seq` * 10000000 + 65535, 1 FROM `seq_1_to_" +
                std::to_string(kWide) + "`";
    *sql << "ANALYZE TABLE `geo_city_lite_blocks`, `geo_city_lite_loc`";
    std::printf("load done in %.0f s\n", secondsSince(t0));

    tracker::Logger logger("/tmp/bench_geo_lookup.log", tracker::kWarning);
    tracker::DBMgr db(logger, dsn);
    if (!db.connect()) throw std::runtime_error("DBMgr could not connect");

    std::mt19937 rng(12345);
    const uint32_t top = static_cast<uint32_t>(std::min<long long>(
        4294967295LL, static_cast<long long>(ranges) * kWidth + kWidth));
    std::uniform_int_distribution<uint32_t> pick(0, top);

    // Correctness on a sample: the same number of rows as the plain range filter.
    int mismatches = 0;
    for (int i = 0; i < 10; ++i) {
      const uint32_t n = pick(rng);
      long long expected = 0;
      *sql << "SELECT COUNT(*) FROM `geo_city_lite_blocks` b JOIN `geo_city_lite_loc` l "
              "ON b.`locid` = l.`locid` WHERE b.`startipnum` <= :a AND :b <= b.`endipnum`",
          soci::use(static_cast<long long>(n)), soci::use(static_cast<long long>(n)),
          soci::into(expected);
      const auto got = db.lookupGeo(tracker::Endpoint(htonl(n), 0)).size();
      if (static_cast<long long>(got) != expected) {
        ++mismatches;
        std::printf("mismatch at %u: %zu rows, filter gives %lld\n", n, got, expected);
      }
    }

    auto diskReads = [&] {
      std::string name;
      long long value = 0;
      *sql << "SHOW GLOBAL STATUS LIKE 'Innodb_buffer_pool_reads'", soci::into(name),
          soci::into(value);
      return value;
    };
    const long long readsBefore = diskReads();
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(lookups));
    size_t found[3] = {0, 0, 0};  // no row, one row, several rows
    const auto start = Clock::now();
    for (long i = 0; i < lookups && secondsSince(start) < 60; ++i) {
      const tracker::Endpoint e(htonl(pick(rng)), 0);
      const auto t = Clock::now();
      const auto rows = db.lookupGeo(e);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      ++found[std::min<size_t>(rows.size(), 2)];
    }
    const long long reads = diskReads() - readsBefore;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
      return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))];
    };
    std::printf("%zu lookups over %ld ranges: median %.1f us, p99 %.1f us, max %.1f us\n",
                micros.size(), ranges + kWide, at(0.5), at(0.99), micros.back());
    std::printf("results: %zu without a row, %zu with one, %zu with several; %d mismatches\n",
                found[0], found[1], found[2], mismatches);
    std::printf("pages read from disk during the lookups: %lld\n", reads);

    auto t1 = Clock::now();
    tracker::GeoIndexBuilder builder;
    if (!db.loadGeoIndex(builder)) throw std::runtime_error("loading the location index failed");
    const tracker::GeoIndex index = std::move(builder).build();
    std::printf("in-memory index: %zu ranges, %zu locations, %zu segments, %.1f MB, loaded and built in %.1f s\n",
                index.ranges(), index.locations(), index.segments(), index.memoryBytes() / 1048576.0,
                secondsSince(t1));
    for (int i = 0; i < 2000; ++i) {
      const uint32_t n = pick(rng);
      const auto rows = db.lookupGeo(tracker::Endpoint(htonl(n), 0));
      const tracker::GeoLookup got = index.lookup(n);
      const bool same = rows.size() == 1 ? got.kind == tracker::GeoLookup::kOne && got.location->city == rows[0].city
                                         : got.kind == (rows.empty() ? tracker::GeoLookup::kNone
                                                                     : tracker::GeoLookup::kSeveral);
      if (!same) {
        ++mismatches;
        std::printf("index mismatch at %u: the database gives %zu rows\n", n, rows.size());
      }
    }
    std::vector<double> nanos;
    const long indexLookups = lookups * 50;
    nanos.reserve(static_cast<size_t>(indexLookups));
    size_t one = 0;
    for (long i = 0; i < indexLookups; ++i) {
      const uint32_t n = pick(rng);
      const auto t = Clock::now();
      const tracker::GeoLookup got = index.lookup(n);
      nanos.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count());
      one += got.kind == tracker::GeoLookup::kOne;
    }
    std::sort(nanos.begin(), nanos.end());
    const auto atNs = [&](double q) {
      return nanos[std::min(nanos.size() - 1, static_cast<size_t>(q * nanos.size()))] / 1000.0;
    };
    std::printf("%zu index lookups: median %.3f us, p99 %.3f us, max %.1f us (%zu with one location)\n",
                nanos.size(), atNs(0.5), atNs(0.99), nanos.back() / 1000.0, one);
    std::printf("%d mismatches in all\n", mismatches);
    status = mismatches == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_geo_lookup: %s\n", e.what());
    status = 1;
  }
  *admin << "DROP DATABASE IF EXISTS `" + name + "`";
  return status;
}
