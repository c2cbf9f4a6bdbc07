// The tracker binary serving real UDP peers on loopback, against a private test database.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

using testutil::TrackerInstance;

// f1, f2: open group 1. f3: group 2, whose policy refuses loopback. f4: no group.
// f5: open group 1 but no media row. Every loopback address is in Rome.
class PeerServiceTest : public ::testing::Test {
 protected:
  // Each test gets a new fixture, and so its own database object. The rows go in here, before any
  // test calls start(), so the tracker finds them when it comes up.
  void SetUp() override {
    addMedia(db, fileId(1), "http://media.example/one.mp4", 1000000, "mp4", 1);
    addMedia(db, fileId(2), "http://media.example/two.flv", 2000, "flv", 1);
    addMedia(db, fileId(3), "http://media.example/three.mp4", 3000, "mp4", 2);
    addMedia(db, fileId(4), "http://media.example/four.mp4", 4000, "mp4");
    linkGroup(db, fileId(5), 1);
    addPolicy(db, 1);
    addPolicy(db, 2, "~127.0.0.0/8");
    addLocation(db, 1, ipnum(127, 0, 0, 0), ipnum(127, 255, 255, 255), "Rome", "07", "IT", 41.9f, 12.5f);
  }

  // The default sweep period is 10800000 ms, three hours, so no peer times out during a test
  // unless the test passes a short period itself.
  TrackerInstance start(const std::string& algo = "NETWORK", int hbgTimeout = 10800000,
                        const std::string& advanced = "") {
    TrackerInstance::Options o;
    o.dsn = db.dsn();
    o.algo = algo;
    o.hbgTimeout = hbgTimeout;
    o.extraAdvancedSettings = advanced;
    return TrackerInstance(o);
  }

  // Belongs to the fixture while trackers are locals of the test body, so the database outlives
  // the tracker that uses it.
  testutil::TestDatabase db;
};

TEST_F(PeerServiceTest, JoinThenQueriesInNetworkOrderWithPolicies) {
  TrackerInstance tracker = start("NETWORK");
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  TestPeer b("b", "127.0.0.9", tracker.endpoint());
  TestPeer c("c", "127.1.1.1", tracker.endpoint());
  TestPeer r("r", "127.0.0.7", tracker.endpoint());

  // The default-constructed id in the middle must neither fail the join nor end the list. The
  // later query for file 2 shows that the entry behind it was still registered.
  auto ack = a.join({fileId(1), FileId(), fileId(2)});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->getPubAddr(), a.endpoint());
  EXPECT_EQ(ack->getCity(), "Rome");
  EXPECT_EQ(ack->getRegion(), "07");
  EXPECT_EQ(ack->getCountry(), "IT");
  EXPECT_EQ(ack->getPrimIndex(), 0);
  // c joins before b on purpose: an answer in join order would be a, c, b and fail the check
  // below.
  ASSERT_TRUE(c.join({fileId(1)}));
  ASSERT_TRUE(b.join({fileId(1)}));

  // r never joins. A query needs no earlier registration and doesn't make the asker a holder, so r
  // is missing from the senders.
  auto one = r.query(fileId(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->getStatusCode(), 0);
  EXPECT_EQ(one->getStatsCode(), 2);
  EXPECT_EQ(one->getURL(), "http://media.example/one.mp4");
  EXPECT_EQ(one->getFileLength(), 1000000u);
  EXPECT_EQ(one->getEncType(), "mp4");
  EXPECT_EQ(publicEndpoints(one->getSenders()), (std::vector<Endpoint>{a.endpoint(), b.endpoint(), c.endpoint()}));

  auto two = r.query(fileId(2));
  ASSERT_TRUE(two);
  EXPECT_EQ(publicEndpoints(two->getSenders()), std::vector<Endpoint>{a.endpoint()});

  // Two different reasons, a policy that refuses the address and a file without a group, must give
  // the same refusal: status 1 and a body of length 1.
  for (int refused : {3, 4}) {
    auto denied = r.query(fileId(refused));
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->getStatusCode(), 1) << "file " << refused;
    EXPECT_EQ(denied->getBodyLength(), 1);
  }
  // The open group alone decides that the query succeeds. The missing media row only leaves the
  // URL empty and the length zero, and it must not turn the answer into a refusal.
  auto noMedia = r.query(fileId(5));
  ASSERT_TRUE(noMedia);
  EXPECT_EQ(noMedia->getStatusCode(), 0);
  EXPECT_EQ(noMedia->getURL(), "");
  EXPECT_EQ(noMedia->getFileLength(), 0u);
  EXPECT_TRUE(noMedia->getSenders().empty());

  const std::string log = tracker.log();
  EXPECT_NE(log.find("Adding an active client: Peer=[public endpoint=" + a.endpoint().toString()), std::string::npos);
  // The newline in the pattern ties the match to the end of the line, so a longer peerid that
  // starts with "a" would not satisfy it.
  EXPECT_NE(log.find("; peerid=a\n"), std::string::npos);
}

TEST_F(PeerServiceTest, GeolocationOrderNearestFirst) {
  db.exec("DELETE FROM `geo_city_lite_blocks`");
  addLocation(db, 10, ipnum(127, 0, 0, 0), ipnum(127, 0, 0, 255), "A", "", "AA", 10, 10);
  addLocation(db, 11, ipnum(127, 0, 1, 0), ipnum(127, 0, 1, 255), "B", "", "BB", 50, 50);
  addLocation(db, 12, ipnum(127, 0, 2, 0), ipnum(127, 0, 2, 255), "C", "", "CC", 11, 12);
  // The requester sits at (10, 11): about 1 degree from near at (10, 10), 1.4 from mid at (11, 12)
  // and 56 from far at (50, 50).
  addLocation(db, 13, ipnum(127, 0, 3, 0), ipnum(127, 0, 3, 255), "R", "", "RR", 10, 11);
  TrackerInstance tracker = start("GEOLOCATION");
  TestPeer near("near", "127.0.0.2", tracker.endpoint());
  TestPeer far("far", "127.0.1.2", tracker.endpoint());
  TestPeer mid("mid", "127.0.2.2", tracker.endpoint());
  TestPeer r("r", "127.0.3.2", tracker.endpoint());
  // Joins run in the reverse of the expected order. Address closeness would not give that order
  // either: mid shares 23 leading bits with the requester, near and far only 22, so mid would come
  // first.
  ASSERT_TRUE(far.join({fileId(1)}));
  ASSERT_TRUE(mid.join({fileId(1)}));
  ASSERT_TRUE(near.join({fileId(1)}));
  auto answer = r.query(fileId(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(publicEndpoints(answer->getSenders()),
            (std::vector<Endpoint>{near.endpoint(), mid.endpoint(), far.endpoint()}));
}

// With 20 holders, four more than an answer may list, the cap has to take effect. The order is
// random, so the test checks membership and count, not positions.
TEST_F(PeerServiceTest, RandomOrderGivesAtMostSixteenDistinctHolders) {
  TrackerInstance tracker = start("RANDOM");
  std::vector<std::unique_ptr<TestPeer>> peers;
  std::set<std::pair<uint32_t, uint16_t>> holders;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(std::make_unique<TestPeer>("p" + std::to_string(i), "127.0.0." + std::to_string(10 + i),
                                               tracker.endpoint()));
    ASSERT_TRUE(peers.back()->join({fileId(1)}));
    holders.insert({peers.back()->endpoint().addr, peers.back()->endpoint().port});
  }
  TestPeer r("r", "127.0.0.7", tracker.endpoint());
  auto answer = r.query(fileId(1));
  ASSERT_TRUE(answer);
  // A set drops repeats, so 16 entries here together with 16 senders in the answer prove that no
  // holder was listed twice.
  std::set<std::pair<uint32_t, uint16_t>> seen;
  for (const Endpoint& e : publicEndpoints(answer->getSenders())) {
    EXPECT_TRUE(holders.count({e.addr, e.port}));
    seen.insert({e.addr, e.port});
  }
  EXPECT_EQ(answer->getSenders().size(), 16u);
  EXPECT_EQ(seen.size(), 16u);
}

TEST_F(PeerServiceTest, PeerSeenFromNewPortIsToldAndListedThere) {
  TrackerInstance tracker = start();
  TestPeer before("mover", "127.0.0.5", tracker.endpoint());
  ASSERT_TRUE(before.join({fileId(1)}));
  // Same peerid and address but a second socket. The first one stays open, so the two can't share
  // a port, and the test can also check that nothing is sent to the old one.
  TestPeer after("mover", "127.0.0.5", tracker.endpoint());
  after.client().send(HeartBeatMsg(after.self(), "mover"));
  // The heartbeat is sent by hand because two replies are due: first a join acknowledgement
  // carrying the new public endpoint, then the usual heartbeat answer.
  auto told = after.expect<JoinAckMsg>();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->getPubAddr(), after.endpoint());
  EXPECT_EQ(told->getCity(), "Rome");
  EXPECT_TRUE(after.expect<HeartBeatMsg>());
  EXPECT_TRUE(before.silent(200));

  TestPeer r("r", "127.0.0.7", tracker.endpoint());
  auto answer = r.query(fileId(1));
  ASSERT_TRUE(answer);
  // The mover never joined again from the new port, so its file registration must have followed
  // the peerid. A single entry also shows that the old endpoint is gone.
  EXPECT_EQ(publicEndpoints(answer->getSenders()), std::vector<Endpoint>{after.endpoint()});
  EXPECT_NE(tracker.log().find("Peer details have changed of peerid=mover"), std::string::npos);
}

TEST_F(PeerServiceTest, LeaveRemovesThePeerEverywhere) {
  TrackerInstance tracker = start();
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  TestPeer b("b", "127.0.0.9", tracker.endpoint());
  ASSERT_TRUE(a.join({fileId(1), fileId(2)}));
  ASSERT_TRUE(b.join({fileId(1)}));
  a.client().send(LeaveMsg(a.self(), "a"));
  std::vector<uint8_t> raw = a.client().receiveRaw(3000);
  // The reply is a bare 40-byte header without a body, and its first byte is the message type.
  ASSERT_EQ(raw.size(), 40u);
  EXPECT_EQ(raw[0], 10);

  TestPeer r("r", "127.0.0.7", tracker.endpoint());
  auto one = r.query(fileId(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(publicEndpoints(one->getSenders()), std::vector<Endpoint>{b.endpoint()});
  // a was the only holder of file 2, so the list becomes empty, while file 1 above keeps b. Both
  // files must be checked, since one leave has to clear every registration.
  auto two = r.query(fileId(2));
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->getSenders().empty());
  EXPECT_TRUE(tracker.waitForLog("Removing a client: Peer=[public endpoint=" + a.endpoint().toString(), 2000));
}

TEST_F(PeerServiceTest, SilentPeerTimesOutWhileActivePeerStays) {
  TrackerInstance tracker = start("NETWORK", 1000);
  TestPeer quiet("quiet", "127.0.0.5", tracker.endpoint());
  TestPeer busy("busy", "127.0.0.9", tracker.endpoint());
  ASSERT_TRUE(quiet.join({fileId(1)}));
  ASSERT_TRUE(busy.join({fileId(1)}));
  // Two sweeps take at most 2 s after the last message; give it 3.2 s while busy keeps talking.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
  // A heartbeat about every 250 ms gives busy several messages within each 1000 ms sweep period,
  // so no sweep should find it silent. quiet sends nothing after its join.
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(busy.heartbeat());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const std::string log = tracker.log();
  EXPECT_NE(log.find("Timed-out peer: Peer=[public endpoint=" + quiet.endpoint().toString()), std::string::npos);
  EXPECT_EQ(log.find("Timed-out peer: Peer=[public endpoint=" + busy.endpoint().toString()), std::string::npos);
  TestPeer r("r", "127.0.0.7", tracker.endpoint());
  auto answer = r.query(fileId(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(publicEndpoints(answer->getSenders()), std::vector<Endpoint>{busy.endpoint()});
}

TEST_F(PeerServiceTest, UpdatesAddTheReporterToTheFile) {
  TrackerInstance tracker = start();
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  TestPeer b("b", "127.0.0.9", tracker.endpoint());
  const Peer src = b.self();
  // Neither peer joins, so the update alone must register its sender. The traffic entry names b as
  // the source, yet only the reporter a may appear under file 1.
  a.update(fileId(1), 1, 1000000, {TrafficStats(src, 5, 0, 0, 0, 0, 0, 0, 0, 400000)});
  b.update(fileId(2), 2, 2000);
  // Updates have no acknowledgement to wait for, so this pause also gives the tracker time to
  // process them before the queries.
  EXPECT_TRUE(a.silent(300));  // no reply to updates
  TestPeer r("r", "127.0.0.7", tracker.endpoint());
  auto one = r.query(fileId(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(publicEndpoints(one->getSenders()), std::vector<Endpoint>{a.endpoint()});
  auto two = r.query(fileId(2));
  ASSERT_TRUE(two);
  EXPECT_EQ(publicEndpoints(two->getSenders()), std::vector<Endpoint>{b.endpoint()});
}

TEST_F(PeerServiceTest, NatRequestIsRelayedOnlyToLivePeers) {
  TrackerInstance tracker = start();
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  TestPeer b("b", "127.0.0.9", tracker.endpoint());
  TestPeer stranger("s", "127.0.0.11", tracker.endpoint());  // a real socket that never talked to the tracker
  // An empty file list is enough: joining makes a peer live for relaying even when it holds
  // nothing.
  ASSERT_TRUE(a.join({}));
  ASSERT_TRUE(b.join({}));

  a.client().send(NATConnMsg(a.self(), fileId(1), "a", b.self(), 0));
  std::vector<uint8_t> relayed = b.client().receiveRaw(3000);
  ASSERT_EQ(relayed.size(), 59u);
  EXPECT_EQ(relayed[0], 6);
  // The last byte is the command. It was sent as 0 and arrives as 1, which marks the request as
  // relayed.
  EXPECT_EQ(relayed.back(), 1);
  auto msg = Msg::parsePeerSideMsg(relayed.data());
  ASSERT_TRUE(msg);
  auto* nat = dynamic_cast<NATConnMsg*>(msg.get());
  ASSERT_TRUE(nat);
  EXPECT_EQ(nat->getCommand(), 1);
  // The request named b as the other peer. The relayed copy names a instead, so b learns whom to
  // contact.
  EXPECT_EQ(nat->getOther().getPublicEndpoint(), a.endpoint());
  EXPECT_EQ(nat->getReqmedia(), fileId(1));

  a.client().send(NATConnMsg(a.self(), fileId(1), "a", stranger.self(), 0));
  a.client().send(NATConnMsg(a.self(), fileId(1), "a", b.self(), 1));  // already relayed: not again
  // Both sends come before the waits, so this longest wait also covers the time in which b or a
  // could have received something.
  EXPECT_TRUE(stranger.silent(400));
  EXPECT_TRUE(b.silent(100));
  EXPECT_TRUE(a.silent(100));
  EXPECT_TRUE(tracker.waitForLog("NATConnMsg not relayed: no live peer at " + stranger.endpoint().toString(), 2000));
}

TEST_F(PeerServiceTest, StatisticsAndLocationUpdates) {
  TrackerInstance tracker = start();
  TestPeer a("a", "127.0.0.50", tracker.endpoint());
  // 258 is 1 * 256 + 2, so the sequence needs two bytes. Keeping only the low byte would return 2,
  // and swapping the two would return 513.
  a.client().send(StatMsg(a.self(), "a", 258, 2, "playback started"));
  auto statAck = a.expect<StatAckMsg>();
  ASSERT_TRUE(statAck);
  EXPECT_EQ(statAck->getSequence(), 258u);

  a.client().send(UpdateIPGeoLocMsg(a.self(), "Paris", "11", "FR", 48.85f, 2.35f));
  auto geoAck = a.expect<UpdateIPGeoLocMsg_Ack>();
  ASSERT_TRUE(geoAck);
  EXPECT_EQ(geoAck->getStatus(), 1);
  EXPECT_EQ(geoAck->getFirst(), "Paris");
  EXPECT_EQ(geoAck->getSecond(), "11");
  EXPECT_EQ(geoAck->getThird(), "FR");

  // A different peerid at the same address gets Paris, so the update is stored by address and not
  // by peer.
  TestPeer newcomer("n", "127.0.0.50", tracker.endpoint());
  auto ack = newcomer.join({});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->getCity(), "Paris");
  EXPECT_EQ(ack->getRegion(), "11");
  EXPECT_EQ(ack->getCountry(), "FR");
  // The next address still gets Rome: the update must not relabel the whole loopback range that
  // contained 127.0.0.50.
  TestPeer elsewhere("e", "127.0.0.51", tracker.endpoint());
  auto other = elsewhere.join({});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->getCity(), "Rome");
}

TEST_F(PeerServiceTest, MalformedDatagramsGetNoAnswer) {
  TrackerInstance tracker = start();
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  std::vector<std::vector<uint8_t>> bad;
  // One byte less than the 40-byte header.
  bad.push_back(std::vector<uint8_t>(39, 0));                       // too short
  std::vector<uint8_t> wrongLength(45, 0);
  wrongLength[0] = 0;
  wrongLength[2] = 4;                                                // says 4, carries 5
  bad.push_back(wrongLength);
  // The length field matches the single body byte, so the type is the only thing wrong with this
  // datagram.
  std::vector<uint8_t> unknownType(41, 0);
  unknownType[0] = 11;
  unknownType[2] = 1;
  bad.push_back(unknownType);
  std::vector<uint8_t> truncatedJoin(41, 0);
  truncatedJoin[0] = 1;
  truncatedJoin[2] = 1;                                              // no list count byte
  bad.push_back(truncatedJoin);
  std::vector<uint8_t> emptyHeartbeat(40, 0);                       // no peerid count byte
  bad.push_back(emptyHeartbeat);
  // The fixed seed yields the same junk on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 50; ++i) {
    std::vector<uint8_t> junk(1 + rng() % 200);
    for (auto& x : junk) x = static_cast<uint8_t>(rng());
    // Shorter junk is already invalid by size. From 40 bytes on, a first byte of 0 to 10 could be
    // a real type and might earn an answer, so it is replaced.
    if (junk.size() >= 40 && junk[0] <= 10) junk[0] = 200;          // keep it invalid
    bad.push_back(junk);
  }
  for (const auto& d : bad) a.client().sendRaw(d);
  EXPECT_TRUE(a.silent(500));
  // Silence alone could also mean a dead tracker. The answered heartbeat shows that it still
  // serves the very socket that sent the bad datagrams.
  EXPECT_TRUE(a.heartbeat());
  EXPECT_NE(tracker.log().find("receiveMsg(): receivedSize=39"), std::string::npos);
  EXPECT_NE(tracker.log().find("ConnMgr() constructor: receiveMsg returned null"), std::string::npos);
}

// The handler pool behind three receivers wakes no more handlers at once than the processors
// the receivers leave (two at least, the processors at most), and serves as before.
TEST_F(PeerServiceTest, ThePoolLeavesTheReceiversTheirProcessors) {
  TrackerInstance tracker = start("NETWORK", 10800000, "RECEIVE_THREADS=3\n");
  ASSERT_TRUE(tracker.waitForLog("running at once (", 2000));
  const std::string log = tracker.log();
  const size_t at = log.find(" threads, at most ");
  ASSERT_NE(at, std::string::npos) << log;
  int running = 0;
  int processors = 0;
  ASSERT_EQ(std::sscanf(log.c_str() + at, " threads, at most %d running at once (%d processors)", &running, &processors),
            2);
  EXPECT_EQ(running, std::min(processors, std::max(2, processors - 3))) << processors << " processors";
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  TestPeer b("b", "127.0.0.9", tracker.endpoint());
  ASSERT_TRUE(a.join({fileId(1)}));
  ASSERT_TRUE(b.join({fileId(1)}));
  auto answer = b.query(fileId(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(publicEndpoints(answer->getSenders()), (std::vector<Endpoint>{b.endpoint(), a.endpoint()}));
}

// Receivers on three sockets of the port that handle what they read themselves: peers from
// many addresses (spread over the sockets by the kernel) join, find each other, leave, and a
// malformed datagram is still dropped, as with the handler pool.
TEST_F(PeerServiceTest, ReceiversThatHandleWhatTheyReadServeLikeTheHandlerPool) {
  TrackerInstance tracker = start("NETWORK", 10800000, "RECEIVE_THREADS=3\nHANDLE_IN_RECEIVERS=1\n");
  EXPECT_TRUE(tracker.waitForLog("Handlers: the 3 receivers handle what they read", 2000));
  std::vector<std::unique_ptr<TestPeer>> peers;
  // Twelve holders stay below the limit of 16 senders, so each answer can list them all and the
  // exact counts below hold.
  for (int i = 0; i < 12; ++i) {
    peers.push_back(std::make_unique<TestPeer>("p" + std::to_string(i), "127.0.0." + std::to_string(10 + i),
                                               tracker.endpoint()));
    auto ack = peers.back()->join({fileId(1)});
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->getCity(), "Rome");
  }
  for (auto& p : peers) {
    auto answer = p->query(fileId(1));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->getURL(), "http://media.example/one.mp4");
    // The count of 12 includes the asker itself, since here every querying peer has joined the
    // file too.
    EXPECT_EQ(answer->getSenders().size(), 12u) << p->id();
  }
  peers[0]->client().send(LeaveMsg(peers[0]->self(), "p0"));
  // Waiting for the reply orders the steps: the next query comes from another socket and may be
  // read by another receiver, which could otherwise handle it before the leave.
  EXPECT_EQ(peers[0]->client().receiveRaw(3000).size(), 40u);
  auto after = peers[1]->query(fileId(1));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->getSenders().size(), 11u);
  peers[2]->client().sendRaw(std::vector<uint8_t>(39, 0));
  EXPECT_TRUE(peers[2]->silent(300));
  EXPECT_TRUE(tracker.waitForLog("receiveMsg(): receivedSize=39", 2000));
  EXPECT_TRUE(peers[2]->heartbeat());
}

}  // namespace
}  // namespace e2e
