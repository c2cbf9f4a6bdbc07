/*
 * Pins the wire layout and printed text of the query, response and update messages. Decode tests
 * write bodies by hand in hex, wrap them with datagram() under a type code and expect either a
 * parsed object or null; a true flag on the parse call selects the peer-side decoder. Encode tests
 * go the other way and compare the produced bytes with hex built field by field. updateBody()
 * serves both directions, so a change to it or to kCounters shifts the expectations of several
 * update tests at once.
 */
#include <gtest/gtest.h>

#include "protocol/messages.h"
#include "wire_util.h"

using namespace tracker;
using namespace wiretest;

namespace {
// Built from one address and one port, which fill all three endpoints of the triple.
const Peer kOwn(Endpoint::fromDotted("127.0.0.1", 12345).addr, 12345);

// One 74-byte record on the wire: sender triple, then counters in wire order.
Bytes record(const std::string& senderHex, const std::string& countersHex) {
  // 18 bytes of sender plus 56 of counters: 8 for durTime, 4 x 4 for the message counts and 4 x 8
  // for the byte counts.
  return concat(hex(senderHex), hex(countersHex));
}

const char* kSender = "0A 00 00 02 00 50 C0 A8 00 02 00 51 0A 00 00 02 00 52";
// durTime 00000001 00000005, sndCtrlMsg 1, rcvCtrlMsg -1, sndDataMsg 3, rcvDataMsg 4,
// sndCtrlByte 10, rcvCtrlByte 11, sndDataByte 0xFFFFFFFF, rcvDataByte 1400000.
const char* kCounters =
    "00 00 00 01 00 00 00 05  00 00 00 01  FF FF FF FF  00 00 00 03  00 00 00 04"
    "00 00 00 00 00 00 00 0A  00 00 00 00 00 00 00 0B  12 34 56 78 FF FF FF FF"
    "00 00 00 00 00 15 5C C0";

// A negative extra cuts that many bytes off the end.
Bytes updateBody(int records, int extra) {
  // The body is 5 bytes of counted id, 74 per record and 9 of tail, so two records give 5 + 148 +
  // 9 = 162. Tests below index into it with these offsets.
  Bytes b = hex("04 70656572");
  for (int i = 0; i < records; ++i) b = concat(b, record(kSender, kCounters));
  // file_length takes 8 bytes on the wire. Its high word is set to 9 so that a decoder keeping
  // more than the low 32 bits would be noticed.
  b = concat(b, hex("01  00 00 00 09 00 10 00 00"));  // status 1, file_length 0x100000
  if (extra < 0) b.resize(b.size() - static_cast<size_t>(-extra));
  // The padding is 0xEE rather than zero, so a tail read from the wrong place gives visibly wrong
  // values.
  return concat(b, Bytes(static_cast<size_t>(extra > 0 ? extra : 0), 0xEE));
}
}  // namespace

TEST(QueryMsgDecode, Bounds) {
  // An empty body lacks even the count byte, and the next one announces 3 id bytes but holds 2;
  // both are refused. Bytes left over after the id do no harm.
  EXPECT_EQ(parseExact(datagram(3, Bytes())), nullptr);
  EXPECT_EQ(parseExact(datagram(3, hex("03 6162"))), nullptr);
  auto q = parseAs<QueryMsg>(datagram(3, hex("03 616263 FFFF")));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->getPeerid(), "abc");
}

TEST(QueryMsgPrint, Exact) {
  // The initializer zeroes the other 14 bytes, which print as the 28 zeros expected below.
  uint8_t raw[16] = {0x0A, 0xFF};
  QueryMsg q(Peer(), FileId(raw), "me");
  EXPECT_EQ(q.toString(), "MsgType=QueryMsg;Fileid=0AFF" + std::string(28, '0') + "; peerid=me");
}

TEST(ResponseMsgEncode, NotFound) {
  ResponseMsg r(kOwn, FileId(), 1);
  Bytes d = r.encode();
  // A non-zero status ends the body after its own byte, so the datagram is 40 + 1 bytes although
  // the printed form still lists the other fields.
  ASSERT_EQ(d.size(), 41u);
  EXPECT_EQ(d[0], 4);
  EXPECT_EQ(d.back(), 1);
  EXPECT_EQ(r.toString(),
            "MsgType=ResponseMsg;StatusCode=1;StatsCode=0;fileLength=0;URL=;senders.size()=0;");
}

TEST(ResponseMsgEncode, FoundLayouts) {
  const Peer a(ep("10.0.0.1", 1), ep("10.0.0.2", 2), ep("10.0.0.3", 3));
  const Peer b(ep("11.0.0.1", 0x1234), ep("11.0.0.2", 0), ep("11.0.0.3", 65535));
  struct Row {
    std::string url, enc;
    std::vector<Peer> senders;
    // Fixed part 11 (status 1, stats code 2, URL count 2, file length 4, encoding count 2), plus
    // both texts and 18 per sender. The first row is 11 + 20 + 3 + 36 = 70.
    int bodyLength;
  } rows[] = {
      {std::string(20, 'h'), "mp4", {a, b}, 70},
      {"http://x/y", "avi", {}, 24},
      {"", "", {}, 11},
      {"", "", {a}, 29},
  };
  for (const Row& r : rows) {
    ResponseMsg m(kOwn, FileId(), r.senders, 0x01020304, r.url, r.enc, 2);
    // Checked apart from the real size below, because the announced length and the bytes written
    // must agree or the receiver's length rule drops the datagram.
    ASSERT_EQ(m.getBodyLength(), r.bodyLength);
    Bytes got = body(m);
    ASSERT_EQ(static_cast<int>(got.size()), r.bodyLength);
    Bytes want = hex("00 00 02");
    want.push_back(0);  // URL count, high byte (every URL here is shorter than 256)
    want.push_back(static_cast<uint8_t>(r.url.size()));
    want = concat(want, text(r.url));
    // The file length, then the high byte of the two-byte encoding count.
    want = concat(want, hex("01 02 03 04 00"));
    want.push_back(static_cast<uint8_t>(r.enc.size()));
    want = concat(want, text(r.enc));
    for (const Peer& p : r.senders) {
      uint8_t t[18];
      p.encodeEndpoints(t);
      want = concat(want, Bytes(t, t + 18));
    }
    EXPECT_EQ(toHex(got), toHex(want)) << r.url;
  }
  ResponseMsg two(kOwn, FileId(), {a, b}, 5, "u", "e", 2);
  Bytes d = two.encode();
  // Senders close the body, so the last 18 bytes are b alone. Port 0x1234 shows the byte order,
  // and 0 and 65535 show the ends of the port range.
  EXPECT_EQ(toHex(Bytes(d.end() - 18, d.end())),
            "0B 00 00 01 12 34 0B 00 00 02 00 00 0B 00 00 03 FF FF");
}

TEST(ResponseMsgPrint, Exact) {
  const Peer a(ep("10.0.0.1", 1), ep("10.0.0.2", 2), ep("10.0.0.3", 3));
  // This length is above the signed 32-bit maximum and would print as negative if it were handled
  // as an int.
  ResponseMsg m(kOwn, FileId(), {a}, 4000000000u, "http://h/f", "mp4", 2);
  EXPECT_EQ(m.toString(),
            "MsgType=ResponseMsg;StatusCode=0;StatsCode=2;fileLength=4000000000;URL=http://h/f;"
            "senders.size()=1;peer[0]=" + a.toString() + "; ");
  // The status is a signed byte: 200 - 256 = -56. The 34 characters end just after that number.
  EXPECT_EQ(ResponseMsg(kOwn, FileId(), 200).toString().substr(0, 34),
            "MsgType=ResponseMsg;StatusCode=-56");
}

TEST(ResponseMsgDecode, PeerSide) {
  const Peer a(ep("10.0.0.1", 1), ep("10.0.0.2", 2), ep("10.0.0.3", 3));
  ResponseMsg m(kOwn, FileId(), {a, a}, 77, "http://h/f", "mp4", 2);
  Bytes d = m.encode();
  auto back = parseAs<ResponseMsg>(d, true);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->getStatusCode(), 0);
  EXPECT_EQ(back->getStatsCode(), 2);
  EXPECT_EQ(back->getURL(), "http://h/f");
  EXPECT_EQ(back->getFileLength(), 77u);
  EXPECT_EQ(back->getEncType(), "mp4");
  EXPECT_EQ(back->getSenders().size(), 2u);
  // A partial triple at the end is not a sender.
  Bytes cut(d.begin() + 40, d.end() - 1);
  // The cut leaves 18 + 17 bytes of senders. datagram() announces the shortened body, so the
  // length rule still holds and only the sender count drops.
  auto partial = parseAs<ResponseMsg>(datagram(4, cut), true);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->getSenders().size(), 1u);
  // URL count pointing beyond the body.
  EXPECT_EQ(parseExact(datagram(4, hex("00 00 02 00 10 61")), true), nullptr);
  EXPECT_EQ(parseExact(datagram(4, Bytes()), true), nullptr);
  // With a non-zero status nothing else is needed, so one byte is a complete refusal.
  auto refused = parseAs<ResponseMsg>(datagram(4, hex("01")), true);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->getStatusCode(), 1);
}

// No record count is sent. It follows from the space left after the id and the 9-byte tail,
// divided by 74 and rounded down: with 73 extra bytes, (235 - 14) / 74 still gives 2.
TEST(UpdateMsgDecode, RecordCountFollowsBodyLength) {
  struct Row {
    const char* name;
    Bytes body;
    bool ok;
    size_t records;
  } rows[] = {
      {"two records", updateBody(2, 0), true, 2},
      {"two records and 8 extra bytes", updateBody(2, 8), true, 2},
      {"two records and 73 extra bytes", updateBody(2, 73), true, 2},
      {"no records", updateBody(0, 0), true, 0},
      {"bodyLength 13", updateBody(0, -1), false, 0},
      {"id longer than body", hex("09 6162"), false, 0},
      {"empty body", Bytes(), false, 0},
  };
  for (const Row& r : rows) {
    auto u = parseAs<UpdateMsg>(datagram(5, r.body));
    ASSERT_EQ(u != nullptr, r.ok) << r.name;
    if (!u) continue;
    EXPECT_EQ(u->getStats().size(), r.records) << r.name;
    EXPECT_EQ(u->getPeerid(), "peer");
    EXPECT_EQ(u->getStatus(), 1);
    // The tail is read straight after the last whole record, not from the end of the body;
    // otherwise the rows with extra bytes would yield 0xEE here.
    EXPECT_EQ(u->getFileLength(), 0x100000u);
  }
  // Guards the helper itself, since the row names above rely on these sizes.
  EXPECT_EQ(updateBody(2, 0).size(), 162u);
  EXPECT_EQ(updateBody(0, 0).size(), 14u);
}

TEST(UpdateMsgDecode, RecordFields) {
  auto u = parseAs<UpdateMsg>(datagram(5, updateBody(1, 0)));
  ASSERT_NE(u, nullptr);
  const TrafficStats t = u->getStats().at(0);
  EXPECT_TRUE(t.sender == Peer(ep("10.0.0.2", 80), ep("192.168.0.2", 81), ep("10.0.0.2", 82)));
  // The wire holds 1 in the high word and 5 in the low word; only the low 32 bits survive.
  // sndDataByte loses its high word in the same way.
  EXPECT_EQ(t.durTime, 5u);
  EXPECT_EQ(t.sndCtrlMsg, 1);
  EXPECT_EQ(t.rcvCtrlMsg, -1);
  EXPECT_EQ(t.sndDataMsg, 3);
  EXPECT_EQ(t.rcvDataMsg, 4);
  EXPECT_EQ(t.sndCtrlByte, 10u);
  EXPECT_EQ(t.rcvCtrlByte, 11u);
  EXPECT_EQ(t.sndDataByte, 0xFFFFFFFFu);
  EXPECT_EQ(t.rcvDataByte, 1400000u);
}

TEST(UpdateMsgPrint, Exact) {
  const Peer s(ep("10.0.0.2", 80), ep("10.0.0.3", 81), ep("10.0.0.4", 82));
  // The constructor takes the control byte counts before the data message counts, while the wire
  // has them the other way round. Distinct values expose a swap.
  TrafficStats t(s, 4000000000u, -2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_EQ(t.toString(), "sender=" + s.toString() +
                              "; durTime=4000000000; sndCtrlMsg=-2; rcvCtrlMsg=3; sndCtrlByte=4; "
                              "rcvCtrlByte=5; sndDataMsg=6; rcvDataMsg=7; sndDataByte=8; "
                              "rcvDataByte=9; ");
  UpdateMsg u(Peer(), FileId(), "p", {t}, 2, 1234);
  EXPECT_EQ(u.toString(),
            "MsgType=UpdateMsg; stats[0]=" + t.toString() + "; status=2; file_length=1234; ");
  // Status is held as a signed byte, so 0xFF prints as -1. An empty list prints no stats entry.
  EXPECT_EQ(UpdateMsg(Peer(), FileId(), "p", {}, 0xFF, 0).toString(),
            "MsgType=UpdateMsg; status=-1; file_length=0; ");
}

TEST(UpdateMsgEncode, WireOrderOfCounters) {
  const Peer s(ep("10.0.0.2", 80), ep("192.168.0.2", 81), ep("10.0.0.2", 82));
  // The same values as kCounters, given in constructor order.
  TrafficStats t(s, 5, 1, -1, 10, 11, 3, 4, 0xFFFFFFFFu, 1400000);
  UpdateMsg u(Peer(), FileId(), "peer", {t}, 1, 0x100000);
  EXPECT_EQ(u.getBodyLength(), 1 + 4 + 74 + 9);
  Bytes want = updateBody(1, 0);
  // Offset 26: 5 for the id, 18 for the sender, then the last byte of durTime's high word, which
  // is 1 in the sample.
  want[5 + 18 + 3] = 0;  // the encoder writes zero high words of long counters
  // Offset 83 holds the 9 in file_length's high word, after the status byte at 79.
  want[5 + 74 + 1 + 3] = 0;
  // sndDataByte starts 40 bytes into the counters (8 + 16 + 16), and its high word is the sample's
  // 12 34 56 78.
  want[5 + 18 + 40 + 0] = want[5 + 18 + 40 + 1] = want[5 + 18 + 40 + 2] = want[5 + 18 + 40 + 3] = 0;
  EXPECT_EQ(toHex(body(u)), toHex(want));
}
