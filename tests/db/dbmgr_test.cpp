// DBMgr against a real server: each test gets a database of its own.
#include "db/dbmgr.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "db/password_hash.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace tracker {
namespace {

// Puts the given bytes at the front and fills the rest with zeros, so {1} gives an id that starts
// with 01. The list must not be longer than FileId::kSize, as nothing checks it.
FileId fileIdOf(std::initializer_list<uint8_t> head) {
  uint8_t bytes[FileId::kSize] = {};
  size_t i = 0;
  for (uint8_t b : head) bytes[i++] = b;
  return FileId(bytes);
}

// The port does not matter to the lookups: a location contributed from port 65000 is found again
// with port 4000.
Endpoint address(const char* dotted) { return Endpoint::fromDotted(dotted, 4000); }

// Gives each test a connected manager, and beside it db, through which tests read and write the
// tables directly. Checks made that way do not depend on the manager's own queries.
class DBMgrTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp skips the test body, so tests may assume a connection.
  void SetUp() override { ASSERT_TRUE(mgr.connect()); }

  // Reads the file anew at each call. A copy taken earlier does not show later lines.
  std::string log() { return testutil::readFile(logger.fileName()); }

  static MediaData media(const std::string& id, const std::string& url = "http://media.example/a.mp4") {
    return MediaData{url, 1234, "mp4", id};
  }

  testutil::TempDir dir;
  testutil::TestDatabase db;
  Logger logger{dir.file("server.log"), 0};
  // Declared last because it needs the logger and the database's DSN. It is also destroyed first,
  // while both still exist.
  DBMgr mgr{logger, db.dsn()};
};

// The line looked for was written by the connect in SetUp.
TEST_F(DBMgrTest, ConnectLogsInfo) {
  EXPECT_TRUE(mgr.isConnected());
  EXPECT_NE(log().find("|INFO|Connected to the database."), std::string::npos);
}

TEST_F(DBMgrTest, FileIdIsStoredAndFoundAsUpperCaseHex) {
  const FileId id = fileIdOf({0x0A, 0xFF});
  // Two bytes make four digits and the other 14 bytes make 28 zeros: 32 digits for 16 bytes.
  const std::string text = "0AFF" + std::string(28, '0');
  ASSERT_EQ(id.toString(), text);
  ASSERT_TRUE(mgr.insertMedia({media(id.toString())}, 0));
  // Read past the manager, so that the stored text itself is checked and not only that writing and
  // reading agree.
  EXPECT_EQ(db.queryText("SELECT `id` FROM `media`"), text);
  const auto rows = mgr.getMedia(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].url, "http://media.example/a.mp4");
  EXPECT_EQ(rows[0].file_length, 1234);
  EXPECT_EQ(rows[0].enc_type, "mp4");
  EXPECT_EQ(rows[0].id, text);
  EXPECT_TRUE(mgr.mediaExists(id));
}

TEST_F(DBMgrTest, MediaAbsentAndDuplicateRows) {
  const FileId id = fileIdOf({1});
  EXPECT_TRUE(mgr.getMedia(id).empty());
  EXPECT_FALSE(mgr.mediaExists(id));
  // A row sent again for an id already present is not added: the first one stays.
  ASSERT_TRUE(mgr.insertMedia({media(id.toString(), "http://media.example/1"),
                               media(id.toString(), "http://media.example/2")},
                              0));
  // Returns true although no row is added: an id already present is no error. This covers a repeat
  // in a later call, the insert above a repeat within one call.
  ASSERT_TRUE(mgr.insertMedia({media(id.toString(), "http://media.example/3")}, 0));
  const auto one = mgr.getMedia(id);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].url, "http://media.example/1");
  EXPECT_TRUE(mgr.mediaExists(id));
  // Rows put there by other means: several rows are not "exactly one".
  db.exec("INSERT INTO `media` (`url`,`file_length`,`enc_type`,`id`) VALUES ('http://media.example/4',1,'mp4','" +
          id.toString() + "')");
  const auto rows = mgr.getMedia(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(mgr.mediaExists(id));
}

// All or nothing, so that an insert run again after a lost session adds no row twice.
TEST_F(DBMgrTest, InsertMediaWritesNothingWhenARowIsRefused) {
  const std::string good = fileIdOf({1}).toString();
  const std::string tooLong(200, 'A');  // longer than the id column
  // The refused row stands in the middle. The good row before it must be taken back and the one
  // after it must not be written; the links to group 4 must be absent too.
  EXPECT_FALSE(mgr.insertMedia({media(good), media(tooLong), media(fileIdOf({2}).toString())}, 4));
  // The driver's message, the SQL state and error number, and the node.
  EXPECT_NE(log().find("|WARNING|Database error on " + mgr.node() +
                       " in insertMedia: Data too long for column 'id' at row 1 (SQL state 22001, error 1406)"),
            std::string::npos)
      << log();
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media`"), 0);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups`"), 0);
  EXPECT_EQ(mgr.retries(), 0u);  // the data was refused: running it again would not help
}

TEST_F(DBMgrTest, InsertMediaLinksToGroupOnlyWhenGroupGiven) {
  const FileId a = fileIdOf({1}), b = fileIdOf({2});
  ASSERT_TRUE(mgr.insertMedia({media(a.toString())}, 7));
  // Group 0 means no group: the media row is written without a link, and looking up its group
  // gives 0 again.
  ASSERT_TRUE(mgr.insertMedia({media(b.toString())}, 0));
  EXPECT_EQ(mgr.getGroupOfFile(a).groupid, 7);
  EXPECT_EQ(mgr.getGroupOfFile(a).fileid, a.toString());
  EXPECT_EQ(mgr.getGroupOfFile(b).groupid, 0);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups`"), 1);
}

// Two links leave the group ambiguous, so the answer is the same empty one as for no link at all,
// not the first link found. The links can be made without a media row.
TEST_F(DBMgrTest, GroupOfFileWithSeveralLinksIsNone) {
  const FileId a = fileIdOf({1});
  mgr.editGroupMedia(1, 3, a.toString());
  mgr.editGroupMedia(1, 4, a.toString());
  const GroupData g = mgr.getGroupOfFile(a);
  EXPECT_EQ(g.groupid, 0);
  EXPECT_EQ(g.fileid, "");
}

// Runs each operation on one file in turn: 1 adds a link, 3 replaces everything by one link, 2
// removes the link, and an unknown number changes nothing. Each step starts from the state the
// last one left.
TEST_F(DBMgrTest, EditGroupMediaOps) {
  const std::string a = fileIdOf({1}).toString();
  ASSERT_TRUE(mgr.insertMedia({media(a)}, 5));
  mgr.editGroupMedia(1, 6, a);  // second link
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups` WHERE `fileid` = '" + a + "'"), 2);

  mgr.editGroupMedia(3, 9, a);  // links and media row go, one link to 9 comes
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media`"), 0);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups`"), 1);
  EXPECT_EQ(db.queryNumber("SELECT `groupid` FROM `groups` WHERE `fileid` = '" + a + "'"), 9);

  mgr.editGroupMedia(7, 1, a);  // unknown op: nothing
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups`"), 1);

  // The link is to group 9 but 0 is passed: removal goes by the file and does not need the right
  // group.
  mgr.editGroupMedia(2, 0, a);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups`"), 0);
}

TEST_F(DBMgrTest, DeleteGroupRemovesItsMediaAndLinksOnly) {
  const std::string a = fileIdOf({1}).toString(), b = fileIdOf({2}).toString(),
                    c = fileIdOf({3}).toString();
  ASSERT_TRUE(mgr.insertMedia({media(a), media(b)}, 1));
  ASSERT_TRUE(mgr.insertMedia({media(c)}, 2));
  // Finds the files through their links, so a and b go with group 1. File c, linked to group 2,
  // keeps both its row and its link.
  mgr.deleteGroup(1);
  EXPECT_EQ(db.queryText("SELECT `id` FROM `media`"), c);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media`"), 1);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups`"), 1);
  mgr.deleteGroup(42);  // absent group: nothing happens
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media`"), 1);
}

TEST_F(DBMgrTest, DeleteMediaRemovesEveryRowOfTheId) {
  const std::string a = fileIdOf({1}).toString(), b = fileIdOf({2}).toString();
  ASSERT_TRUE(mgr.insertMedia({media(a), media(a), media(b)}, 0));
  mgr.deleteMedia(a);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media`"), 1);
}

TEST_F(DBMgrTest, GroupMediaListJoinsEveryLink) {
  const std::string a = fileIdOf({1}).toString(), b = fileIdOf({2}).toString();
  ASSERT_TRUE(mgr.insertMedia({media(a, "http://media.example/a")}, 1));
  // A second link for the same file, so that the list must hold it twice, once per group, with the
  // same url and id.
  mgr.editGroupMedia(1, 2, a);
  ASSERT_TRUE(mgr.insertMedia({media(b, "http://media.example/b")}, 0));  // no link: not listed
  auto rows = mgr.getGroupMediaList();
  ASSERT_EQ(rows.size(), 2u);
  // The list's order is not part of what is promised, so the rows are sorted before they are
  // compared by position.
  std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.groupid < y.groupid; });
  EXPECT_EQ(rows[0].groupid, 1);
  EXPECT_EQ(rows[1].groupid, 2);
  EXPECT_EQ(rows[0].url, "http://media.example/a");
  EXPECT_EQ(rows[0].id, a);
}

// Adding returns the new group id, while replacing and deleting return 1 when done. The 0 passed
// as groupid is not kept.
TEST_F(DBMgrTest, PolicyAddAssignsFreshGroupIds) {
  PolicyData p{0, "films", "*", "+*|*|*;", "*", "*"};
  const int32_t first = mgr.editPolicy(1, p);
  const int32_t second = mgr.editPolicy(1, p);  // same name
  EXPECT_GT(first, 0);
  EXPECT_GT(second, 0);
  EXPECT_NE(first, second);  // the new row's id, not the older namesake's
  // Exactly one row carries the second id, so the two policies with the same name really are
  // separate groups.
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `policy` WHERE `groupid` = " +
                           std::to_string(second)),
            1);
  const auto all = mgr.getAllPolicies();
  ASSERT_EQ(all.size(), 2u);
  const PolicyData got = mgr.getPolicy(first);
  EXPECT_EQ(got.groupid, first);
  EXPECT_EQ(got.groupname, "films");
  EXPECT_EQ(got.subnet_address, "*");
  EXPECT_EQ(got.geolocation, "+*|*|*;");
  EXPECT_EQ(got.start_time, "*");
  EXPECT_EQ(got.stop_time, "*");
}

TEST_F(DBMgrTest, PolicyAbsentOrDuplicateIsNone) {
  EXPECT_EQ(mgr.getPolicy(5).groupid, 0);
  // Written directly, because editPolicy gives each new row an id of its own and could not make
  // this duplicate. Two rows count as none, as with group links.
  db.exec("INSERT INTO `policy` (`groupid`, `groupname`, `geolocation`) VALUES (5, 'a', ''), (5, 'b', '')");
  const PolicyData p = mgr.getPolicy(5);
  EXPECT_EQ(p.groupid, 0);
  EXPECT_EQ(p.groupname, "");
}

TEST_F(DBMgrTest, PolicyReplaceAndDelete) {
  const int32_t gid = mgr.editPolicy(1, PolicyData{0, "music", "*", "+*|*|*;", "*", "*"});
  ASSERT_GT(gid, 0);
  const std::string a = fileIdOf({1}).toString();
  // A file in the group, so that deleting the policy later shows that media and links go with it.
  ASSERT_TRUE(mgr.insertMedia({media(a)}, gid));

  // Replaces every column of the row with this group id. The count below stays 1, so no second row
  // is left behind.
  EXPECT_EQ(mgr.editPolicy(3, PolicyData{gid, "music2", "+10.0.0.0/8", "~*|*|de;", "1", "2"}), 1);
  const PolicyData p = mgr.getPolicy(gid);
  EXPECT_EQ(p.groupname, "music2");
  EXPECT_EQ(p.subnet_address, "+10.0.0.0/8");
  EXPECT_EQ(p.geolocation, "~*|*|de;");
  EXPECT_EQ(p.start_time, "1");
  EXPECT_EQ(p.stop_time, "2");
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `policy`"), 1);

  // Only the group id matters for a deletion; the other fields may be empty.
  EXPECT_EQ(mgr.editPolicy(2, PolicyData{gid, "", "", "", "", ""}), 1);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `policy`"), 0);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media`"), 0);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups`"), 0);

  // An unknown operation returns 0, which tells it apart from the 1 of a finished one.
  EXPECT_EQ(mgr.editPolicy(4, PolicyData{}), 0);
}

TEST_F(DBMgrTest, AccountsStoreSaltedHashesAndCheckLevels) {
  mgr.editAccount(1, "alice", "s3cret", 2);
  const std::string stored = db.queryText("SELECT `password` FROM `users` WHERE `username` = 'alice'");
  // rfind with position 0 can match only at the start, so this tests the prefix without searching
  // the whole text.
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$", 0), 0u) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(mgr.getMonitorPrivilege("alice", "s3cret"), 2);
  EXPECT_EQ(mgr.getMonitorPrivilege("alice", "wrong"), 0);
  EXPECT_EQ(mgr.getMonitorPrivilege("alice", ""), 0);
  EXPECT_EQ(mgr.getMonitorPrivilege("bob", "s3cret"), 0);

  const auto users = mgr.getAllUsers();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].username, "alice");
  // The list leaves the password field empty, so not even the hash goes out with it.
  EXPECT_EQ(users[0].password, "");
  EXPECT_EQ(users[0].privilege_level, 2);
  EXPECT_EQ(log().find("s3cret"), std::string::npos);

  // Operation 2 deletes by name alone; the password and level passed here play no part.
  mgr.editAccount(2, "alice", "", 0);
  EXPECT_EQ(mgr.getMonitorPrivilege("alice", "s3cret"), 0);
  EXPECT_TRUE(mgr.getAllUsers().empty());
}

TEST_F(DBMgrTest, LevelsOutsideOneToThreeRefuseLogin) {
  struct Case {
    int level;
    int expected;
  };
  // The password is right in all four cases, so the level alone decides: 1 and 3 come back as they
  // are, while 0 and 4, just outside the range, give 0.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}, Case{4, 0}}) {
    const std::string user = "u" + std::to_string(c.level);
    // Inserted directly, so that levels outside the range get into the table whatever editAccount
    // does with them.
    db.exec("INSERT INTO `users` VALUES ('" + user + "', '" +
            PasswordHash::create("pw", 1000) + "', " + std::to_string(c.level) + ")");
    EXPECT_EQ(mgr.getMonitorPrivilege(user, "pw"), c.expected) << "level " << c.level;
  }
}

TEST_F(DBMgrTest, LegacyPlainPasswordStillWorksWithWarning) {
  db.exec("INSERT INTO `users` VALUES ('old', 'plainpw', 3)");
  EXPECT_EQ(mgr.getMonitorPrivilege("old", "plainpw"), 3);
  // The comparison must be exact in case and in trailing spaces. Compared in SQL under a
  // case-insensitive collation that pads with spaces, this and the next password would both pass.
  EXPECT_EQ(mgr.getMonitorPrivilege("old", "plainpW"), 0);
  EXPECT_EQ(mgr.getMonitorPrivilege("old", "plainpw "), 0);
  const std::string text = log();
  EXPECT_NE(text.find("|WARNING|Account \"old\" has its password stored in the clear"),
            std::string::npos);
  // The warning names the account but must not repeat the password it warns about.
  EXPECT_EQ(text.find("plainpw"), std::string::npos);
}

TEST_F(DBMgrTest, ChangeLevelKeepsPasswordAndIgnoresUnknownUser) {
  // Changing the level of a user that does not exist must not create the account.
  mgr.editAccount(3, "nobody", "x", 3);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `users`"), 0);

  db.exec("INSERT INTO `users` VALUES ('carol', '" + PasswordHash::create("pw", 1000) + "', 1)");
  const std::string before = db.queryText("SELECT `password` FROM `users`");
  mgr.editAccount(3, "carol", "ignored", 3);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `users`"), 1);
  // The stored text is the same to the last character: the password passed along is neither stored
  // nor is the old one hashed afresh.
  EXPECT_EQ(db.queryText("SELECT `password` FROM `users`"), before);
  EXPECT_EQ(mgr.getMonitorPrivilege("carol", "pw"), 3);
  EXPECT_EQ(mgr.getMonitorPrivilege("carol", "ignored"), 0);
}

TEST_F(DBMgrTest, UserInputIsNeverPartOfTheStatement) {
  // The quotes must stay part of the name. Pasted into the statement they would end the string
  // early and turn the rest into a condition.
  mgr.editAccount(1, "x' OR '1'='1", "pw", 3);
  EXPECT_EQ(mgr.getMonitorPrivilege("x' OR '1'='1", "pw"), 3);
  // As statement text this would be a condition that holds for each row. As a value it is merely
  // the name of a user who does not exist.
  EXPECT_EQ(mgr.getMonitorPrivilege("' OR '1'='1", "pw"), 0);
  mgr.deleteMedia("' OR '1'='1");
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `users`"), 1);
}

// Access needs exactly one group for the file, exactly one policy for that group, and a policy
// that admits the peer. Each file here breaks one of these conditions, except open, which meets
// them all.
TEST_F(DBMgrTest, AccessNeedsGroupAndPolicy) {
  Peer peer(inet_addr("10.1.2.3"), 5000);
  const FileId lone = fileIdOf({1}), orphan = fileIdOf({2}), open = fileIdOf({3}),
               fenced = fileIdOf({4});
  ASSERT_TRUE(mgr.insertMedia({media(lone.toString())}, 0));
  ASSERT_TRUE(mgr.insertMedia({media(orphan.toString())}, 999));  // group without policy
  const int32_t openId = mgr.editPolicy(1, PolicyData{0, "open", "*", "+*|*|*;", "*", "*"});
  const int32_t fencedId =
      mgr.editPolicy(1, PolicyData{0, "fenced", "+192.168.0.0/16", "+*|*|*;", "*", "*"});
  ASSERT_TRUE(mgr.insertMedia({media(open.toString())}, openId));
  ASSERT_TRUE(mgr.insertMedia({media(fenced.toString())}, fencedId));

  EXPECT_FALSE(mgr.isAccessAllowed(lone, peer));
  EXPECT_FALSE(mgr.isAccessAllowed(orphan, peer));
  EXPECT_TRUE(mgr.isAccessAllowed(open, peer));
  EXPECT_FALSE(mgr.isAccessAllowed(fenced, peer));

  // Several rows where one is needed refuse as well: a file in two groups (also when only one
  // of them has a policy), and a group with two policies.
  const FileId twoGroups = fileIdOf({5}), halfPolicy = fileIdOf({6}), twoPolicies = fileIdOf({7});
  // As open as the first policy, so either group alone would let the peer in. Only having two
  // groups can refuse it.
  const int32_t otherOpen = mgr.editPolicy(1, PolicyData{0, "open2", "*", "+*|*|*;", "*", "*"});
  ASSERT_TRUE(mgr.insertMedia({media(twoGroups.toString())}, openId));
  mgr.editGroupMedia(1, otherOpen, twoGroups.toString());
  ASSERT_TRUE(mgr.insertMedia({media(halfPolicy.toString())}, openId));
  mgr.editGroupMedia(1, 999, halfPolicy.toString());
  const int32_t doubled = mgr.editPolicy(1, PolicyData{0, "doubled", "*", "+*|*|*;", "*", "*"});
  // A second row with the same id and the same open rules, put in directly because editPolicy
  // would choose a new id. Each row alone would allow the access.
  db.exec("INSERT INTO `policy` (`groupid`,`groupname`,`subnet_address`,`geolocation`,`start_time`,`stop_time`) "
          "VALUES (" + std::to_string(doubled) + ",'doubled','*','+*|*|*;','*','*')");
  ASSERT_TRUE(mgr.insertMedia({media(twoPolicies.toString())}, doubled));
  EXPECT_FALSE(mgr.isAccessAllowed(twoGroups, peer));
  EXPECT_FALSE(mgr.isAccessAllowed(halfPolicy, peer));
  EXPECT_FALSE(mgr.isAccessAllowed(twoPolicies, peer));
}

// Adds helpers that fill the location and range tables directly. A lookup finds the ranges that
// hold an address and joins each with its location by locid.
class GeoTest : public DBMgrTest {
 protected:
  // Region, postal code and the two other codes are fixed, so tests can check every column. The
  // names go into the statement unescaped and must not contain quotes.
  void location(int locid, const std::string& country, const std::string& city, float lat,
                float lon) {
    db.exec("INSERT INTO `geo_city_lite_loc` (`locid`, `country`, `region`, `city`, `postalcode`, "
            "`latitude`, `longitude`, `dmacode`, `areacode`) VALUES (" +
            std::to_string(locid) + ", '" + country + "', 'R', '" + city + "', 'P', " +
            std::to_string(lat) + ", " + std::to_string(lon) + ", '807', '415')");
  }
  void block(uint32_t first, uint32_t last, int locid) {
    db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) VALUES (" +
            std::to_string(first) + ", " + std::to_string(last) + ", " + std::to_string(locid) +
            ")");
  }
};

TEST_F(GeoTest, LookupFindsTheContainingRange) {
  location(1, "US", "San Francisco", 37.7749f, -122.4194f);
  location(2, "DE", "Berlin", 52.52f, 13.405f);
  block(167772160u, 184549375u, 1);  // 10.0.0.0/8
  // Starts right after the first range ends, 184549375 + 1, so a boundary off by one would give an
  // address two locations or the wrong one.
  block(184549376u, 184549631u, 2);  // 11.0.0.0/24

  // The first address, one inside and the last one: both ends must be found.
  for (const char* a : {"10.0.0.0", "10.1.2.3", "10.255.255.255"}) {
    const auto rows = mgr.lookupGeo(address(a));
    ASSERT_EQ(rows.size(), 1u) << a;
    EXPECT_EQ(rows[0].country, "US");
    EXPECT_EQ(rows[0].region, "R");
    EXPECT_EQ(rows[0].city, "San Francisco");
    EXPECT_EQ(rows[0].postalcode, "P");
    EXPECT_EQ(rows[0].dmacode, "807");
    EXPECT_EQ(rows[0].areacode, "415");
    EXPECT_FLOAT_EQ(rows[0].latitude, 37.7749f);
    EXPECT_FLOAT_EQ(rows[0].longitude, -122.4194f);
  }
  const auto berlin = mgr.lookupGeo(address("11.0.0.255"));
  ASSERT_EQ(berlin.size(), 1u);
  EXPECT_EQ(berlin[0].city, "Berlin");
  EXPECT_TRUE(mgr.lookupGeo(address("11.0.1.0")).empty());
  EXPECT_TRUE(mgr.lookupGeo(address("9.255.255.255")).empty());
}

TEST_F(GeoTest, OverlappingRangesGiveSeveralRows) {
  location(1, "US", "A", 1, 1);
  location(2, "US", "B", 2, 2);
  // A lookup that stopped at the range with the nearest start would find only the narrow one for
  // 10.0.0.7. This one must be found although it starts at 0.
  block(0, 4294967295u, 1);         // the whole space, starting far below
  block(167772160u, 167772415u, 2);  // 10.0.0.0/24
  EXPECT_EQ(mgr.lookupGeo(address("10.0.0.7")).size(), 2u);
  EXPECT_EQ(mgr.lookupGeo(address("10.0.1.7")).size(), 1u);
}

TEST_F(GeoTest, ExtremeAddressesAreUnsigned) {
  location(1, "XX", "Top", 1, 1);
  location(2, "XX", "Bottom", 2, 2);
  block(4294967040u, 4294967295u, 1);
  block(0, 0, 2);
  const auto top = mgr.lookupGeo(address("255.255.255.255"));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].city, "Top");
  const auto bottom = mgr.lookupGeo(address("0.0.0.0"));
  ASSERT_EQ(bottom.size(), 1u);
  EXPECT_EQ(bottom[0].city, "Bottom");
}

TEST_F(GeoTest, ContributedLocationCarvesItsAddressOut) {
  location(1, "US", "Old", 1, 1);
  block(167838208u, 167838463u, 1);  // 10.1.2.0/24
  ASSERT_TRUE(mgr.updateIpGeoLocation(Endpoint::fromDotted("10.1.2.3", 65000), "Paris",
                                      "Ile-de-France", "FR", 48.8566f, 2.3522f));
  const auto rows = mgr.lookupGeo(address("10.1.2.3"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].city, "Paris");
  EXPECT_EQ(rows[0].region, "Ile-de-France");
  EXPECT_EQ(rows[0].country, "FR");
  EXPECT_FLOAT_EQ(rows[0].latitude, 48.8566f);
  EXPECT_FLOAT_EQ(rows[0].longitude, 2.3522f);
  // The address itself is its own range, numbered as an unsigned ipNumber.
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks` "
                           "WHERE `startipnum` = 167838211 AND `endipnum` = 167838211"),
            1);
  // Its neighbours keep the old location, and no ranges overlap.
  for (const char* a : {"10.1.2.0", "10.1.2.2", "10.1.2.4", "10.1.2.255"}) {
    const auto n = mgr.lookupGeo(address(a));
    ASSERT_EQ(n.size(), 1u) << a;
    EXPECT_EQ(n[0].city, "Old") << a;
  }
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks`"), 3);

  // Again on the same address, and on an address that no range held.
  ASSERT_TRUE(mgr.updateIpGeoLocation(address("10.1.2.3"), "Lyon", "ARA", "FR", 45.76f, 4.84f));
  // No range holds this address, so there is nothing to split and a new range is made. It is also
  // the highest address, where end + 1 would overflow 32 bits.
  ASSERT_TRUE(mgr.updateIpGeoLocation(address("255.255.255.255"), "Edge", "", "", 0, 0));
  const auto again = mgr.lookupGeo(address("10.1.2.3"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].city, "Lyon");
  const auto edge = mgr.lookupGeo(address("255.255.255.255"));
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge[0].city, "Edge");
}

// At either end of a range one of the two remaining pieces is empty and must not be written. 100
// to 200 becomes 100, then 101 to 199, then 200: three rows, not five.
TEST_F(GeoTest, ContributionAtRangeEndsSplitsCleanly) {
  location(1, "US", "Old", 1, 1);
  block(100, 200, 1);
  // Endpoint takes the address in network byte order, hence htonl for a plain number.
  ASSERT_TRUE(mgr.updateIpGeoLocation(Endpoint(htonl(100), 1), "First", "", "", 0, 0));
  ASSERT_TRUE(mgr.updateIpGeoLocation(Endpoint(htonl(200), 1), "Last", "", "", 0, 0));
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks`"), 3);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks` "
                           "WHERE `startipnum` = 101 AND `endipnum` = 199"),
            1);
  EXPECT_EQ(mgr.lookupGeo(Endpoint(htonl(100), 1)).at(0).city, "First");
  EXPECT_EQ(mgr.lookupGeo(Endpoint(htonl(200), 1)).at(0).city, "Last");
}

// An error in what one request asked for leaves the connection up: the session still answers.
TEST_F(DBMgrTest, ErrorWithAWorkingSessionKeepsTheConnection) {
  // Makes one statement fail while the session itself stays good.
  db.exec("DROP TABLE `media`");
  EXPECT_TRUE(mgr.getMedia(fileIdOf({1})).empty());
  EXPECT_NE(log().find("|WARNING|Database error on " + mgr.node() + " in getMedia: Table '" + db.name() +
                       ".media' doesn't exist (SQL state 42S02, error 1146)"),
            std::string::npos)
      << log();
  EXPECT_TRUE(mgr.isConnected());
  EXPECT_EQ(mgr.getPolicy(1).groupid, 0);
  const std::string text = log();
  // Searches on from just behind the first match: a second connect line would mean that the
  // manager had reconnected.
  EXPECT_EQ(text.find("Connected to the database.", text.find("Connected to the database.") + 1), std::string::npos);
}

// A connection the server has dropped is opened again at once, and the read is run again on it.
TEST_F(DBMgrTest, LostConnectionIsOpenedAgainAtOnceAndTheReadRunAgain) {
  ASSERT_TRUE(mgr.insertMedia({media(fileIdOf({1}).toString())}, 0));
  // Finds the manager's session on the server: the one that uses this test's database and is not
  // the connection asking.
  const long long id = db.queryNumber("SELECT `ID` FROM information_schema.PROCESSLIST WHERE `DB` = '" + db.name() +
                                      "' AND `ID` <> CONNECTION_ID() LIMIT 1");
  ASSERT_GT(id, 0);
  // Taken before the session is killed, because the reconnect may end on another server while the
  // first warning names the old one.
  const std::string before = mgr.node();
  db.exec("KILL CONNECTION " + std::to_string(id));
  // The caller sees only the right result; the lost session shows in the counters and the log.
  EXPECT_EQ(mgr.getMedia(fileIdOf({1})).size(), 1u);
  EXPECT_TRUE(mgr.isConnected());
  EXPECT_EQ(mgr.reconnects(), 1u);
  EXPECT_EQ(mgr.retries(), 1u);
  const std::string text = log();
  // "Server has gone away" over a socket, "Lost connection to server during query" over TCP;
  // with several servers the next one takes over.
  EXPECT_NE(text.find("|WARNING|Database error on " + before + " in getMedia: "), std::string::npos) << text;
  // Stops after "20" so that both 2006 and 2013, the numbers of the two messages above, match.
  EXPECT_NE(text.find(" (SQL state 08S01, error 20"), std::string::npos) << text;
  EXPECT_NE(text.find("|WARNING|Running getMedia again on " + mgr.node() + " (attempt 2 of 2)"), std::string::npos);
  const auto first = text.find("Connected to the database.");
  EXPECT_NE(text.find("Connected to the database.", first + 1), std::string::npos);
}

// Any peer can send location updates for its own address: repeating one must not grow the
// tables, and the last one given wins.
TEST_F(GeoTest, RepeatedContributionsForOneAddressKeepTheTablesTheSameSize) {
  location(1, "US", "Old", 1, 1);
  block(167838208u, 167838463u, 1);  // 10.1.2.0/24
  // The first contribution does add rows: one location beside "Old", and the /24 split into three
  // ranges. These counts are what the 49 repeats must not change.
  ASSERT_TRUE(mgr.updateIpGeoLocation(address("10.1.2.3"), "C0", "R", "FR", 1, 2));
  const long long locations = db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_loc`");
  const long long ranges = db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks`");
  EXPECT_EQ(locations, 2);
  EXPECT_EQ(ranges, 3);
  for (int i = 1; i < 50; ++i) {
    ASSERT_TRUE(mgr.updateIpGeoLocation(address("10.1.2.3"), "C" + std::to_string(i), "R", "FR", 1, 2));
  }
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_loc`"), locations);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_blocks`"), ranges);
  // Counts locations that no range refers to. Equal totals alone would not show that a replaced
  // location was left behind.
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_loc` l WHERE NOT EXISTS "
                           "(SELECT 1 FROM `geo_city_lite_blocks` b WHERE b.`locid` = l.`locid`)"),
            0);
  const auto rows = mgr.lookupGeo(address("10.1.2.3"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].city, "C49");
  EXPECT_EQ(mgr.lookupGeo(address("10.1.2.4")).at(0).city, "Old");

  // A second address gets a row of its own; the first keeps its own.
  ASSERT_TRUE(mgr.updateIpGeoLocation(address("10.1.2.9"), "Other", "", "", 0, 0));
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_city_lite_loc`"), locations + 1);
  EXPECT_EQ(mgr.lookupGeo(address("10.1.2.3")).at(0).city, "C49");

  // An import empties the location table: the next contribution makes a fresh row instead
  // of rewriting one that may now belong to somebody else.
  db.exec("DELETE FROM `geo_city_lite_blocks`");
  db.exec("DELETE FROM `geo_city_lite_loc`");
  // Emptying the location table must also empty the record of contributed locations, or an old
  // entry there could point at a locid that an import uses again.
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `geo_contributed_loc`"), 0);
  location(7, "US", "Imported", 1, 1);
  block(167838211u, 167838211u, 7);
  ASSERT_TRUE(mgr.updateIpGeoLocation(address("10.1.2.3"), "Fresh", "", "", 0, 0));
  EXPECT_EQ(mgr.lookupGeo(address("10.1.2.3")).at(0).city, "Fresh");
  // The contribution took over the address, but the imported row itself must not have been
  // rewritten.
  EXPECT_EQ(db.queryText("SELECT `city` FROM `geo_city_lite_loc` WHERE `locid` = 7"), "Imported");
}

// The wire carries texts of up to 255 bytes: they are stored whole. A request whose data the
// database refuses fails alone, without costing a reconnect.
TEST_F(GeoTest, FullLengthTextsAreStoredAndARefusedOneKeepsTheConnection) {
  const std::string city(255, 'c'), region(255, 'r'), country(255, 'k');
  ASSERT_TRUE(mgr.updateIpGeoLocation(address("10.1.2.3"), city, region, country, 1, 2));
  const auto rows = mgr.lookupGeo(address("10.1.2.3"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].city, city);
  EXPECT_EQ(rows[0].region, region);
  EXPECT_EQ(rows[0].country, country);
  EXPECT_EQ(log().find("WARNING"), std::string::npos);

  // One character over the limit. The update must fail as a whole: the lookup below finds no range
  // for 10.1.2.4.
  EXPECT_FALSE(mgr.updateIpGeoLocation(address("10.1.2.4"), std::string(256, 'c'), "", "", 0, 0));
  EXPECT_NE(log().find("|WARNING|Database error on "), std::string::npos);
  EXPECT_TRUE(mgr.isConnected());
  EXPECT_TRUE(mgr.lookupGeo(address("10.1.2.4")).empty());
  EXPECT_EQ(mgr.lookupGeo(address("10.1.2.3")).size(), 1u);
  const std::string text = log();
  EXPECT_EQ(text.find("Connected to the database.", text.find("Connected to the database.") + 1), std::string::npos);
}

// A range table with only the documented columns (no spatial column or index): lookups use
// the plain range filter and find the same rows, without a single database error.
TEST_F(GeoTest, TableWithOnlyTheDocumentedColumnsIsSearchedByPlainRanges) {
  // The triggers go before the column and index: one that still named a dropped column would make
  // the inserts of block() fail.
  db.exec("DROP TRIGGER `geo_blocks_range_insert`");
  db.exec("DROP TRIGGER `geo_blocks_range_update`");
  db.exec("ALTER TABLE `geo_city_lite_blocks` DROP INDEX `blocks_range`, DROP COLUMN `iprange`");
  location(1, "US", "Wide", 1, 1);
  location(2, "US", "Narrow", 2, 2);
  // Starts far below the addresses looked up, so the plain filter has to compare both ends of a
  // range and not just the nearest start.
  block(0, 4294967295u, 1);
  block(167772160u, 167772415u, 2);  // 10.0.0.0/24
  EXPECT_EQ(mgr.lookupGeo(address("10.0.0.7")).size(), 2u);
  const auto wide = mgr.lookupGeo(address("255.255.255.255"));
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].city, "Wide");
  EXPECT_EQ(mgr.lookupGeo(address("0.0.0.0")).size(), 1u);
  EXPECT_EQ(log().find("WARNING"), std::string::npos);
  EXPECT_TRUE(mgr.isConnected());
}

// Four threads make 600 calls of three kinds on one manager. Answers mixed up between callers
// would show as a wrong row count or a false policy, broken use of the session as a warning in the
// log.
TEST_F(GeoTest, ConcurrentCallersShareTheConnection) {
  location(1, "US", "A", 1, 1);
  block(167772160u, 184549375u, 1);
  const FileId id = fileIdOf({9});
  ASSERT_TRUE(mgr.insertMedia({media(id.toString())}, 0));
  // Threads only count their mistakes; the result is checked once after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (mgr.lookupGeo(address("10.9.8.7")).size() != 1) ++wrong;
        if (!mgr.mediaExists(id)) ++wrong;
        // No policy was added, so the right answer here is the empty one.
        if (mgr.getPolicy(1).groupid != 0) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(log().find("WARNING"), std::string::npos);
}

// Does not use the fixture, whose SetUp demands a connection.
TEST(DBMgrUnreachable, EveryOperationGivesItsEmptyResult) {
  testutil::TempDir dir;
  Logger logger(dir.file("server.log"), 0);
  // The socket lies in the test's own new directory, where no server listens, so connecting fails
  // at once whatever databases run on the machine.
  DBMgr mgr(logger, "Driver={MariaDB Unicode};Socket=" + dir.file("no.sock") +
                        ";Database=rivu;User=tracker;Password=x;");
  EXPECT_FALSE(mgr.connect());
  const FileId f = fileIdOf({1});
  Peer peer(inet_addr("10.1.2.3"), 5000);
  // From here on each operation must return its empty or refusing value without a connection. A
  // login gets level 0 and access is denied, so an outage does not open anything.
  EXPECT_TRUE(mgr.getMedia(f).empty());
  EXPECT_FALSE(mgr.mediaExists(f));
  EXPECT_FALSE(mgr.insertMedia({MediaData{"u", 1, "e", f.toString()}}, 1));
  EXPECT_EQ(mgr.getGroupOfFile(f).groupid, 0);
  EXPECT_TRUE(mgr.getGroupMediaList().empty());
  EXPECT_TRUE(mgr.getAllPolicies().empty());
  EXPECT_EQ(mgr.getPolicy(1).groupid, 0);
  EXPECT_EQ(mgr.editPolicy(1, PolicyData{0, "n", "*", "+*|*|*;", "*", "*"}), 0);
  EXPECT_TRUE(mgr.getAllUsers().empty());
  EXPECT_EQ(mgr.getMonitorPrivilege("a", "b"), 0);
  EXPECT_FALSE(mgr.isAccessAllowed(f, peer));
  EXPECT_TRUE(mgr.lookupGeo(peer.getPublicEndpoint()).empty());
  EXPECT_FALSE(mgr.updateIpGeoLocation(peer.getPublicEndpoint(), "a", "b", "c", 1, 2));
  const std::string text = testutil::readFile(logger.fileName());
  EXPECT_EQ(text.find("|INFO|"), std::string::npos);
  // One line for the outage, with the driver's message and the node, however many operations
  // find the database away.
  size_t warnings = 0;
  // Steps on from one past each match, so every warning line is counted once.
  for (auto p = text.find("|WARNING|"); p != std::string::npos; p = text.find("|WARNING|", p + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << text;
  EXPECT_NE(text.find("|WARNING|Database unreachable: " + dir.file("no.sock") +
                      ": Can't connect to local server through socket '" + dir.file("no.sock") + "' (2) (SQL state HY000, error 2002)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tracker
