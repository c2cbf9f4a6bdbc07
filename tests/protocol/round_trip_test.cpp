// Every message a peer sends is read back by the tracker, and every tracker reply by a peer.
#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "wire_util.h"

using namespace tracker;
using namespace wiretest;

namespace {
// The three endpoints all differ, so a reader that mixes them up fails the comparison.
const Peer kPeer(Endpoint::fromDotted("127.0.0.5", 6000), Endpoint::fromDotted("10.1.1.5", 6001),
                 Endpoint::fromDotted("127.0.0.5", 6002));
// The sender of the tracker's replies. One address and port fill all its endpoints.
const Peer kOwn(Endpoint::fromDotted("127.0.0.1", 12345).addr, 12345);

// Ids from different arguments differ in the first byte only, and the last byte is 0xFF, so an id
// cut short or shifted does not compare equal.
FileId file(uint8_t first) {
  uint8_t raw[16] = {first, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xFF};
  return FileId(raw);
}

// Encodes the message, parses it as the tracker would and checks what all messages share: sender,
// file id, body length and text. The result is null after a recorded failure, so callers test it
// before checking the fields of their own type.
template <typename T>
std::unique_ptr<T> trackerReads(const Msg& sent) {
  auto got = parseAs<T>(sent.encode());
  EXPECT_NE(got, nullptr) << sent.toString();
  if (got) {
    EXPECT_TRUE(got->getReqPeer() == sent.getReqPeer());
    EXPECT_TRUE(got->getReqmedia() == sent.getReqmedia());
    EXPECT_EQ(got->getBodyLength(), sent.getBodyLength());
    EXPECT_EQ(got->toString(), sent.toString());
  }
  return got;
}

template <typename T>
std::unique_ptr<T> peerReads(const Msg& sent) {
  // The true selects parsePeerSideMsg, which accepts a different set of messages from the
  // tracker's parser.
  auto got = parseAs<T>(sent.encode(), true);
  EXPECT_NE(got, nullptr) << sent.toString();
  if (got) {
    EXPECT_TRUE(got->getReqPeer() == sent.getReqPeer());
    EXPECT_TRUE(got->getReqmedia() == sent.getReqmedia());
    EXPECT_EQ(got->toString(), sent.toString());
  }
  return got;
}
}  // namespace

TEST(RoundTrip, PeerToTracker) {
  if (auto m = trackerReads<HeartBeatMsg>(HeartBeatMsg(kPeer, "peer-1"))) {
    EXPECT_EQ(m->getPeerid(), "peer-1");
  }

  // The all-zero id at the end must count as a list entry, not as the end of the list, so three
  // ids come back.
  if (auto m = trackerReads<JoinMsg>(JoinMsg(kPeer, "peer-1", {file(1), file(2), FileId()}))) {
    ASSERT_EQ(m->getPreloadedMedia().size(), 3u);
    EXPECT_TRUE(m->getPreloadedMedia()[1] == file(2));
    EXPECT_TRUE(m->getPreloadedMedia()[2] == FileId());
  }

  if (auto m = trackerReads<QueryMsg>(QueryMsg(kPeer, file(7), "peer-1"))) {
    EXPECT_EQ(m->getPeerid(), "peer-1");
  }

  const TrafficStats t1(kOwn, 1, 2, -3, 4, 5, 6, 7, 4000000000u, 9);
  // Holds the extremes of the signed and unsigned counters. It is sent second and is the one
  // checked, so the reader must also step over the first record by the right size.
  const TrafficStats t2(kPeer, 0xFFFFFFFFu, INT32_MIN, INT32_MAX, 0, 1, -1, 0, 1, 0xFFFFFFFFu);
  if (auto m = trackerReads<UpdateMsg>(
          UpdateMsg(kPeer, file(3), "peer-1", {t1, t2}, 2, 123456789u))) {
    ASSERT_EQ(m->getStats().size(), 2u);
    const TrafficStats b = m->getStats()[1];
    EXPECT_TRUE(b.sender == kPeer);
    EXPECT_EQ(b.durTime, 0xFFFFFFFFu);
    EXPECT_EQ(b.sndCtrlMsg, INT32_MIN);
    EXPECT_EQ(b.rcvCtrlMsg, INT32_MAX);
    EXPECT_EQ(b.sndDataMsg, -1);
    EXPECT_EQ(b.rcvDataByte, 0xFFFFFFFFu);
    EXPECT_EQ(m->getStatus(), 2);
    EXPECT_EQ(m->getFileLength(), 123456789u);
  }

  // A peer's request carries its peer id. The tracker's form in the next test is built without
  // one.
  if (auto m = trackerReads<NATConnMsg>(NATConnMsg(kPeer, file(4), "peer-1", kOwn, 0))) {
    EXPECT_EQ(m->getPeerid(), "peer-1");
    EXPECT_TRUE(m->getOther() == kOwn);
    EXPECT_EQ(m->getCommand(), 0);
  }

  // The length 10 covers five letters, a zero byte and four letters. The text must travel by
  // length, since stopping at the zero would return only "event".
  StatMsg stat(kPeer, "peer-1", 0xDEADBEEF, -7, std::string("event\0text", 10));
  if (auto m = parseAs<StatMsg>(stat.encode())) {
    EXPECT_EQ(m->getPeerid(), "peer-1");
    EXPECT_EQ(m->getSequence(), 0xDEADBEEFu);
    EXPECT_EQ(m->getStatType(), -7);
    EXPECT_EQ(m->getString(), std::string("event\0text", 10));
  } else {
    // parseAs returns null without recording anything, unlike trackerReads, so the failure has to
    // be added here.
    ADD_FAILURE() << "StatMsg";
  }

  if (auto m = trackerReads<LeaveMsg>(LeaveMsg(kPeer, "peer-1"))) {
    EXPECT_EQ(m->getPeerid(), "peer-1");
  }

  if (auto m = trackerReads<UpdateIPGeoLocMsg>(
          UpdateIPGeoLocMsg(kPeer, "IT", "Lazio", "Rome", 41.9f, 12.5f))) {
    EXPECT_EQ(m->getFirst(), "IT");
    EXPECT_EQ(m->getSecond(), "Lazio");
    EXPECT_EQ(m->getThird(), "Rome");
    // Exact float comparison is intended: the value must come back unchanged.
    EXPECT_EQ(m->getLatitude(), 41.9f);
    EXPECT_EQ(m->getLongitude(), 12.5f);
  }
}

TEST(RoundTrip, TrackerToPeer) {
  if (auto m = peerReads<JoinAckMsg>(
          JoinAckMsg(kOwn, kPeer.getPublicEndpoint(), "Rome", "07", "IT", 2))) {
    EXPECT_EQ(m->getPubAddr(), kPeer.getPublicEndpoint());
    // The separators keep the field boundaries visible, so text that slips from one field into the
    // next is noticed.
    EXPECT_EQ(m->getCity() + "|" + m->getRegion() + "|" + m->getCountry(), "Rome|07|IT");
    EXPECT_EQ(m->getPrimIndex(), 2);
  }

  peerReads<HeartBeatMsg>(HeartBeatMsg(kOwn, kPeer));
  peerReads<LeaveAckMsg>(LeaveAckMsg(kOwn, FileId()));

  // The short form carries just a status code. The long form below, built with senders and a URL,
  // reads back as status 0.
  if (auto m = peerReads<ResponseMsg>(ResponseMsg(kOwn, file(9), 1))) {
    EXPECT_EQ(m->getStatusCode(), 1);
  }

  std::vector<Peer> senders;
  // Public ports 7000 to 7015 and private ports 0 to 15 make each sender unique, so a lost,
  // repeated or reordered entry breaks the list comparison.
  for (int i = 0; i < 16; ++i)
    senders.emplace_back(Endpoint::fromDotted("127.0.1.1", static_cast<uint16_t>(7000 + i)),
                         Endpoint::fromDotted("10.0.0.1", static_cast<uint16_t>(i)),
                         Endpoint::fromDotted("127.0.1.1", 1));
  if (auto m = peerReads<ResponseMsg>(
          ResponseMsg(kOwn, file(9), senders, 1 << 30, "http://media/x.mp4", "mp4", 2))) {
    EXPECT_EQ(m->getStatusCode(), 0);
    EXPECT_EQ(m->getStatsCode(), 2);
    EXPECT_EQ(m->getURL(), "http://media/x.mp4");
    EXPECT_EQ(m->getFileLength(), 1u << 30);
    EXPECT_EQ(m->getEncType(), "mp4");
    EXPECT_EQ(m->getSenders(), senders);
  }

  if (auto m = peerReads<NATConnMsg>(NATConnMsg(kOwn, file(4), kPeer, 1))) {
    EXPECT_TRUE(m->getOther() == kPeer);
    EXPECT_EQ(m->getCommand(), 1);
  }

  if (auto m = peerReads<StatAckMsg>(StatAckMsg(kOwn, 0xFFFFFFFFu))) {
    EXPECT_EQ(m->getSequence(), 0xFFFFFFFFu);
  }

  if (auto m = peerReads<UpdateIPGeoLocMsg_Ack>(UpdateIPGeoLocMsg_Ack(kOwn, 1, "IT", "Lazio", "Rome"))) {
    EXPECT_EQ(m->getStatus(), 1);
    EXPECT_EQ(m->getFirst() + m->getSecond() + m->getThird(), "ITLazioRome");
  }
  // Status 2 must parse as well as status 1.
  if (auto m = peerReads<UpdateIPGeoLocMsg_Ack>(UpdateIPGeoLocMsg_Ack(kOwn, 2, "IT", "Lazio", "Rome"))) {
    EXPECT_EQ(m->getStatus(), 2);
  }
}

TEST(RoundTrip, PeerSideRefusesMessagesMeantForTheTracker) {
  // HeartBeatMsg and NATConnMsg are left out because the peer side does accept them, as the test
  // above shows. parseExact also returns null for a bad length, but the tracker-side test shows
  // that these six types encode to datagrams that parse there.
  const std::unique_ptr<Msg> sent[] = {
      std::make_unique<JoinMsg>(kPeer, "p", std::vector<FileId>{}),
      std::make_unique<QueryMsg>(kPeer, file(1), "p"),
      std::make_unique<UpdateMsg>(kPeer, file(1), "p", std::vector<TrafficStats>{}, 1, 0),
      std::make_unique<StatMsg>(kPeer, "p", 1, 0, "s"),
      std::make_unique<LeaveMsg>(kPeer, "p"),
      std::make_unique<UpdateIPGeoLocMsg>(kPeer, "a", "b", "c", 0.f, 0.f),
  };
  for (const auto& m : sent) EXPECT_EQ(parseExact(m->encode(), true), nullptr) << m->toString();
}
