// The real tracker against settings and databases that used to hurt it: periods of zero or
// less, a location table with only the documented columns, and peers that file locations
// again and again or with texts of the full wire length.
#include "e2e/e2e_util.h"
#include "protocol/byte_codec.h"
#include "support/test_util.h"

namespace e2e {
namespace {

using testutil::TrackerInstance;

using testutil::countOf;

class ReliabilityTest : public ::testing::Test {
 protected:
  TrackerInstance start(int hbgTimeout = 10800000, const std::string& extra = "") {
    TrackerInstance::Options o;
    o.dsn = db.dsn();
    o.hbgTimeout = hbgTimeout;
    o.extraDaemonSettings = extra;
    return TrackerInstance(o);
  }

  testutil::TestDatabase db;
};

TEST_F(ReliabilityTest, NonPositivePeriodsRunOnTheDefaultsWithOneWarningEach) {
  TrackerInstance tracker = start(0, "CONTENT_BACKUP_INTERVAL=0\nTRACKER_HEARTBEAT=-5\nSQUID_INTERVAL=-1\n");
  TestPeer a("a", "127.0.0.60", tracker.endpoint());
  ASSERT_TRUE(a.join({}));
  ASSERT_TRUE(a.heartbeat());
  const std::string log = tracker.log();
  const struct {
    const char* key;
    const char* fallback;
  } keys[] = {{"HBG_TIMEOUT=0", "10800000"},
              {"CONTENT_BACKUP_INTERVAL=0", "300000"},
              {"TRACKER_HEARTBEAT=-5", "10000"},
              {"SQUID_INTERVAL=-1", "86400000"}};
  for (const auto& k : keys) {
    const std::string line = std::string("|WARNING|Setting ") + k.key + " is not a positive period; using the default " +
                             k.fallback + " ms\n";
    EXPECT_EQ(countOf(log, line), 1) << line << log;
  }
  // A zero sweep period used to remove every peer at once; with the default it keeps them.
  EXPECT_EQ(log.find("Timed-out peer"), std::string::npos);
  EXPECT_TRUE(tracker.process().running());
}

// An installation whose range table has only startipnum, endipnum and locid.
TEST_F(ReliabilityTest, JoinsAreLocatedOnATableWithOnlyTheDocumentedColumns) {
  db.exec("DROP TRIGGER `geo_blocks_range_insert`");
  db.exec("DROP TRIGGER `geo_blocks_range_update`");
  db.exec("ALTER TABLE `geo_city_lite_blocks` DROP INDEX `blocks_range`, DROP COLUMN `iprange`");
  addLocation(db, 1, ipnum(127, 0, 0, 0), ipnum(127, 0, 0, 255), "Rome", "07", "IT", 41.9f, 12.5f);
  addLocation(db, 2, ipnum(127, 0, 1, 0), ipnum(127, 0, 1, 255), "Oslo", "12", "NO", 59.9f, 10.7f);
  TrackerInstance tracker = start();
  // The catalogue and the location table load over connections of their own: count the
  // connections once all are open, so that any later one shows as a reconnect.
  ASSERT_TRUE(tracker.waitForLog("Location table loaded", 10000));
  const int connects = countOf(tracker.log(), "Connected to the database.");
  TestPeer rome("r", "127.0.0.61", tracker.endpoint());
  TestPeer oslo("o", "127.0.1.61", tracker.endpoint());
  auto first = rome.join({});
  auto second = oslo.join({});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->getCity(), "Rome");
  EXPECT_EQ(second->getCity(), "Oslo");
  EXPECT_EQ(second->getCountry(), "NO");
  const std::string log = tracker.log();
  EXPECT_EQ(log.find("Database error"), std::string::npos) << log;
  EXPECT_EQ(log.find("VeryBadError"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "Connected to the database."), connects) << log;
}

// A peer files its location over and over, once with texts of the longest length the wire
// carries: every call is stored, nothing piles up, and the connection is never dropped.
TEST_F(ReliabilityTest, RepeatedAndFullLengthLocationUpdatesNeitherGrowTablesNorReconnect) {
  TrackerInstance tracker = start();
  // The catalogue and the location table load over connections of their own: count the
  // connections once all are open, so that any later one shows as a reconnect.
  ASSERT_TRUE(tracker.waitForLog("Location table loaded", 10000));
  const int connects = countOf(tracker.log(), "Connected to the database.");
  TestPeer a("a", "127.0.0.62", tracker.endpoint());
  auto update = [&](const std::string& city, const std::string& region, const std::string& country) {
    a.client().send(UpdateIPGeoLocMsg(a.self(), city, region, country, 48.85f, 2.35f));
    auto ack = a.expect<UpdateIPGeoLocMsg_Ack>();
    return ack ? ack->getStatus() : 0;
  };
  ASSERT_EQ(update("Paris", "11", "FR"), UpdateIPGeoLocMsg_Ack::kSuccess);
  const long long locations = db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_loc`");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(update("Paris" + std::to_string(i), "11", "FR"), UpdateIPGeoLocMsg_Ack::kSuccess);
  // The longest text the wire's length byte carries (the database takes up to 255).
  const std::string longest(ByteWriter::kMaxShortString, 'x');
  EXPECT_EQ(update(longest, longest, longest), UpdateIPGeoLocMsg_Ack::kSuccess);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_loc`"), locations);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks`"), 1);

  TestPeer again("b", "127.0.0.62", tracker.endpoint());
  auto ack = again.join({});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->getCity(), longest);
  EXPECT_EQ(ack->getCountry(), longest);
  const std::string log = tracker.log();
  EXPECT_EQ(log.find("Database error"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "Connected to the database."), connects) << log;
}

}  // namespace
}  // namespace e2e
