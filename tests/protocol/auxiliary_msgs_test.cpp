/*
 * Pins the wire format of StatMsg, NATConnMsg, UpdateIPGeoLocMsg and their acks from both sides.
 * Hand-written hex bodies go through datagram() and the parser, which fixes the layout
 * independently of the encoders, while encoded messages are compared byte for byte or parsed back.
 * A refused body shows up as a null pointer. The parsing helpers take true for what the tests
 * treat as messages to a peer, namely the acks and the relayed NATConnMsg. The tests share only
 * the constant peer and can run in any order.
 */
#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "wire_util.h"

using namespace tracker;
using namespace wiretest;

namespace {
const Peer kOwn(Endpoint::fromDotted("127.0.0.1", 12345).addr, 12345);
}

// A count with its top bit set reads as an empty string and is accepted, even with bytes left over
// as in the 0xFFFFFFFF row. A count without that bit must fit what remains: 6 with five bytes left
// is refused, and so is 0x7FFFFFFF with one.
TEST(StatMsgDecode, BodyTable) {
  struct Row {
    const char* name;
    Bytes body;
    bool ok;
    std::string string;
  } rows[] = {
      {"3-byte id, 5-byte string", hex("03 616263 00000007 02 00000005 6869206869"), true,
       "hi hi"},
      {"string count 6", hex("03 616263 00000007 02 00000006 6869206869"), false, ""},
      {"string count 0xFFFFFFFF", hex("03 616263 00000007 02 FFFFFFFF 6869"), true, ""},
      {"string count 0x80000000", hex("03 616263 00000007 02 80000000"), true, ""},
      {"string count 0x7FFFFFFF", hex("03 616263 00000007 02 7FFFFFFF 00"), false, ""},
      {"no string count", hex("03 616263 00000007 02 000000"), false, ""},
      {"id only", hex("03 616263"), false, ""},
      {"empty", Bytes(), false, ""},
  };
  for (const Row& r : rows) {
    auto m = parseAs<StatMsg>(datagram(7, r.body));
    ASSERT_EQ(m != nullptr, r.ok) << r.name;
    // A null here is the expected refusal, since the assertion above has already ended the test on
    // a mismatch.
    if (!m) continue;
    EXPECT_EQ(m->getPeerid(), "abc");
    EXPECT_EQ(m->getSequence(), 7u);
    EXPECT_EQ(m->getStatType(), 2);
    EXPECT_EQ(m->getString(), r.string) << r.name;
  }
  // 1 + 3 for the id, 4 for the sequence, 1 for the type, 4 + 5 for the string.
  EXPECT_EQ(rows[0].body.size(), 18u);
}

// In the wrap case the two values are 999 and 0xFFFFFFFF; only the unsigned 32-bit difference
// gives 1000, so the cast matters.
TEST(StatMsgDecode, TimestampIsMillisModulo32Bits) {
  EXPECT_EQ(statTimestamp(1000), 1000u);
  EXPECT_EQ(statTimestamp(0x100000000LL + 5), 5u);
  // One second apart across the wrap: still 1000 apart modulo 2^32.
  EXPECT_EQ(static_cast<uint32_t>(statTimestamp(0x1FFFFFFFFLL + 1000) -
                                  statTimestamp(0x1FFFFFFFFLL)),
            1000u);
  StatMsg peerSide(Peer(), "id", 1, 0, "x");
  auto m = parseAs<StatMsg>(peerSide.encode());
  ASSERT_NE(m, nullptr);
  EXPECT_NE(m->getTimestamp(), 0u);
}

TEST(StatMsgPrint, Exact) {
  // The type byte is signed: FE prints as -2. The timestamp is no part of the body, so the
  // expected text takes it from the parsed message.
  auto m = parseAs<StatMsg>(datagram(7, hex("03 616263 00000007 FE 00000005 6869206869")));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->toString(), "MsgType=StatMsg;peerid=abc;timestamp=" +
                               std::to_string(m->getTimestamp()) +
                               ";type=-2;strlen=5;sequence=7;string=hi hi");
}

TEST(StatAckMsgEncode, Sequence258) {
  StatAckMsg ack(kOwn, 258);
  Bytes d = ack.encode();
  ASSERT_EQ(d.size(), 44u);
  EXPECT_EQ(d[0], 8);
  EXPECT_EQ(toHex(Bytes(d.end() - 4, d.end())), "00 00 01 02");
  EXPECT_EQ(ack.toString(), "MsgType=StatAckMsg;sequence=258;");
  auto back = parseAs<StatAckMsg>(d, true);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getSequence(), 258u);
  // Three bytes cannot hold the four-byte sequence.
  EXPECT_EQ(parseExact(datagram(8, hex("00 01 02")), true), nullptr);
}

TEST(NATConnMsgDecode, RequestBounds) {
  // Three endpoints of six bytes each, address then port in network order: 00 50 is port 80.
  const Bytes triple = hex("0A 00 00 02 00 50 C0 A8 00 02 00 51 0A 00 00 02 00 52");
  const Bytes request = concat(concat(hex("04 70656572"), triple), hex("00"));
  ASSERT_EQ(request.size(), 24u);
  auto m = parseAs<NATConnMsg>(datagram(6, request));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getPeerid(), "peer");
  EXPECT_EQ(m->getCommand(), 0);
  EXPECT_TRUE(m->getOther() == Peer(ep("10.0.0.2", 80), ep("192.168.0.2", 81),
                                    ep("10.0.0.2", 82)));
  // Every proper prefix, from 0 to 23 bytes, must be refused.
  for (size_t n = 0; n < request.size(); ++n)
    EXPECT_EQ(parseExact(datagram(6, Bytes(request.begin(), request.begin() + n))), nullptr) << n;
  // Trailing bytes are ignored.
  EXPECT_NE(parseExact(datagram(6, concat(request, hex("AA BB")))), nullptr);
}

TEST(NATConnMsgEncode, RequestAndRelay) {
  const Peer a(ep("127.0.0.2", 4000), ep("10.0.0.2", 4001), ep("127.0.0.2", 4002));
  const Peer b(ep("127.0.0.3", 5000), ep("10.0.0.3", 5001), ep("127.0.0.3", 5002));
  uint8_t raw[16] = {0x42};
  NATConnMsg request(a, FileId(raw), "peer", b, 0);
  EXPECT_EQ(request.getBodyLength(), 24);

  auto received = parseAs<NATConnMsg>(request.encode());
  ASSERT_NE(received, nullptr);
  // The request's sender becomes the peer named in the relay, so that b learns a's endpoints.
  Peer located = received->getReqPeer();
  located.location.city = "not carried";
  NATConnMsg relay(kOwn, received->getReqmedia(), located, 1);
  Bytes d = relay.encode();
  // 40 header bytes, 18 for the endpoints and 1 for the command. Unlike the request, the relay
  // carries no peer id, so its 18-byte body below lacks the command.
  ASSERT_EQ(d.size(), 59u);
  EXPECT_EQ(d.back(), 1);
  EXPECT_TRUE(relay.getOther().location.city.empty());

  auto atB = parseAs<NATConnMsg>(d, true);
  ASSERT_NE(atB, nullptr);
  EXPECT_EQ(atB->getCommand(), 1);
  EXPECT_TRUE(atB->getOther() == a);
  EXPECT_TRUE(atB->getReqmedia() == FileId(raw));
  EXPECT_EQ(atB->getPeerid(), "");
  EXPECT_EQ(parseExact(datagram(6, Bytes(18, 0)), true), nullptr);
}

TEST(NATConnMsgPrint, Exact) {
  const Peer b(ep("127.0.0.3", 5000), ep("10.0.0.3", 5001), ep("127.0.0.3", 5002));
  EXPECT_EQ(NATConnMsg(kOwn, FileId(), b, -1).toString(),
            "MsgType=NATConnMsg; other=" + b.toString() + "; command=-1; ");
}

TEST(UpdateIPGeoLocMsgEncode, FloatsTravelLittleEndian) {
  UpdateIPGeoLocMsg m(Peer(), "US", "OR", "Portland", 45.5f, -122.25f);
  EXPECT_EQ(m.getBodyLength(), 3 + 2 + 2 + 8 + 8);
  // Each string follows a one-byte count. 45.5f is 0x42360000 and travels as 00 00 36 42, the
  // reverse of the byte order used for integers and ports.
  EXPECT_EQ(toHex(body(m)), "02 55 53 02 4F 52 08 50 6F 72 74 6C 61 6E 64 00 00 36 42 00 80 F4 C2");
  EXPECT_EQ(m.toString(), "MsgType=UpdateIPGeoLocMsg; location=US,OR,Portland;");
}

TEST(UpdateIPGeoLocMsgDecode, Bounds) {
  const Bytes good = hex("02 5553 02 4F52 01 50 00003642 0080F4C2");
  auto m = parseAs<UpdateIPGeoLocMsg>(datagram(51, good));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->getFirst(), "US");
  EXPECT_EQ(m->getSecond(), "OR");
  EXPECT_EQ(m->getThird(), "P");
  EXPECT_EQ(m->getLatitude(), 45.5f);
  EXPECT_EQ(m->getLongitude(), -122.25f);
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_EQ(parseExact(datagram(51, Bytes(good.begin(), good.begin() + n))), nullptr) << n;
  // Counts 80 and FF read as empty strings and consume nothing more; otherwise the latitude would
  // not start at 00 00 80 3F, which is 1.0f.
  auto empties = parseAs<UpdateIPGeoLocMsg>(datagram(51, hex("00 80 FF 0000803F 00000000")));
  ASSERT_NE(empties, nullptr);
  EXPECT_EQ(empties->getFirst() + empties->getSecond() + empties->getThird(), "");
  EXPECT_EQ(empties->getLatitude(), 1.0f);
}

TEST(UpdateIPGeoLocMsgAck, FailureAndSuccess) {
  UpdateIPGeoLocMsg_Ack failed(kOwn, 2, "US", "OR", "Portland");
  Bytes d = failed.encode();
  // A failure sends the status byte alone, 40 + 1, even though the constructor was given the three
  // strings.
  ASSERT_EQ(d.size(), 41u);
  EXPECT_EQ(d.back(), 2);
  EXPECT_EQ(failed.toString(), "MsgType=UpdateIPGeoLocMsg_Ack; Status=Failure");

  UpdateIPGeoLocMsg_Ack ok(kOwn, 1, "US", "OR", "Portland");
  EXPECT_EQ(ok.getBodyLength(), 4 + 2 + 2 + 8);
  EXPECT_EQ(toHex(body(ok)), "01 02 55 53 02 4F 52 08 50 6F 72 74 6C 61 6E 64");
  EXPECT_EQ(ok.toString(), "MsgType=UpdateIPGeoLocMsg_Ack; Status=Successful");

  auto back = parseAs<UpdateIPGeoLocMsg_Ack>(ok.encode(), true);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getStatus(), 1);
  EXPECT_EQ(back->getThird(), "Portland");
  auto backFailed = parseAs<UpdateIPGeoLocMsg_Ack>(d, true);
  ASSERT_NE(backFailed, nullptr);
  EXPECT_EQ(backFailed->getStatus(), 2);
  // Status 1 requires the strings, and here the second one announces two bytes but has one.
  EXPECT_EQ(parseExact(datagram(52, hex("01 02 55 53 02 4F")), true), nullptr);
}
