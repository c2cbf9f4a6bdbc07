// What the tracker refuses to do for a sender: handle a datagram longer than its buffer,
// create more peers than its limits allow, and send more reply bytes a second towards one
// address than its budget allows. Each refusal is counted into a WARNING.
#include <thread>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

using testutil::TrackerInstance;

class ServiceBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addMedia(db, fileId(1), "http://media.example/one.mp4", 1000, "mp4", 1);
    addPolicy(db, 1);
  }
  TrackerInstance start(const std::string& advanced) {
    TrackerInstance::Options o;
    o.dsn = db.dsn();
    o.extraAdvancedSettings = advanced;
    return TrackerInstance(o);
  }
  testutil::TestDatabase db;
};

TEST_F(ServiceBoundsTest, DatagramLongerThanTheBufferIsDroppedNotHandledCutShort) {
  TrackerInstance tracker = start("");
  TestPeer p("p", "127.0.0.5", tracker.endpoint());
  // Cut to the 64000-byte buffer this would be a well-formed heartbeat.
  std::vector<uint8_t> datagram = HeartBeatMsg(p.self(), "p").encode();
  const size_t body = 64000 - Msg::kHeaderSize;
  datagram[1] = static_cast<uint8_t>(body >> 8);
  datagram[2] = static_cast<uint8_t>(body);
  datagram.resize(65000, 0);
  ASSERT_TRUE(p.client().sendRaw(datagram));
  EXPECT_TRUE(p.silent(500));
  EXPECT_TRUE(tracker.waitForLog("|INFO|receiveMsg(): receivedSize=65000", 2000));
  EXPECT_TRUE(p.heartbeat());  // the tracker goes on
}

TEST_F(ServiceBoundsTest, NewPeersOverTheLimitsGetNoAnswer) {
  TrackerInstance tracker = start("MAX_PEERS_PER_ADDRESS=2\nMAX_PEERS=3\n");
  TestPeer a("a", "127.0.0.5", tracker.endpoint()), b("b", "127.0.0.5", tracker.endpoint()),
      c("c", "127.0.0.5", tracker.endpoint()), d("d", "127.0.0.6", tracker.endpoint()),
      e("e", "127.0.0.7", tracker.endpoint());
  ASSERT_TRUE(a.join({fileId(1)}));
  ASSERT_TRUE(b.join({}));
  c.client().send(JoinMsg(c.self(), "c", {}));
  EXPECT_TRUE(c.silent(300));  // a third id behind 127.0.0.5
  ASSERT_TRUE(d.join({}));
  e.client().send(JoinMsg(e.self(), "e", {}));
  EXPECT_TRUE(e.silent(300));  // a fourth peer in all
  EXPECT_TRUE(a.heartbeat());  // known peers are served as before
  EXPECT_TRUE(tracker.waitForLog(
      "|WARNING|Refused 1 new peers (more than 2 behind one public address, or 3 in all)", 2000));
  EXPECT_EQ(tracker.log().find("Adding an active client: Peer=[public endpoint=127.000.000.007"), std::string::npos);
}

TEST_F(ServiceBoundsTest, RepliesTowardsOneAddressStayWithinTheBudget) {
  // A heartbeat answer is a 40-byte datagram: seven fit into 300 bytes a second.
  TrackerInstance tracker = start("MAX_REPLY_BYTES_PER_ADDRESS=300\n");
  TestPeer p("p", "127.0.0.5", tracker.endpoint());
  TestPeer other("o", "127.0.0.6", tracker.endpoint());
  for (int i = 0; i < 30; ++i) p.client().send(HeartBeatMsg(p.self(), "p"));
  int replies = 0;
  while (p.client().receive(300)) ++replies;
  EXPECT_GE(replies, 7);
  EXPECT_LE(replies, 14);  // the burst may straddle two seconds
  EXPECT_TRUE(tracker.waitForLog("|WARNING|Dropped ", 2000));
  EXPECT_TRUE(other.heartbeat());  // another address has a budget of its own
}

}  // namespace
}  // namespace e2e
