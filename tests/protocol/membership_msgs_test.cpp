/*
 * Covers the messages by which a peer joins, stays known and leaves, with the tracker's replies to
 * them. Tables of hand-written bodies fix which inputs are refused and which are read leniently,
 * and the encode tests fix the bytes sent back. The two parsing sides differ: the tracker wants an
 * id in a heartbeat and skips the body of a join acknowledgement, while a peer accepts an empty
 * heartbeat and reads the acknowledgement in full.
 */
#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "wire_util.h"

using namespace tracker;
using namespace wiretest;

namespace {
const std::string kId1 = "11111111111111111111111111111111";
// Ends in F so that its last byte differs from the others, which shows up an id read one byte off.
const std::string kId2 = "2222222222222222222222222222222F";

// The EXPECT does not stop the test: on bad hex it records a failure and the helper still returns
// f.
FileId fid(const std::string& h) {
  FileId f;
  EXPECT_TRUE(FileId::fromString(h, f));
  return f;
}
}  // namespace

// A body is a counted id, a signed list count and 16 bytes per file id. A list that announces more
// than the body holds fails the whole message; it is not shortened to the ids that fit.
TEST(JoinMsgDecode, BodyTable) {
  struct Row {
    const char* name;
    Bytes body;
    bool ok;
    std::string peerid;
    size_t files;
  } rows[] = {
      {"id abc, two ids", concat(hex("03 616263 02"), hex(kId1 + kId2)), true, "abc", 2},
      {"missing last byte", concat(hex("03 616263 02"), hex(kId1 + kId2.substr(0, 30))), false,
       "", 0},
      {"empty id, empty list", hex("00 00"), true, "", 0},
      {"bodyLength 1", hex("00"), false, "", 0},
      {"id count 200 is negative", concat(hex("C8 01"), hex(kId1)), true, "", 1},
      {"list count 0x80 is negative", hex("01 78 80"), true, "x", 0},
      {"trailing bytes ignored", concat(hex("01 78 01"), hex(kId1 + "FFFF")), true, "x", 1},
      {"id longer than body", hex("05 6162"), false, "", 0},
      {"empty body", Bytes(), false, "", 0},
  };
  for (const Row& r : rows) {
    auto m = parseAs<JoinMsg>(datagram(1, r.body));
    // An assertion, because the checks below only make sense once the outcome matches the row.
    // Refused rows then leave at the null test.
    ASSERT_EQ(m != nullptr, r.ok) << r.name;
    if (!m) continue;
    EXPECT_EQ(m->getPeerid(), r.peerid) << r.name;
    EXPECT_EQ(m->getPreloadedMedia().size(), r.files) << r.name;
  }
  auto two = parseAs<JoinMsg>(datagram(1, concat(hex("03 616263 02"), hex(kId1 + kId2))));
  ASSERT_NE(two, nullptr);
  // Checks the order as well as the content, which the size in the table cannot show.
  EXPECT_TRUE(two->getPreloadedMedia()[0] == fid(kId1));
  EXPECT_TRUE(two->getPreloadedMedia()[1] == fid(kId2));
}

TEST(JoinMsgPrint, Exact) {
  auto none = parseAs<JoinMsg>(datagram(1, hex("01 78 00")));
  ASSERT_NE(none, nullptr);
  // The list part closes with its own semicolon, so an empty list leaves two in a row.
  EXPECT_EQ(none->toString(), "MsgType=JoinMsg;peerid=x;preloaded_media.length=0;;");
  JoinMsg two(Peer(), "ab", {fid(kId1), fid(kId2)});
  EXPECT_EQ(two.toString(), "MsgType=JoinMsg;peerid=ab;preloaded_media.length=2;file[0]=" + kId1 +
                                "; file[1]=" + kId2 + "; ;");
}

TEST(JoinMsgEncode, PeerSideLayout) {
  JoinMsg j(Peer(), "abc", {fid(kId1)});
  // Id count, id, list count and one 16-byte file id: 21 bytes.
  EXPECT_EQ(j.getBodyLength(), 1 + 3 + 1 + 16);
  EXPECT_EQ(toHex(body(j)), toHex(concat(hex("03 616263 01"), hex(kId1))));
  // The list count travels as a signed byte: no more than 127 ids are sent.
  JoinMsg many(Peer(), "p", std::vector<FileId>(130, fid(kId1)));
  // Sent as it is, 130 would be 0x82, which the receiver reads as -126 and takes for an empty
  // list. The cap loses 3 ids instead of all of them.
  auto back = parseAs<JoinMsg>(many.encode());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getPreloadedMedia().size(), 127u);
}

// The count must be present and, when positive, be covered by the body. Zero and negative counts
// give an empty id, and bytes after the id are ignored.
TEST(HeartBeatMsgDecode, BodyTable) {
  struct Row {
    const char* name;
    Bytes body;
    bool ok;
    std::string peerid;
  } rows[] = {
      {"count 5, 4 id bytes", hex("05 61626364"), false, ""},
      {"count 5, 5 id bytes, 3 extra", hex("05 6162636465 010203"), true, "abcde"},
      {"bodyLength 0", Bytes(), false, ""},
      {"count 0", hex("00"), true, ""},
      {"negative count", hex("FF 6162"), true, ""},
  };
  for (const Row& r : rows) {
    // Each body is tried under type 0 here and under type 9 below, since both classes carry
    // nothing but the id.
    auto hb = parseAs<HeartBeatMsg>(datagram(0, r.body));
    ASSERT_EQ(hb != nullptr, r.ok) << r.name;
    if (hb) {
      EXPECT_EQ(hb->getPeerid(), r.peerid) << r.name;
    }
    // Leave bodies follow the same rule.
    auto lv = parseAs<LeaveMsg>(datagram(9, r.body));
    ASSERT_EQ(lv != nullptr, r.ok) << r.name;
    if (lv) {
      EXPECT_EQ(lv->getPeerid(), r.peerid) << r.name;
    }
  }
}

TEST(HeartBeatMsgEncode, TrackerReplyIsEmptyAndAddressed) {
  const Peer own(ep("127.0.0.1", 12345).addr, 12345);
  const Peer dest(ep("127.0.0.2", 5000), ep("10.0.0.9", 6000), ep("127.0.0.2", 7000));
  // With two peers the first becomes the sender in the header. The second supplies the address to
  // send to, taken from its public endpoint, and adds nothing to the body.
  HeartBeatMsg hb(own, dest);
  EXPECT_EQ(hb.getBodyLength(), 0);
  EXPECT_EQ(hb.getRemoteAddress(), ep("127.0.0.2", 5000));
  EXPECT_TRUE(hb.getReqmedia() == FileId());
  Bytes d = hb.encode();
  EXPECT_EQ(d.size(), 40u);
  EXPECT_EQ(d[0], 0);
  // The peer side accepts the empty reply; the tracker side would not.
  EXPECT_NE(parseExact(d, true), nullptr);
  // The tracker-side decoder needs at least the count byte, which an empty body lacks.
  EXPECT_EQ(parseExact(d), nullptr);
}

TEST(MembershipPrints, Exact) {
  auto hb = parseAs<HeartBeatMsg>(datagram(0, hex("02 7071")));
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(hb->toString(), "MsgType=HeartBeatMsg;peerid=pq");
  auto lv = parseAs<LeaveMsg>(datagram(9, hex("02 7071")));
  ASSERT_NE(lv, nullptr);
  // The space after "peerid=" belongs to the format.
  EXPECT_EQ(lv->toString(), "MsgType=LeaveMsg; peerid= pq;");
  EXPECT_EQ(LeaveAckMsg(Peer(), FileId()).toString(), "MsgType=LeaveAckMsg; ");
  JoinAckMsg ack(Peer(), ep("10.0.0.1", 8000), "Rome", "07", "IT", 3);
  // Octets are padded to three digits and the port to five. City, region and country are left out
  // of the text.
  EXPECT_EQ(ack.toString(), "MsgType=JoinAckMsg;pub_addr=010.000.000.001:08000;prim_index=3");
}

TEST(JoinAckMsgEncode, Layout) {
  const Peer own(ep("127.0.0.1", 12345).addr, 12345);
  // The index travels as one byte, so 0x1FF is sent as its low byte FF, the last byte of the
  // expected body.
  JoinAckMsg ack(own, ep("10.0.0.1", 8000), "Rome", "07", "IT", 0x1FF);
  // Address and port 6, city 1 + 4, region 1 + 2, country 1 + 2, index 1.
  EXPECT_EQ(ack.getBodyLength(), 18);
  EXPECT_TRUE(ack.getReqmedia() == FileId());
  EXPECT_EQ(toHex(body(ack)), "0A 00 00 01 1F 40 04 52 6F 6D 65 02 30 37 02 49 54 FF");
  Bytes d = ack.encode();
  EXPECT_EQ(d.size(), 58u);
  EXPECT_EQ(d[0], 2);

  JoinAckMsg empty(own, Endpoint(), "", "", "", 0);
  // Empty texts still cost their count bytes: 6 + 3 + 1.
  EXPECT_EQ(empty.getBodyLength(), 10);
}

TEST(JoinAckMsgDecode, PeerSideBounds) {
  // The index is the final byte and no field is optional, so cutting at any point leaves something
  // missing; the loop below relies on that.
  const Bytes good = hex("0A 00 00 01 1F 40 04 52 6F 6D 65 02 30 37 02 49 54 05");
  auto ack = parseAs<JoinAckMsg>(datagram(2, good), true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->getPubAddr(), ep("10.0.0.1", 8000));
  EXPECT_EQ(ack->getCity(), "Rome");
  EXPECT_EQ(ack->getRegion(), "07");
  EXPECT_EQ(ack->getCountry(), "IT");
  EXPECT_EQ(ack->getPrimIndex(), 5);
  // Every shorter prefix is refused.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_EQ(parseExact(datagram(2, Bytes(good.begin(), good.begin() + n)), true), nullptr) << n;
  // The tracker does not read the body of its own acknowledgements.
  EXPECT_NE(parseExact(datagram(2, Bytes())), nullptr);
}

TEST(LeaveAckMsgEncode, BareHeader) {
  const Peer own(ep("127.0.0.1", 12345).addr, 12345);
  LeaveAckMsg ack(own, FileId());
  Bytes d = ack.encode();
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(d[0], 10);
  // Both length bytes are zero, as the message is a header and nothing more.
  EXPECT_EQ(d[1], 0);
  EXPECT_EQ(d[2], 0);
  EXPECT_EQ(toHex(Bytes(d.begin() + 24, d.end())), toHex(Bytes(16, 0)));
  auto back = parseAs<LeaveAckMsg>(d, true);
  ASSERT_NE(back, nullptr);
  // The sender triple is the only payload here, so it must survive the round trip.
  EXPECT_TRUE(back->getReqPeer() == own);
}
