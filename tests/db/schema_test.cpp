// The schema's primary keys: every table has one, the schema loads where a Galera cluster
// requires them, and sql/primary-keys.sql gives them to a database made before them without
// changing its rows or what the tracker reads and writes.
#include <gtest/gtest.h>

#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include "db/dbmgr.h"
#include "db/sql_script.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace tracker {
namespace {

const char* const kTables[] = {"media", "groups", "policy", "users", "geo_city_lite_blocks",
                               "geo_city_lite_loc", "geo_contributed_loc"};

long long tablesWithoutPrimaryKey(testutil::TestDatabase& db) {
  return db.queryNumber(
      "SELECT COUNT(*) FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = DATABASE() "
      "AND NOT EXISTS (SELECT 1 FROM information_schema.TABLE_CONSTRAINTS c WHERE "
      "c.TABLE_SCHEMA = t.TABLE_SCHEMA AND c.TABLE_NAME = t.TABLE_NAME AND c.CONSTRAINT_TYPE = 'PRIMARY KEY')");
}

bool onCluster(testutil::TestDatabase& db) { return db.queryText("SELECT @@wsrep_on") == "1"; }

void runScript(testutil::TestDatabase& db, const std::string& file) {
  for (const std::string& stmt : SqlScript::splitFile(std::string(TRACKER_SOURCE_DIR) + "/sql/" + file)) {
    db.exec(stmt);
  }
}

TEST(Schema, EveryTableHasAPrimaryKey) {
  testutil::TestDatabase db;
  for (const char* table : kTables) {
    EXPECT_EQ(db.queryNumber(std::string("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                         "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '") + table + "'"),
              1)
        << table;
  }
  EXPECT_EQ(tablesWithoutPrimaryKey(db), 0);
}

// Runs against the cluster of the "galera" label; a single server has no such mode.
TEST(Schema, LoadsWhereTheClusterRequiresPrimaryKeys) {
  testutil::TestDatabase db;  // the schema was loaded by its constructor
  if (!onCluster(db)) GTEST_SKIP() << "not a Galera node (the cluster run of these tests checks this)";
  EXPECT_NE(db.queryText("SELECT @@wsrep_mode").find("REQUIRED_PRIMARY_KEY"), std::string::npos);
  // The mode is in force: a table without a key is refused, so the schema's tables all had one.
  try {
    db.exec("CREATE TABLE `no_key` (`a` INT) ENGINE=InnoDB");
    ADD_FAILURE() << "a table without a primary key was accepted";
  } catch (const soci::odbc_soci_error& e) {
    EXPECT_EQ(e.native_error_code(), 4165) << e.what();  // "Galera replication not supported"
  }
  EXPECT_EQ(tablesWithoutPrimaryKey(db), 0);
}

// A database laid out as before the keys: the keys the schema gives are taken off again.
void dropKeys(testutil::TestDatabase& db) {
  for (const char* table : {"media", "groups", "users", "geo_city_lite_blocks", "geo_city_lite_loc"}) {
    db.exec(std::string("ALTER TABLE `") + table + "` DROP COLUMN `row_id`");
  }
  db.exec("ALTER TABLE `policy` DROP PRIMARY KEY, DROP COLUMN `row_id`");
}

TEST(Schema, MigrationGivesKeysAndKeepsRowsAndWhatTheTrackerReads) {
  testutil::TestDatabase db;
  if (onCluster(db)) GTEST_SKIP() << "the migration runs on a single server, before the cluster is made from it";
  dropKeys(db);
  ASSERT_EQ(tablesWithoutPrimaryKey(db), 6);
  // Rows as a tracker of before wrote them, duplicates included (the tracker copes with them).
  const std::string id = std::string(32, 'A');
  db.exec("INSERT INTO `media` VALUES ('http://m/a', 10, 'mp4', '" + id + "'), ('http://m/a', 10, 'mp4', '" + id + "')");
  db.exec("INSERT INTO `groups` VALUES (5, '" + id + "')");
  db.exec("INSERT INTO `policy` (`groupid`, `groupname`, `geolocation`) VALUES (5, 'a', ''), (5, 'b', ''), (6, 'c', '')");
  db.exec("INSERT INTO `users` VALUES ('ops', 'x', 2)");
  db.exec("INSERT INTO `geo_city_lite_loc` (`locid`, `country`) VALUES (1, 'NZ')");
  db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) VALUES (100, 200, 1)");

  runScript(db, "primary-keys.sql");
  runScript(db, "primary-keys.sql");  // a second run changes nothing
  runScript(db, "schema.sql");        // nor does loading the schema over it

  EXPECT_EQ(tablesWithoutPrimaryKey(db), 0);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media`"), 2);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(DISTINCT `row_id`) FROM `policy`"), 3);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `policy` WHERE `groupid` = 5"), 2);
  // Rows written without a column list still fit, and new policies still get their groupid.
  db.exec("INSERT INTO `users` VALUES ('viewer', 'y', 1)");
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `users`"), 2);

  const Endpoint kAddress = Endpoint::fromDotted("0.0.0.150", 0);
  testutil::TempDir dir;
  Logger logger(dir.file("server.log"), 0);
  DBMgr mgr(logger, db.dsn());
  FileId file;
  ASSERT_TRUE(FileId::fromString(id, file));
  const auto media = mgr.getMedia(file);
  ASSERT_EQ(media.size(), 2u);
  EXPECT_EQ(media[0].url, "http://m/a");
  EXPECT_EQ(mgr.getPolicy(5).groupid, 0);  // two policies: none applies, as before
  EXPECT_EQ(mgr.getPolicy(6).groupname, "c");
  PolicyData added;
  added.groupname = "new";
  EXPECT_EQ(mgr.editPolicy(1, added), 7);
  // The triggers are kept and the procedure works on the keyed tables.
  ASSERT_TRUE(mgr.updateIpGeoLocation(kAddress, "City", "Region", "NZ", 1.5f, 2.5f));
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks`"), 3);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks` WHERE "
                           "MBRContains(`iprange`, Point(150, 0))"),
            1);
  ASSERT_EQ(mgr.lookupGeo(kAddress).size(), 1u);
  EXPECT_EQ(mgr.lookupGeo(kAddress)[0].city, "City");
}

}  // namespace
}  // namespace tracker
