// The in-memory copies of the catalogue and of the location table against the database
// queries they replace: the same data, the same answers, edge cases included.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include "db/catalogue.h"
#include "db/catalogue_cache.h"
#include "db/dbmgr.h"
#include "db/geo_index.h"
#include "db/geo_index_cache.h"
#include "support/process.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace tracker {
namespace {

FileId fileNumber(int n) {
  uint8_t bytes[FileId::kSize] = {0x5E};
  bytes[14] = static_cast<uint8_t>(n >> 8);
  bytes[15] = static_cast<uint8_t>(n);
  return FileId(bytes);
}

Peer peerFrom(const char* dotted, const std::string& country, const std::string& region, const std::string& city) {
  Peer p(inet_addr(dotted), 4000);
  p.location.country = country;
  p.location.region = region;
  p.location.city = city;
  return p;
}

std::multiset<std::string> rowsOf(const std::vector<MediaData>& rows) {
  std::multiset<std::string> out;
  for (const MediaData& m : rows) out.insert(m.url + "|" + std::to_string(m.file_length) + "|" + m.enc_type + "|" + m.id);
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mgr.connect()); }

  void media(int n, const std::string& url, const std::string& idText = "") {
    db.exec("INSERT INTO `media` (`url`,`file_length`,`enc_type`,`id`) VALUES ('" + url + "'," +
            std::to_string(100 + n) + ",'mp4','" + (idText.empty() ? fileNumber(n).toString() : idText) + "')");
  }
  void link(int group, int n) {
    db.exec("INSERT INTO `groups` (`groupid`,`fileid`) VALUES (" + std::to_string(group) + ",'" +
            fileNumber(n).toString() + "')");
  }
  void policy(int group, const std::string& subnet, const std::string& geo, const std::string& start = "*",
              const std::string& stop = "*") {
    db.exec("INSERT INTO `policy` (`groupid`,`groupname`,`subnet_address`,`geolocation`,`start_time`,`stop_time`) "
            "VALUES (" + std::to_string(group) + ",'g','" + subnet + "','" + geo + "','" + start + "','" + stop + "')");
  }

  // One location for all of 10.0.0.0/8.
  void oaklandOwnsTenSlashEight() {
    db.exec("INSERT INTO `geo_city_lite_loc` (`locid`,`country`,`region`,`city`,`latitude`,`longitude`) "
            "VALUES (1,'US','CA','Oakland',37.8,-122.3)");
    db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`,`endipnum`,`locid`) VALUES (167772160, 184549375, 1)");
  }

  testutil::TempDir dir;
  testutil::TestDatabase db;
  Logger logger{dir.file("server.log"), 0};
  DBMgr mgr{logger, db.dsn()};
};

TEST_F(SnapshotTest, CatalogueAnswersAsTheDatabaseQueries) {
  // Files 1-12: one media row each, except 2 (two rows), 3 (none), 4 (id in lower case),
  // 5 (a trailing blank); links: 6 none, 7 two groups, 8 group 0, the rest one; policies:
  // group 2 none, group 3 two, group 4 a subnet, group 5 a location rule, group 6 past its stop.
  for (int n : {1, 2, 2, 6, 7, 8, 9, 10, 11, 12}) media(n, "http://media.example/f" + std::to_string(n));
  std::string lower = fileNumber(4).toString();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  media(4, "http://media.example/lower", lower);
  media(5, "http://media.example/blank", fileNumber(5).toString() + " ");
  media(99, "http://media.example/not-a-file-id", "xyz");
  for (auto [group, n] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 7}, {2, 7},
                                                           {0, 8}, {2, 9}, {3, 10}, {4, 11}, {5, 12}}) {
    link(group, n);
  }
  policy(1, "*", "+*|*|*;");
  policy(3, "*", "+*|*|*;");
  policy(3, "*", "+*|*|*;");
  policy(4, "+10.0.0.0/8", "+*|*|*;");
  policy(5, "*", "~*|*|de;+*|*|*;");
  link(6, 1);  // a second link for file 1 would refuse it: keep file 1 in one group
  db.exec("DELETE FROM `groups` WHERE `groupid` = 6");

  CatalogueBuilder builder;
  ASSERT_TRUE(mgr.loadCatalogue(builder));
  const Catalogue catalogue = std::move(builder).build();

  const std::vector<Peer> peers = {peerFrom("10.1.2.3", "US", "CA", "Oakland"), peerFrom("11.0.0.1", "DE", "BE", "Berlin"),
                                   peerFrom("192.168.0.9", "", "", "")};
  const int64_t now = 1700000000;
  for (int n = 0; n <= 13; ++n) {
    const FileId f = fileNumber(n);
    SCOPED_TRACE("file " + std::to_string(n));
    EXPECT_EQ(rowsOf(catalogue.getMedia(f)), rowsOf(mgr.getMedia(f)));
    EXPECT_EQ(catalogue.mediaExists(f), mgr.mediaExists(f));
    for (const Peer& p : peers) EXPECT_EQ(catalogue.isAccessAllowed(f, p, now), mgr.isAccessAllowed(f, p)) << p.toString();
  }
  EXPECT_EQ(catalogue.mediaRows(), 12u);  // the row whose id is no file id is left out
  EXPECT_TRUE(catalogue.isAccessAllowed(fileNumber(1), peers[0], now));
  EXPECT_FALSE(catalogue.isAccessAllowed(fileNumber(12), peers[1], now));
}

// Sequential ids share all their leading bytes and digests share none: the lookup must find
// every row of either kind, duplicates together, and nothing for ids next to them.
TEST(CatalogueLookup, SequentialAndDigestIdsAreFoundAlike) {
  std::mt19937_64 random(7);
  std::vector<FileId> sequential, digests;
  for (int n = 0; n < 20000; n += 2) sequential.push_back(fileNumber(n));
  for (int n = 0; n < 10000; ++n) {
    uint8_t bytes[FileId::kSize];
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    digests.push_back(FileId(bytes));
  }
  CatalogueBuilder builder;
  for (const auto* ids : {&sequential, &digests}) {
    for (const FileId& f : *ids) {
      builder.addMedia(MediaData{"http://media.example/" + f.toString(), 1, "mp4", f.toString()});
      builder.addGroupLink(1, f.toString());
    }
  }
  builder.addMedia(MediaData{"http://media.example/again", 2, "mp4", sequential[7].toString()});
  builder.addPolicy(PolicyData{1, "g", "*", "+*|*|*;", "*", "*"});
  const Catalogue catalogue = std::move(builder).build();
  const Peer peer = peerFrom("10.1.2.3", "US", "CA", "Oakland");
  for (const auto* ids : {&sequential, &digests}) {
    for (const FileId& f : *ids) {
      const size_t rows = f == sequential[7] ? 2 : 1;
      ASSERT_EQ(catalogue.mediaRowCount(f), rows) << f.toString();
      ASSERT_TRUE(catalogue.isAccessAllowed(f, peer, 1700000000)) << f.toString();
    }
  }
  const std::vector<MediaData> twice = catalogue.getMedia(sequential[7]);
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[1].url, "http://media.example/again");  // load order kept within a file
  for (int n = 1; n < 20000; n += 2) ASSERT_FALSE(catalogue.mediaExists(fileNumber(n))) << n;
  EXPECT_FALSE(catalogue.isAccessAllowed(fileNumber(1), peer, 1700000000));
  EXPECT_FALSE(CatalogueBuilder().build().mediaExists(sequential[0]));
}

TEST_F(SnapshotTest, LocationIndexAnswersAsTheDatabaseJoin) {
  std::mt19937 random(11);
  // Locations 1-20; location 7 has two rows, location 21 none.
  for (int loc = 1; loc <= 20; ++loc) {
    db.exec("INSERT INTO `geo_city_lite_loc` (`locid`,`country`,`region`,`city`,`latitude`,`longitude`) VALUES (" +
            std::to_string(loc) + ",'C" + std::to_string(loc) + "','R','City" + std::to_string(loc) + "'," +
            std::to_string(loc) + "," + std::to_string(-loc) + ")");
  }
  db.exec("INSERT INTO `geo_city_lite_loc` (`locid`,`country`,`city`) VALUES (7,'XX','Twin')");
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (int i = 0; i < 60; ++i) {
    // Half of them straddle a /16 boundary, where the index's prefix table cuts the search.
    const uint32_t start = i % 2 ? 65536u * (1 + random() % 4) - random() % 50 : random() % 5000;
    const uint32_t width = i % 10 == 1 ? 200000 : i % 5 == 0 ? 400 : 40;  // some wide ones overlap others
    const uint32_t end = start + random() % width;
    ranges.emplace_back(start, end);
    db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`,`endipnum`,`locid`) VALUES (" + std::to_string(start) +
            "," + std::to_string(end) + "," + std::to_string(1 + random() % 21) + ")");
  }
  db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`,`endipnum`,`locid`) VALUES (4294967290, 4294967295, 3)");
  db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`,`endipnum`,`locid`) VALUES (0, 0, 4)");

  GeoIndexBuilder builder;
  ASSERT_TRUE(mgr.loadGeoIndex(builder));
  const GeoIndex index = std::move(builder).build();

  std::set<uint32_t> probes = {0, 1, 4294967289u, 4294967290u, 4294967295u};
  for (auto [s, e] : ranges) {
    for (uint32_t a : {s - 1, s, s + 1, e - 1, e, e + 1}) probes.insert(a);
  }
  for (uint32_t a : probes) {
    Endpoint at(htonl(a), 1);
    const std::vector<GeoData> rows = mgr.lookupGeo(at);
    const GeoLookup found = index.lookup(a);
    SCOPED_TRACE("address " + std::to_string(a));
    if (rows.size() == 1) {
      ASSERT_EQ(found.kind, GeoLookup::kOne);
      EXPECT_EQ(found.location->city, rows[0].city);
      EXPECT_EQ(found.location->country, rows[0].country);
      EXPECT_FLOAT_EQ(found.location->latitude, rows[0].latitude);
    } else {
      EXPECT_EQ(found.kind, rows.empty() ? GeoLookup::kNone : GeoLookup::kSeveral);
    }
  }
}

TEST_F(SnapshotTest, ContributedLocationIsUsedAtOnceFromTheCopy) {
  oaklandOwnsTenSlashEight();
  DBMgr loader(logger, db.dsn());
  GeoIndexCache geo(logger, mgr, loader, 3600000);
  ASSERT_TRUE(geo.reloadNow());
  const Endpoint peer = Endpoint::fromDotted("10.1.2.3", 7000);
  ASSERT_EQ(geo.lookup(peer).location->city, "Oakland");

  ASSERT_TRUE(geo.update(peer, "Lyon", "ARA", "FR", 45.76f, 4.84f));
  const GeoLookup carved = geo.lookup(peer);
  ASSERT_EQ(carved.kind, GeoLookup::kOne);
  EXPECT_EQ(carved.location->city, "Lyon");
  EXPECT_EQ(carved.location->country, "FR");
  EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.1.2.4", 1)).location->city, "Oakland");
  // A reload reads the procedure's rows: the same answers.
  ASSERT_TRUE(geo.reloadNow());
  EXPECT_EQ(geo.lookup(peer).location->city, "Lyon");
  EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.1.2.2", 1)).location->city, "Oakland");
}

// Contributed locations kept beside the copy are bounded (each contribution copies them):
// past the bound a contribution is stored in the database and served from the next reload;
// an address already kept may still change; one WARNING tells of it.
TEST_F(SnapshotTest, ContributedLocationsBesideTheCopyAreBounded) {
  oaklandOwnsTenSlashEight();
  DBMgr loader(logger, db.dsn());
  GeoIndexCache geo(logger, mgr, loader, 3600000, 3);
  ASSERT_TRUE(geo.reloadNow());
  const char* cities[] = {"Lyon", "Turin", "Porto", "Ghent", "Basel"};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(geo.update(Endpoint::fromDotted("10.9.0." + std::to_string(i + 1), 1), cities[i], "R", "FR", 45.0f,
                           5.0f));
  }
  EXPECT_EQ(geo.carvedCount(), 3u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.9.0." + std::to_string(i + 1), 1)).location->city,
              i < 3 ? cities[i] : "Oakland")
        << i;
  }
  ASSERT_TRUE(geo.update(Endpoint::fromDotted("10.9.0.1", 1), "Nice", "R", "FR", 43.7f, 7.3f));
  EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.9.0.1", 1)).location->city, "Nice");
  EXPECT_EQ(geo.carvedCount(), 3u);
  const std::string log = testutil::readFile(logger.fileName());
  size_t warnings = 0;
  for (size_t p = log.find("not applied to the in-memory copy"); p != std::string::npos;
       p = log.find("not applied to the in-memory copy", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  // The reload reads every contribution from the tables and starts with none beside it.
  ASSERT_TRUE(geo.reloadNow());
  EXPECT_EQ(geo.carvedCount(), 0u);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.9.0." + std::to_string(i + 1), 1)).location->city, cities[i]) << i;
  }
  EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.9.0.1", 1)).location->city, "Nice");
}

// A location contributed while a load is between reading the tables and serving the copy is
// not in what it read: the copy keeps it all the same, on the first load (no copy served yet,
// lookups still asking the database) as on later ones.
TEST_F(SnapshotTest, LocationContributedDuringALoadSurvivesIt) {
  oaklandOwnsTenSlashEight();
  DBMgr loader(logger, db.dsn());
  GeoIndexCache geo(logger, mgr, loader, 3600000);
  struct Case {
    const char* when;
    const char* address;
    const char* city;
  };
  for (const Case& c : {Case{"first load", "10.1.2.3", "Lyon"}, Case{"later load", "10.1.2.9", "Turin"}}) {
    SCOPED_TRACE(c.when);
    const Endpoint peer = Endpoint::fromDotted(c.address, 7000);
    bool contributed = false;
    geo.setBeforePublish([&] {
      if (!contributed) contributed = static_cast<bool>(geo.update(peer, c.city, "R", "FR", 45.0f, 5.0f));
    });
    ASSERT_TRUE(geo.reloadNow());
    ASSERT_TRUE(contributed);
    const GeoLookup found = geo.lookup(peer);
    ASSERT_EQ(found.kind, GeoLookup::kOne);
    EXPECT_EQ(found.location->city, c.city);
    EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.1.2.4", 1)).location->city, "Oakland");
  }
  geo.setBeforePublish(nullptr);
  // The next load reads the procedure's rows itself.
  ASSERT_TRUE(geo.reloadNow());
  EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.1.2.3", 1)).location->city, "Lyon");
  EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.1.2.9", 1)).location->city, "Turin");
}

// Reader threads that go quiet after a lookup (handlers waiting for datagrams, idle monitor
// and HTTP threads) keep no superseded copy alive: a reload frees the old one at once.
TEST_F(SnapshotTest, AReloadFreesTheOldCopiesWhileReaderThreadsSleep) {
  media(1, "http://media.example/one");
  oaklandOwnsTenSlashEight();
  DBMgr loader(logger, db.dsn());
  CatalogueCache catalogue(logger, loader, {3600000, 3600000});
  GeoIndexCache geo(logger, mgr, loader, 3600000);
  ASSERT_TRUE(catalogue.reloadNow());
  ASSERT_TRUE(geo.reloadNow());
  const std::weak_ptr<const Catalogue> oldCatalogue = catalogue.current();
  const std::weak_ptr<const GeoIndex> oldIndex = geo.index();

  constexpr int kReaders = 8;
  std::latch haveRead(kReaders);
  std::latch wake(1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      EXPECT_TRUE(catalogue.mediaExists(fileNumber(1)));
      EXPECT_EQ(geo.lookup(Endpoint::fromDotted("10.1.2.3", 1)).location->city, "Oakland");
      haveRead.count_down();
      wake.wait();
    });
  }
  haveRead.wait();
  ASSERT_TRUE(catalogue.reloadNow());
  ASSERT_TRUE(geo.reloadNow());
  EXPECT_TRUE(oldCatalogue.expired()) << "a sleeping reader keeps the superseded catalogue";
  EXPECT_TRUE(oldIndex.expired()) << "a sleeping reader keeps the superseded location table";
  wake.count_down();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(catalogue.mediaExists(fileNumber(1)));
}

TEST_F(SnapshotTest, CatalogueCacheSeesOtherToolsChangesAndSkipsUnchangedTables) {
  media(1, "http://media.example/one");
  DBMgr loader(logger, db.dsn());
  CatalogueCache cache(logger, loader, {100, 60000});
  cache.start();
  ASSERT_TRUE(cache.mediaExists(fileNumber(1)));
  EXPECT_FALSE(cache.mediaExists(fileNumber(2)));

  media(2, "http://media.example/two");  // by another tool, straight into the table
  EXPECT_TRUE(testutil::eventually(5000, [&] { return cache.mediaExists(fileNumber(2)); }));
  // Nothing changes for a while: the checks find nothing to load (change times have whole
  // seconds, so at most one more load may come for the second of the last change).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const uint64_t loads = cache.loads();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(cache.loads(), loads);
  EXPECT_GE(cache.ageMs(), 0);
  EXPECT_LT(cache.ageMs(), 1000);
}

}  // namespace
}  // namespace tracker
