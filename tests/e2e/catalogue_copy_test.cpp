// The tracker serving from its in-memory copies of the catalogue and of the location table:
// changes made by other tools show up within the refresh period, a database outage is
// bridged for CATALOGUE_MAX_AGE and then refused until the database is back, and a
// location that a peer contributes is used for the next join of its address.
#include <thread>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

using testutil::TrackerInstance;

void fillCatalogue(testutil::TestDatabase& db) {
  addMedia(db, fileId(1), "http://media.example/one.mp4", 1000, "mp4", 1);
  addPolicy(db, 1);
  addLocation(db, 1, ipnum(127, 0, 0, 0), ipnum(127, 255, 255, 255), "Rome", "07", "IT", 41.9f, 12.5f);
}

TrackerInstance::Options withRefresh(const std::string& dsn, int refreshMs, int maxAgeMs = 60000) {
  TrackerInstance::Options o;
  o.dsn = dsn;
  o.extraDaemonSettings =
      "CATALOGUE_REFRESH=" + std::to_string(refreshMs) + "\nCATALOGUE_MAX_AGE=" + std::to_string(maxAgeMs) + "\n";
  return o;
}

TEST(CatalogueCopy, RowsAddedByOtherToolsAreServedWithinTheRefresh) {
  testutil::TestDatabase db;
  fillCatalogue(db);
  TrackerInstance tracker(withRefresh(db.dsn(), 300));
  TestPeer q("q", "127.0.0.5", tracker.endpoint());
  auto before = q.query(fileId(2));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->getStatusCode(), 1);

  addMedia(db, fileId(2), "http://media.example/two.mp4", 2000, "mp4", 1);
  // Within a few refresh periods (change times have whole seconds); the bound leaves room
  // for a busy machine.
  ASSERT_TRUE(testutil::eventually(6000, [&] {
    auto r = q.query(fileId(2));
    return r && r->getStatusCode() == 0 && r->getURL() == "http://media.example/two.mp4";
  }));
}

TEST(CatalogueCopy, OutageIsBridgedForTheMaximumAgeThenRefusedUntilTheDatabaseIsBack) {
  testutil::PrivateServer server;
  ASSERT_TRUE(server.started());
  testutil::TestDatabase db(server.dsn());
  fillCatalogue(db);
  // The maximum age leaves room for the server's own shutdown, which stops new connections
  // at once but may take seconds to finish on a busy machine.
  TrackerInstance tracker(withRefresh(db.dsn(), 200, 6000));
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  TestPeer q("q", "127.0.0.6", tracker.endpoint());
  ASSERT_TRUE(a.join({fileId(1)}));
  auto served = [&] {
    auto r = q.query(fileId(1));
    return r && r->getStatusCode() == 0 && r->getSenders().size() == 1;
  };
  ASSERT_TRUE(served());

  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(served());  // the copy answers while it is young enough
  ASSERT_TRUE(testutil::eventually(15000, [&] {
    auto r = q.query(fileId(1));
    return r && r->getStatusCode() == 1;
  }));
  EXPECT_TRUE(tracker.waitForLog("|WARNING|Catalogue copy is older than 6000 ms", 2000));

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(testutil::eventually(10000, served));  // the same process, no restart
  EXPECT_TRUE(tracker.waitForLog("|WARNING|Catalogue loaded from the database again", 2000));
  EXPECT_TRUE(tracker.process().running());
}

TEST(CatalogueCopy, ContributedLocationServesTheNextJoinOfThatAddress) {
  testutil::TestDatabase db;
  fillCatalogue(db);
  TrackerInstance tracker(withRefresh(db.dsn(), 3600000));
  ASSERT_TRUE(tracker.waitForLog("Location table loaded: 1 ranges", 10000));
  TestPeer contributor("c", "127.0.0.20", tracker.endpoint());
  contributor.client().send(UpdateIPGeoLocMsg(contributor.self(), "Lyon", "ARA", "FR", 45.76f, 4.84f));
  auto ack = contributor.expect<UpdateIPGeoLocMsg_Ack>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->getStatus(), 1);

  // No reload comes within this test's life: the answer is the copy's own.
  TestPeer next("n", "127.0.0.20", tracker.endpoint());
  auto joined = next.join({});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->getCity(), "Lyon");
  EXPECT_EQ(joined->getCountry(), "FR");
  TestPeer elsewhere("e", "127.0.0.21", tracker.endpoint());
  auto other = elsewhere.join({});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->getCity(), "Rome");
}

}  // namespace
}  // namespace e2e
