// The tracker on a three-node Galera cluster of its own (scripts/galera.sh), with every node in
// DATABASE_DSN: a node killed under a closed-loop query load, and a node cut off from the
// others. Each test starts its cluster (about 20 s) and stops it at the end.
#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/galera_cluster.h"

namespace e2e {
namespace {

using testutil::GaleraCluster;
using testutil::TrackerInstance;

constexpr int kRefreshMs = 500;

void fillCatalogue(testutil::TestDatabase& db) {
  addMedia(db, fileId(1), "http://media.example/one.mp4", 1000, "mp4", 1);
  addPolicy(db, 1);
  addLocation(db, 1, ipnum(127, 0, 0, 0), ipnum(127, 255, 255, 255), "Rome", "07", "IT", 41.9f, 12.5f);
}

TrackerInstance::Options options(const std::string& dsn, int maxAgeMs) {
  TrackerInstance::Options o;
  o.dsn = dsn;
  o.extraDaemonSettings = "CATALOGUE_REFRESH=" + std::to_string(kRefreshMs) +
                          "\nCATALOGUE_MAX_AGE=" + std::to_string(maxAgeMs) + "\n";
  // The query load comes from one address as fast as it is answered.
  o.extraAdvancedSettings = "MAX_REPLY_BYTES_PER_ADDRESS=1000000000\n";
  return o;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Queries one file over and over from its own peer, each after the answer to the one before,
// until stopped (bounded in count): what matters is that every one is answered and served.
class QueryLoad {
 public:
  QueryLoad(const Endpoint& tracker, const FileId& file)
      : peer_("load", "127.0.0.9", tracker), file_(file), thread_([this] { run(); }) {}
  ~QueryLoad() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t served() const { return served_; }
  uint64_t refused() const { return refused_; }
  uint64_t unanswered() const { return unanswered_; }

 private:
  void run() {
    for (int i = 0; i < 200000 && !stop_; ++i) {
      std::unique_ptr<Msg> m = peer_.client().receive(0);  // nothing stray left over
      peer_.client().send(QueryMsg(peer_.self(), file_, peer_.id()));
      m = peer_.client().receive(3000);
      auto* r = dynamic_cast<ResponseMsg*>(m.get());
      if (!r) {
        ++unanswered_;
      } else if (r->getStatusCode() != 0) {
        ++refused_;
      } else {
        ++served_;
      }
    }
  }

  TestPeer peer_;
  FileId file_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> served_{0}, refused_{0}, unanswered_{0};
  std::thread thread_;
};

int64_t wallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time stamp of the first "Connected" line after sinceMs naming a node other than `left`.
int64_t firstConnectAfter(const std::string& log, int64_t sinceMs, const std::string& left) {
  const std::string marker = "|INFO|Connected to the database. Node: ";
  for (auto p = log.find(marker); p != std::string::npos; p = log.find(marker, p + 1)) {
    const auto lineStart = log.rfind('\n', p) == std::string::npos ? 0 : log.rfind('\n', p) + 1;
    const int64_t at = std::stoll(log.substr(lineStart, p - lineStart));
    const auto nodeStart = p + marker.size();
    const std::string node = log.substr(nodeStart, log.find('\n', nodeStart) - nodeStart);
    if (at >= sinceMs && node != left) return at;
  }
  return -1;
}

bool servesFile(TestPeer& q, const FileId& file, const std::string& url) {
  auto r = q.query(file);
  return r && r->getStatusCode() == 0 && r->getURL() == url;
}

TEST(GaleraFailover, NodeKilledUnderQueryLoadIsLeftAtOnceAndNothingIsRefused) {
  GaleraCluster cluster;
  ASSERT_TRUE(cluster.started());
  testutil::TestDatabase db(cluster.nodeDsn(1));
  fillCatalogue(db);
  // Every node in the tracker's connection string, node 1 first.
  const std::string dsn = testutil::dsnForDatabase(cluster.dsn(), db.name());
  TrackerInstance tracker(options(dsn, 60000));
  const std::string node1 = cluster.nodeAddress(1);
  ASSERT_TRUE(tracker.waitForLog("Location table loaded", 20000)) << tracker.log();
  ASSERT_GE(occurrences(tracker.log(), "Connected to the database. Node: " + node1 + "\n"), 3u) << tracker.log();

  TestPeer contributor("c", "127.0.0.20", tracker.endpoint());
  {
    QueryLoad load(tracker.endpoint(), fileId(1));
    ASSERT_TRUE(testutil::eventually(10000, [&] { return load.served() > 20; }));
    ASSERT_TRUE(cluster.kill(1));
    const int64_t killedMs = wallMillis();
    // Sent at once: the handlers' connection is still on node 1 and learns of its loss now.
    contributor.client().send(UpdateIPGeoLocMsg(contributor.self(), "Lyon", "ARA", "FR", 45.76f, 4.84f));
    auto ack = contributor.expect<UpdateIPGeoLocMsg_Ack>(10000);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->getStatus(), UpdateIPGeoLocMsg_Ack::kSuccess) << tracker.log();

    // The catalogue's next check finds node 1 gone and connects to the next node at once.
    ASSERT_TRUE(testutil::eventually(10000, [&] {
      return occurrences(tracker.log(), "Connected to the database. Node: ") >= 6;
    })) << tracker.log();
    // When the first connection opened elsewhere, by the log's own time stamps: a generous
    // bound, as a refresh period and a reconnect take well under a second here.
    const int64_t movedMs = firstConnectAfter(tracker.log(), killedMs, node1);
    ASSERT_GT(movedMs, 0) << tracker.log();
    EXPECT_LE(movedMs - killedMs, 2000) << "the tracker took " << movedMs - killedMs
                                        << " ms to move off the killed node\n" << tracker.log();

    // An edit made on node 3 alone is served within a refresh (plus the whole second of the
    // tables' change times, and room for a busy machine).
    testutil::DbConnection node3(testutil::dsnForDatabase(cluster.nodeDsn(3), db.name()));
    node3.exec("INSERT INTO `media` (`url`,`file_length`,`enc_type`,`id`) VALUES ('http://media.example/three.mp4', 3, "
               "'mp4', '" + fileId(3).toString() + "')");
    node3.exec("INSERT INTO `groups` (`groupid`,`fileid`) VALUES (1, '" + fileId(3).toString() + "')");
    TestPeer q("q", "127.0.0.21", tracker.endpoint());
    EXPECT_TRUE(testutil::eventually(kRefreshMs + 1000 + 3000,
                                     [&] { return servesFile(q, fileId(3), "http://media.example/three.mp4"); }))
        << tracker.log();
    load.stop();
    EXPECT_GT(load.served(), 20u);
    EXPECT_EQ(load.refused(), 0u) << tracker.log();
    EXPECT_EQ(load.unanswered(), 0u) << tracker.log();
  }
  const std::string log = tracker.log();
  // The location update was run again on the node that took over, after its lost session.
  EXPECT_NE(log.find("|WARNING|Database error on " + node1 + " in updateIpGeoLocation: "), std::string::npos) << log;
  EXPECT_NE(log.find("|WARNING|Running updateIpGeoLocation again on "), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "|WARNING|Database node " + node1 + " lost: "), 1u) << log;
  EXPECT_EQ(log.find("Database unreachable"), std::string::npos) << log;
  EXPECT_EQ(log.find("Connected to the database. Node: " + node1 + "\n", log.find("Location table loaded")),
            std::string::npos);
  // The contribution is in the cluster.
  testutil::DbConnection node2(testutil::dsnForDatabase(cluster.nodeDsn(2), db.name()));
  EXPECT_EQ(node2.queryText("SELECT `city` FROM `geo_city_lite_loc` WHERE `city` = 'Lyon'"), "Lyon");
  EXPECT_TRUE(tracker.process().running()) << tracker.process().exitDescription();
}

TEST(GaleraFailover, IsolatedNodeIsLeftWithinARefreshAndNothingStaleIsServed) {
  GaleraCluster cluster;
  ASSERT_TRUE(cluster.started());
  testutil::TestDatabase db(cluster.nodeDsn(1));
  fillCatalogue(db);
  const std::string dsn = testutil::dsnForDatabase(cluster.dsn(), db.name());
  // Longer than node 1 takes to find itself cut off (its reads wait meanwhile).
  constexpr int kMaxAgeMs = 10000;
  TrackerInstance tracker(options(dsn, kMaxAgeMs));
  const std::string node1 = cluster.nodeAddress(1);
  ASSERT_TRUE(tracker.waitForLog("Location table loaded", 20000)) << tracker.log();
  ASSERT_GE(occurrences(tracker.log(), "Connected to the database. Node: " + node1 + "\n"), 3u) << tracker.log();
  TestPeer q("q", "127.0.0.22", tracker.endpoint());
  ASSERT_TRUE(servesFile(q, fileId(1), "http://media.example/one.mp4"));

  ASSERT_TRUE(cluster.isolate(1, true));
  // Node 1 still answers (SELECT 1, the change check) but has left the Primary component.
  ASSERT_TRUE(testutil::eventually(30000, [&] { return cluster.status(1, "wsrep_cluster_status") == "non-Primary"; }))
      << cluster.status(1, "wsrep_cluster_status");
  // Within one refresh the catalogue and location connections are elsewhere (bounded with
  // room for a busy machine). Their reads may already have moved while node 1 still counted
  // itself in the Primary component: a read waits for the node to catch up with the cluster.
  const auto elsewhere = [&] {
    const std::string log = tracker.log();
    return occurrences(log, "Connected to the database. Node: ") -
           occurrences(log, "Connected to the database. Node: " + node1 + "\n");
  };
  ASSERT_TRUE(testutil::eventually(kRefreshMs * 2 + 3000, [&] { return elsewhere() >= 2; })) << tracker.log();
  const std::string moved = tracker.log();
  EXPECT_NE(moved.find("|WARNING|Database node " + node1 + " lost: "), std::string::npos) << moved;

  // What the working part of the cluster holds is what gets served.
  testutil::DbConnection node2(testutil::dsnForDatabase(cluster.nodeDsn(2), db.name()));
  node2.exec("INSERT INTO `media` (`url`,`file_length`,`enc_type`,`id`) VALUES ('http://media.example/two.mp4', 2, "
             "'mp4', '" + fileId(2).toString() + "')");
  node2.exec("INSERT INTO `groups` (`groupid`,`fileid`) VALUES (1, '" + fileId(2).toString() + "')");
  EXPECT_TRUE(testutil::eventually(kMaxAgeMs, [&] { return servesFile(q, fileId(2), "http://media.example/two.mp4"); }))
      << tracker.log();
  // No copy older than the maximum age is served: the catalogue is current from node 2 or 3.
  EXPECT_EQ(tracker.log().find("Catalogue copy is older than"), std::string::npos) << tracker.log();
  EXPECT_TRUE(tracker.process().running()) << tracker.process().exitDescription();
  cluster.isolate(1, false);
}

}  // namespace
}  // namespace e2e
