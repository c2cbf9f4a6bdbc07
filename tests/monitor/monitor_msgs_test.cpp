// Monitor frames byte for byte: every request and answer class encoded from its fields and
// decoded back, the length limits of the text fields, and the decoders' bounds.
#include <gtest/gtest.h>

#include <functional>

#include "monitor_wire.h"

using namespace tracker;
using namespace wiretest;
using namespace monitortest;

namespace {

// The same id is used in two forms: as these 32 characters where a message carries text, and as 16
// raw bytes where it carries a FileId. Its two end bytes differ, so an id written in reverse byte
// order would not match.
const std::string kIdText = "0A000000000000000000000000000001";

FileId kId() {
  FileId id;
  FileId::fromString(kIdText, id);
  return id;
}

// Arguments stand in the order the fields take on the wire, so a call can be read against the hex
// beside it: policy(7, "g", "*", "+*|*|*;", "1", "") gives 00000007, 01 67, 01 2A, 07 and seven
// characters, 01 31, and 00 for the empty stop time.
PolicyData policy(int32_t groupid, const std::string& name, const std::string& subnet,
                  const std::string& geo, const std::string& start, const std::string& stop) {
  PolicyData p;
  p.groupid = groupid;
  p.groupname = name;
  p.subnet_address = subnet;
  p.geolocation = geo;
  p.start_time = start;
  p.stop_time = stop;
  return p;
}

// The length is a number here but travels as decimal text: 1000 becomes 04 31303030, a length byte
// and four digits.
MediaData mediaRow(const std::string& url, int32_t length, const std::string& enc, const std::string& id) {
  MediaData m;
  m.url = url;
  m.file_length = length;
  m.enc_type = enc;
  m.id = id;
  return m;
}

// The password is filled in so that an account answer that wrote it would miss its expected bytes.
UserData user(const std::string& name, int32_t level) {
  UserData u;
  u.username = name;
  u.password = "never sent";
  u.privilege_level = level;
  return u;
}

// The three ports differ, and so do the texts, so two fields swapped by an encoder or decoder show
// up in the bytes. fileBytes in answerCases() spells out this entry by hand; change both together.
FileEntry sampleFile() {
  FileEntry f;
  f.op = kFileHeld;
  f.peer = peer("10.0.0.1", 8000, "192.168.0.2", 8001, "10.0.0.1", 8002);
  f.fileId = kId();
  f.endpointText = "010.000.000.001:08000";
  f.fileName = "f.mp4";
  f.fileLength = "1000";
  f.country = "IT";
  f.region = "07";
  f.city = "Rome";
  return f;
}

// A peer sends city, region, country, while a file entry sends country, region, city. peerBytes in
// answerCases() holds the expected order.
PeerEntry samplePeer() {
  PeerEntry p;
  p.op = kPeerLeft;
  p.publicEndpoint = ep("10.0.0.1", 8000);
  p.city = "Rome";
  p.region = "07";
  p.country = "IT";
  return p;
}

// One message and the whole frame it must produce. make is a factory, not a finished message,
// because the case lists are built from initializer lists, which copy their elements, and a
// unique_ptr cannot be copied.
struct WireCase {
  const char* name;
  std::function<std::unique_ptr<MonitorMsg>()> make;
  Bytes bytes;
};

// Each hex string is a type byte, a 16-bit big-endian body length, then the body; spaces only mark
// the fields. DecodedFields takes the InsertMediaMsg case with back(), so that case must stay
// last.
std::vector<WireCase> requestCases() {
  return {
      {"AuthMsg empty password", [] { return std::make_unique<AuthMsg>("ops", ""); },
       hex("01 0005 03 6F7073 00")},
      {"AuthMsg", [] { return std::make_unique<AuthMsg>("alice", "pw"); },
       hex("01 0009 05 616C696365 02 7077")},
      {"AllDataReqMsg full", [] { return std::make_unique<AllDataReqMsg>(true); }, hex("03 0001 01")},
      {"AllDataReqMsg changes", [] { return std::make_unique<AllDataReqMsg>(false); }, hex("03 0001 00")},
      {"main data request", [] { return std::make_unique<MonitorMsg>(MonitorType::kMainDataReq); },
       hex("05 0000")},
      {"ContentMgtReqMsg media", [] { return std::make_unique<ContentMgtReqMsg>(ContentMgtReqMsg::kMedia); },
       hex("07 0001 03")},
      {"GroupMediaEditMsg", [] { return std::make_unique<GroupMediaEditMsg>(3, -2, kId()); },
       concat(hex("10 0025 03 FFFFFFFE"), text(kIdText))},
      {"EditPolicyMsg",
       [] { return std::make_unique<EditPolicyMsg>(1, policy(7, "g", "*", "+*|*|*;", "1", "")); },
       hex("11 0014 01 00000007 01 67 01 2A 07 2B2A7C2A7C2A3B 01 31 00")},
      {"AccountsEditMsg add", [] { return std::make_unique<AccountsEditMsg>(1, "bob", "pw", 2); },
       hex("13 0009 01 03 626F62 02 7077 02")},
      {"AccountsEditMsg level: no password field",
       [] { return std::make_unique<AccountsEditMsg>(3, "bob", "ignored", 1); },
       hex("13 0006 03 03 626F62 01")},
      {"AccountReqMsg", [] { return std::make_unique<AccountReqMsg>(); }, hex("14 0000")},
      {"InsertMediaMsg group -123",
       [] {
         // The group id shrinks to one signed byte: 0x85 is 133, and 133 - 256 = -123. The body is
         // 1 (group) + 2 (row count) + 2 + 14 (url) + 1 + 4 (length) + 1 + 3 (type) + 1 + 32 (id)
         // = 61 = 0x3D bytes.
         return std::make_unique<InsertMediaMsg>(
             -123, std::vector<MediaData>{mediaRow("http://h/f.mp4", 1000, "mp4", kIdText)});
       },
       concat(concat(hex("16 003D 85 0001 000E"), text("http://h/f.mp4")),
              concat(hex("04 31303030 03 6D7034 20"), text(kIdText)))},
  };
}

// DecodedFields picks cases 2 and 3 from this list by index, so new cases belong after those two.
std::vector<WireCase> answerCases() {
  // Op, three endpoints of 4 address and 2 port bytes, the id as 16 raw bytes, then
  // length-prefixed texts: 79 bytes. With the 18 of peerBytes and one count byte before each list,
  // the body is 99 = 0x63.
  const Bytes fileBytes =
      concat(concat(hex("01 0A000001 1F40 C0A80002 1F41 0A000001 1F42 0A000000000000000000000000000001 15"),
                    text("010.000.000.001:08000")),
             hex("05 662E6D7034 04 31303030 02 4954 02 3037 04 526F6D65"));
  const Bytes peerBytes = hex("32 0A000001 1F40 04 526F6D65 02 3037 02 4954");
  return {
      {"AuthMsg_Ack", [] { return std::make_unique<AuthMsg_Ack>(2); }, hex("02 0001 02")},
      {"AllDataReqMsg_Ack empty",
       [] { return std::make_unique<AllDataReqMsg_Ack>(std::vector<FileEntry>(), std::vector<PeerEntry>()); },
       hex("04 0002 00 00")},
      {"AllDataReqMsg_Ack one of each",
       [] {
         return std::make_unique<AllDataReqMsg_Ack>(std::vector<FileEntry>{sampleFile()},
                                                    std::vector<PeerEntry>{samplePeer()});
       },
       concat(concat(hex("04 0063 01"), fileBytes), concat(hex("01"), peerBytes))},
      {"MainDataReq_Ack",
       [] {
         // Nearly every field has its own value, so a swapped pair changes the bytes. The -1
         // checks that a negative number travels as FFFFFFFF.
         MainData d{1, 0x01020304, 5, 6, 7, 8, 9, -1, 0x7F000001, 0x0A000002};
         return std::make_unique<MainDataReq_Ack>(d);
       },
       hex("06 0025 01 01020304 00000005 00000006 00000007 00000008 00000009 FFFFFFFF 7F000001 0A000002")},
      {"PolicyMsg_Ack empty", [] { return std::make_unique<PolicyMsg_Ack>(std::vector<PolicyData>()); },
       hex("08 0004 00000000")},
      {"PolicyMsg_Ack",
       [] {
         return std::make_unique<PolicyMsg_Ack>(std::vector<PolicyData>{policy(7, "g", "*", "+*|*|*;", "*", "*")});
       },
       hex("08 0018 00000001 00000007 01 67 01 2A 07 2B2A7C2A7C2A3B 01 2A 01 2A")},
      {"MediaMsg_Ack empty url; a row without a 32-digit id is left out",
       [] {
         // The bad row goes first in the list, yet the expected count is 1: the count must cover
         // the rows written, not the rows given, or a decoder would look for a second row.
         GroupMediaData ok{3, "", kIdText};
         GroupMediaData bad{4, "http://x", "0A01"};
         return std::make_unique<MediaMsg_Ack>(std::vector<GroupMediaData>{bad, ok});
       },
       concat(concat(hex("09 002A 00000001 00000003"), text(kIdText)), hex("0000"))},
      {"EditPolicyMsg_Ack", [] { return std::make_unique<EditPolicyMsg_Ack>(1, 42); }, hex("12 0005 01 0000002A")},
      {"AccountReqMsg_Ack: no password, level's low 8 bits",
       [] { return std::make_unique<AccountReqMsg_Ack>(std::vector<UserData>{user("alice", 3), user("bob", 257)}); },
       hex("15 000D 02 05 616C696365 03 03 626F62 01")},
      {"InsertMediaMsg_Ack", [] { return std::make_unique<InsertMediaMsg_Ack>(); }, hex("17 0000")},
  };
}

}  // namespace

TEST(MonitorWire, EveryClassEncodesByteForByte) {
  for (const auto& cases : {requestCases(), answerCases()}) {
    for (const WireCase& c : cases) {
      const auto m = c.make();
      EXPECT_EQ(toHex(frame(*m)), toHex(c.bytes)) << c.name;
      // The announced length covers the 3 header bytes as well as the body.
      EXPECT_EQ(m->frameLength(), static_cast<int>(c.bytes.size())) << c.name;
    }
  }
}

TEST(MonitorWire, EveryFrameDecodesToTheSameBytes) {
  // Decoding and encoding again gives the frame back, so every field was read where it was
  // written; requests decode on the tracker side only, answers on the client side only.
  for (bool answer : {false, true}) {
    for (const WireCase& c : answer ? answerCases() : requestCases()) {
      std::unique_ptr<MonitorMsg> m = decode(c.bytes, answer);
      // An assertion that ends the test, since the next check dereferences m.
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(toHex(frame(*m)), toHex(c.bytes)) << c.name;
      EXPECT_EQ(decode(c.bytes, !answer), nullptr) << c.name << " decoded in the wrong direction";
    }
  }
}

// Matching bytes do not show what the getters return, so this test reads decoded fields through
// them.
TEST(MonitorWire, DecodedFields) {
  auto auth = decodeAs<AuthMsg>(hex("01 0009 05 616C696365 02 7077"), false);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->getUsername(), "alice");
  EXPECT_EQ(auth->getPassword(), "pw");
  // The printable form must not reveal the password. The user name must not contain "pw" either,
  // or this check would fail because of the name.
  EXPECT_EQ(auth->toString().find("pw"), std::string::npos);

  auto edit = decodeAs<GroupMediaEditMsg>(concat(hex("10 0025 03 FFFFFFFE"), text(kIdText)), false);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->getOp(), 3);
  EXPECT_EQ(edit->getGroupid(), -2);
  EXPECT_EQ(edit->getFileid(), kIdText);

  auto insert = decodeAs<InsertMediaMsg>(requestCases().back().bytes, false);
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->getGroupid(), -123);  // the byte 0x85
  // Must hold before the element is indexed below.
  ASSERT_EQ(insert->getMedia().size(), 1u);
  EXPECT_EQ(insert->getMedia()[0].url, "http://h/f.mp4");
  EXPECT_EQ(insert->getMedia()[0].file_length, 1000);
  EXPECT_EQ(insert->getMedia()[0].enc_type, "mp4");
  EXPECT_EQ(insert->getMedia()[0].id, kIdText);

  auto state = decodeAs<AllDataReqMsg_Ack>(answerCases()[2].bytes, true);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->getFiles(), std::vector<FileEntry>{sampleFile()});
  EXPECT_EQ(state->getPeers(), std::vector<PeerEntry>{samplePeer()});

  auto main = decodeAs<MainDataReq_Ack>(answerCases()[3].bytes, true);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->getData(), (MainData{1, 0x01020304, 5, 6, 7, 8, 9, -1, 0x7F000001, 0x0A000002}));
}

// The tracker's counts are 64-bit; the main-data answer's fields are signed 32-bit and hold
// at most their largest value, never a wrapped negative one.
TEST(MonitorWire, MainDataCountsAreClampedToTheirField) {
  // Values on both sides of the limit, plus two that show a plain cast: 2^40 has 32 zero low bits
  // and would become 0, and UINT64_MAX would become -1.
  const struct {
    uint64_t count;
    int32_t field;
  } cases[] = {{0, 0}, {2147, 2147}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000u, 0x7FFFFFFF},
               {uint64_t{1} << 40, 0x7FFFFFFF}, {UINT64_MAX, 0x7FFFFFFF}};
  for (const auto& c : cases) EXPECT_EQ(MainData::field(c.count), c.field) << c.count;
}

TEST(MonitorWire, TextsAreCutToTheirFieldsLimit) {
  const std::string long300(300, 'n');
  FileEntry f = sampleFile();
  f.fileName = long300;
  AllDataReqMsg_Ack state({f}, {});
  auto back = decodeAs<AllDataReqMsg_Ack>(frame(state), true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getFiles()[0].fileName, long300.substr(0, 255));
  EXPECT_EQ(back->getFiles()[0].city, "Rome");  // the fields after it are still in place

  // Both texts exceed 127, the most a text8s length byte can state; 130 would need 0x82, which has
  // the top bit set.
  auto auth = decodeAs<AuthMsg>(frame(AuthMsg(std::string(200, 'u'), std::string(130, 'p'))), false);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->getUsername(), std::string(127, 'u'));
  EXPECT_EQ(auth->getPassword(), std::string(127, 'p'));

  auto edit = decodeAs<EditPolicyMsg>(frame(EditPolicyMsg(3, policy(9, "n", "*", std::string(200, 'g'), "*", "x"))), false);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->getPolicy().geolocation, std::string(127, 'g'));
  EXPECT_EQ(edit->getPolicy().stop_time, "x");

  // A media row's url is cut so that the row still fits a frame on its own.
  MediaMsg_Ack media({GroupMediaData{1, std::string(70000, 'h'), kIdText}});
  EXPECT_EQ(media.getBodyLength(), MonitorMsg::kMaxBodyLength);
  auto mediaBack = decodeAs<MediaMsg_Ack>(frame(media), true);
  ASSERT_TRUE(mediaBack);
  // The 42 bytes around the url are the row count (4), group id (4), id text (32) and url length
  // (2).
  EXPECT_EQ(mediaBack->getMedia()[0].url.size(), static_cast<size_t>(MonitorMsg::kMaxBodyLength - 42));

  // 300 accounts: the 8-bit count carries 255 of them.
  std::vector<UserData> many;
  for (int i = 0; i < 300; ++i) many.push_back(user("u" + std::to_string(i), 1));
  AccountReqMsg_Ack accounts(many);
  // 300 - 255 = 45. The first accounts are kept, so the last one decoded is number 254 counting
  // from 0.
  EXPECT_EQ(accounts.droppedAccounts(), 45u);
  auto accountsBack = decodeAs<AccountReqMsg_Ack>(frame(accounts), true);
  ASSERT_TRUE(accountsBack);
  EXPECT_EQ(accountsBack->getAccounts().size(), 255u);
  EXPECT_EQ(accountsBack->getAccounts().back().username, "u254");
}

TEST(MonitorWire, ShortBodiesAndBadLengthBytesAreMalformed) {
  // Every shortened body of a structured message fails, whatever field the cut lands in.
  for (bool answer : {false, true}) {
    for (const WireCase& c : answer ? answerCases() : requestCases()) {
      const size_t body = c.bytes.size() - 3;
      // Stops one short of the full body, which would decode. A case with an empty body, such as
      // AccountReqMsg, runs no iteration.
      for (size_t keep = 0; keep < body; ++keep) {
        const Bytes cut = frameOf(c.bytes[0], Bytes(c.bytes.begin() + 3, c.bytes.begin() + 3 + static_cast<long>(keep)));
        EXPECT_EQ(decode(cut, answer), nullptr) << c.name << " with " << keep << " of " << body << " body bytes";
      }
    }
  }
  // A text8s length byte with its top bit set cannot be a length of 0 to 127.
  EXPECT_EQ(decode(hex("01 0004 80 00 00 00"), false), nullptr);
  // Here the user name is empty and the bad byte is the password's length, so the second text is
  // checked as well as the first.
  EXPECT_EQ(decode(hex("01 0002 00 FF"), false), nullptr);
  // A length byte larger than the rest of the body.
  EXPECT_EQ(decode(hex("01 0003 05 6F 00"), false), nullptr);
  // Bytes after the last field are not read, as in the peer protocol.
  auto extra = decodeAs<AuthMsg>(hex("01 0006 03 6F7073 00 EE"), false);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->getUsername(), "ops");
  // The main-data request's body is not interpreted.
  EXPECT_NE(decode(hex("05 0002 FFFF"), false), nullptr);
  // Unknown type codes have no class.
  for (uint8_t type : {0, 10, 15, 24, 255}) {
    // Requests and answers share one number range, with 1 to 9 and 16 to 23 in use; 0, 10, 15 and
    // 24 are the codes just outside those two runs.
    EXPECT_EQ(createRequest(type, 0), nullptr);
    EXPECT_EQ(createAnswer(type, 0), nullptr);
  }
}

// The file name is what follows the url's last slash: the whole url without one, nothing if the
// slash ends it. The name and length come from the media only when there is exactly one row; none
// or several give "Unknown" and "0". A length of -1 is printed as unsigned, 4294967295.
TEST(MonitorRecords, FileEntryFromRecord) {
  const Peer p = peer("10.0.0.1", 8000, "10.0.0.1", 8000, "10.0.0.1", 8000);
  struct Row {
    std::vector<MediaData> media;
    std::string name, length;
  } rows[] = {
      {{mediaRow("http://h/dir/film.mp4", 5000, "mp4", kIdText)}, "film.mp4", "5000"},
      {{mediaRow("noslash", 7, "", kIdText)}, "noslash", "7"},
      {{mediaRow("http://h/dir/", 7, "", kIdText)}, "", "7"},
      {{mediaRow("x/big", -1, "", kIdText)}, "big", "4294967295"},
      {{}, "Unknown", "0"},
      {{mediaRow("a/b", 1, "", kIdText), mediaRow("a/c", 2, "", kIdText)}, "Unknown", "0"},
  };
  for (const Row& r : rows) {
    // A copy per row, so p keeps its empty location.
    Peer located = p;
    located.location.city = "Rome";
    const FileEntry e = FileEntry::from(FileRecord::make(kFileDropped, located, kId(), r.media));
    EXPECT_EQ(e.fileName, r.name);
    EXPECT_EQ(e.fileLength, r.length) << r.name;
    EXPECT_EQ(e.op, kFileDropped);
    // Address parts are padded to three digits and the port to five, which gives this text 21
    // characters.
    EXPECT_EQ(e.endpointText, "010.000.000.001:08000");
    EXPECT_EQ(e.city, "Rome");
  }
}
