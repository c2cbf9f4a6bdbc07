/*
 * Checks what all messages share: the 40-byte header, the choice of class by type code, and the
 * low-level field reader and writer. A datagram must first pass Msg::checkDatagram, after which
 * the type byte picks a decoder and the header fills the sender triple and file id. applySender()
 * may then replace parts of that triple with the observed source. The last tests drive ByteReader
 * and ByteWriter directly, because the bounds behaviour of the message classes rests on them.
 */
#include <gtest/gtest.h>

#include "protocol/byte_codec.h"
#include "protocol/messages.h"
#include "wire_util.h"

using namespace tracker;
using namespace wiretest;

// The size must be at least 40 and the announced body length must equal size - 40 exactly; one
// byte too many is refused just like one too few. The third argument of datagram() announces a
// length other than the real one.
TEST(Framing, LengthRule) {
  struct Row {
    const char* name;
    Bytes datagram;
    bool accepted;
  } rows[] = {
      {"39 bytes", Bytes(39, 0), false},
      {"empty", Bytes(), false},
      {"40 bytes, bodyLength 0", Bytes(40, 0), true},
      {"45 bytes announcing 4", datagram(1, Bytes(5, 0), 4), false},
      {"45 bytes announcing 5", datagram(1, Bytes(5, 0)), true},
      {"40 bytes announcing 1", datagram(1, Bytes(), 1), false},
      {"41 bytes announcing 0", datagram(1, Bytes(1, 0), 0), false},
      {"bodyLength 300", datagram(0, Bytes(300, 0)), true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(Msg::checkDatagram(r.datagram.data(), static_cast<int>(r.datagram.size())),
              r.accepted)
        << r.name;
  }
  // A null pointer is refused even when the stated size would be enough for a header.
  EXPECT_FALSE(Msg::checkDatagram(nullptr, 40));
}

TEST(Framing, UnknownTypeCodesYieldNothing) {
  // These codes lie beside the known ranges 0 to 10 and 51 to 52, or above 127, where a signed
  // type byte would turn negative.
  for (int code : {11, 50, 53, 200, 255}) {
    // A body that every known class would accept.
    EXPECT_EQ(parseExact(datagram(static_cast<uint8_t>(code), hex("01 41 00 00"))), nullptr)
        << code;
    EXPECT_EQ(parseExact(datagram(static_cast<uint8_t>(code), hex("01 41 00 00")), true), nullptr)
        << code;
  }
}

TEST(Framing, EveryKnownCodeGivesItsClass) {
  struct Row {
    MsgType code;
    const char* printPrefix;
  } rows[] = {
      {MsgType::kHeartBeat, "MsgType=HeartBeatMsg;"},
      {MsgType::kJoin, "MsgType=JoinMsg;"},
      {MsgType::kJoinAck, "MsgType=JoinAckMsg;"},
      {MsgType::kQuery, "MsgType=QueryMsg;"},
      {MsgType::kResponse, "MsgType=ResponseMsg;"},
      {MsgType::kUpdate, "MsgType=UpdateMsg;"},
      {MsgType::kNATConn, "MsgType=NATConnMsg;"},
      {MsgType::kStat, "MsgType=StatMsg;"},
      {MsgType::kStatAck, "MsgType=StatAckMsg;"},
      {MsgType::kLeave, "MsgType=LeaveMsg;"},
      {MsgType::kLeaveAck, "MsgType=LeaveAckMsg;"},
      {MsgType::kUpdateIPGeoLoc, "MsgType=UpdateIPGeoLocMsg;"},
      {MsgType::kUpdateIPGeoLocAck, "MsgType=UpdateIPGeoLocMsg_Ack;"},
  };
  // Long enough for every tracker-side decoder: empty id, then zeros.
  const Bytes zeros(40, 0);
  for (const Row& r : rows) {
    // Goes through the tracker-side decoder, where codes meant for peers must still map to their
    // class.
    auto m = parseExact(datagram(static_cast<uint8_t>(r.code), zeros));
    ASSERT_NE(m, nullptr) << r.printPrefix;
    EXPECT_EQ(m->getType(), static_cast<uint8_t>(r.code));
    // The announced length is kept even when the class reads fewer bytes than that.
    EXPECT_EQ(m->getBodyLength(), 40);
    // rfind from position 0 is a starts-with test. The semicolon in each prefix matters: without
    // it UpdateIPGeoLocMsg would also match its _Ack class.
    EXPECT_EQ(m->toString().rfind(r.printPrefix, 0), 0u) << m->toString();
  }
}

TEST(Framing, HeaderFieldsAreDecoded) {
  Bytes d = datagram(3, hex("01 41"));
  const Bytes triple = hex("0A 00 00 01 1F 40  C0 A8 01 02 1F 41  0A 00 00 01 1F 42");
  // Header layout: type at 0, body length at 1 and 2, sender triple at 3 to 20, reserved bytes at
  // 21 to 23, file id at 24 to 39.
  std::copy(triple.begin(), triple.end(), d.begin() + 3);
  d[21] = d[22] = d[23] = 0xEE;  // reserved bytes are ignored
  // Marks the first and last byte of the file id, so an id read one byte off would not match.
  d[24] = 0xAB;
  d[39] = 0xCD;
  auto m = parseExact(d);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->getReqPeer() == Peer(ep("10.0.0.1", 8000), ep("192.168.1.2", 8001),
                                      ep("10.0.0.1", 8002)));
  EXPECT_EQ(m->getReqmedia().toString(), "AB" + std::string(28, '0') + "CD");
  // 40 header bytes plus the 2 of the body.
  EXPECT_EQ(m->totalLength(), 42);
}

TEST(Framing, ApplySenderOverridesWhatThePeerWrote) {
  Peer written(ep("1.2.3.4", 1111), ep("192.168.0.9", 2222), ep("5.6.7.8", 3333));
  QueryMsg q(written, FileId(), "p");
  Bytes d = q.encode();
  auto m = parseExact(d);
  ASSERT_NE(m, nullptr);
  const Endpoint source = ep("127.0.0.1", 40000);
  // The public endpoint becomes the source entirely. The TCP endpoint takes only the source's
  // address and keeps the port the peer wrote, 3333, since a datagram's source port says nothing
  // about a TCP port. The private endpoint stays as sent.
  m->applySender(source);
  m->setRemoteAddress(source);
  const Peer got = m->getReqPeer();
  EXPECT_EQ(got.getPublicEndpoint(), source);
  EXPECT_EQ(got.getPrivateEndpoint(), ep("192.168.0.9", 2222));
  EXPECT_EQ(got.getTcpEndpoint(), ep("127.0.0.1", 3333));
  EXPECT_EQ(m->getRemoteAddress(), source);
}

TEST(Framing, EncodeWritesHeader) {
  const Peer own(ep("10.0.0.1", 12345).addr, 12345);
  uint8_t idBytes[16] = {0x0A, 0xFF};
  LeaveAckMsg ack(own, FileId(idBytes));
  // Type 10, body length 0, the own endpoint three times (12345 is 0x3039), three zero reserved
  // bytes, then the id.
  EXPECT_EQ(toHex(ack.encode()),
            "0A 00 00 0A 00 00 01 30 39 0A 00 00 01 30 39 0A 00 00 01 30 39 00 00 00 "
            "0A FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(Framing, BodyLength300) {
  // A granted response whose URL brings the body to exactly 300 bytes.
  const std::string url(300 - 11, 'u');
  ResponseMsg r(Peer(), FileId(), {}, 1, url, "", 2);
  ASSERT_EQ(r.getBodyLength(), 300);
  Bytes d = r.encode();
  EXPECT_EQ(d.size(), 340u);
  // 300 is 1 x 256 + 44, so the length needs both bytes, high byte first.
  EXPECT_EQ(d[1], 0x01);
  EXPECT_EQ(d[2], 0x2C);
  EXPECT_TRUE(Msg::checkDatagram(d.data(), static_cast<int>(d.size())));
}

TEST(Framing, PeeridOfEachClass) {
  EXPECT_EQ(HeartBeatMsg(Peer(), "hb").getPeerid(), "hb");
  EXPECT_EQ(JoinMsg(Peer(), "j", {}).getPeerid(), "j");
  EXPECT_EQ(QueryMsg(Peer(), FileId(), "q").getPeerid(), "q");
  EXPECT_EQ(UpdateMsg(Peer(), FileId(), "u", {}, 0, 0).getPeerid(), "u");
  EXPECT_EQ(NATConnMsg(Peer(), FileId(), "n", Peer(), 0).getPeerid(), "n");
  EXPECT_EQ(StatMsg(Peer(), "s", 1, 0, "").getPeerid(), "s");
  EXPECT_EQ(LeaveMsg(Peer(), "l").getPeerid(), "l");
  // The replies and the location update carry no identifier.
  EXPECT_EQ(StatAckMsg(Peer(), 1).getPeerid(), "");
  EXPECT_EQ(UpdateIPGeoLocMsg(Peer(), "a", "b", "c", 0, 0).getPeerid(), "");
  EXPECT_EQ(LeaveAckMsg(Peer(), FileId()).getPeerid(), "");
}

TEST(FieldCodec, ShortStringCountIsSigned) {
  // consumed is the reader's position afterwards. A count of 0x80 or more is negative and reads as
  // an empty string, using up just the count byte. A failed read leaves both the position and the
  // target string untouched.
  struct Row {
    const char* wire;
    bool ok;
    std::string value;
    int consumed;
  } rows[] = {
      {"00", true, "", 1},         {"03 61 62 63", true, "abc", 4},
      {"03 61 62", false, "", 0},  {"80 61", true, "", 1},
      {"C8 61 62", true, "", 1},   {"FF", true, "", 1},
      {"", false, "", 0},          {"01 00", true, std::string(1, '\0'), 2},
      {"7F", false, "", 0},
  };
  for (const Row& r : rows) {
    Bytes b = hex(r.wire);
    ByteReader rd(b.data(), static_cast<int>(b.size()));
    std::string s = "unchanged";
    // Called on a string that already has content, to tell "set to empty" from "not written".
    EXPECT_EQ(rd.shortString(s), r.ok) << r.wire;
    EXPECT_EQ(rd.position(), r.consumed) << r.wire;
    EXPECT_EQ(s, r.ok ? r.value : "unchanged") << r.wire;
  }
}

TEST(FieldCodec, WriterClipsShortStringsToWhatAReceiverCanRead) {
  EXPECT_EQ(ByteWriter::shortStringLength(std::string(127, 'x')), 127);
  // A length of 200 would travel as 0xC8, which the receiver takes for -56 and reads as empty,
  // hence the cap at 127.
  EXPECT_EQ(ByteWriter::shortStringLength(std::string(200, 'x')), 127);
  // Text is also cut at its first zero byte, so only "ab" counts.
  EXPECT_EQ(ByteWriter::shortStringLength(std::string("ab\0cd", 5)), 2);

  HeartBeatMsg hb(Peer(), std::string(200, 'x'));
  // One count byte plus 127 characters: the body length must use the clipped size, not the size of
  // the original string.
  EXPECT_EQ(hb.getBodyLength(), 128);
  auto back = parseAs<HeartBeatMsg>(hb.encode());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getPeerid(), std::string(127, 'x'));
}

TEST(FieldCodec, LongCounterKeepsLowBits) {
  // Two whole 8-byte fields, then 3 stray bytes that cannot make a third.
  Bytes b = hex("00 00 00 01 00 00 00 05  FF FF FF FF FF FF FF FE  00 00 00");
  ByteReader r(b.data(), static_cast<int>(b.size()));
  uint32_t v = 0;
  EXPECT_TRUE(r.longCounter(v));
  EXPECT_EQ(v, 5u);
  EXPECT_TRUE(r.longCounter(v));
  EXPECT_EQ(v, 0xFFFFFFFEu);
  EXPECT_FALSE(r.longCounter(v));
  // The failed read consumed nothing.
  EXPECT_EQ(r.remaining(), 3);

  uint8_t out[8];
  ByteWriter w(out, 8);
  w.longCounter(0x01020304);
  EXPECT_EQ(toHex(Bytes(out, out + 8)), "00 00 00 00 01 02 03 04");
}

TEST(FieldCodec, WriterNeverPassesItsWindow) {
  // The sixth byte lies outside the 5-byte window and acts as a sentinel.
  uint8_t out[6] = {0, 0, 0, 0, 0, 0x77};
  ByteWriter w(out, 5);
  w.u32(0x01020304);
  EXPECT_TRUE(w.ok());
  // Two bytes are needed and one is left. The write is dropped as a whole, so byte 4 stays 0
  // instead of taking half of the value.
  w.u16(0xAAAA);
  EXPECT_FALSE(w.ok());
  // This byte would fit, but the overflow state is sticky, so one ok() check after the last write
  // covers the whole sequence.
  w.u8(0xBB);  // nothing more is written once it has overflowed
  EXPECT_EQ(toHex(Bytes(out, out + 6)), "01 02 03 04 00 77");
}
