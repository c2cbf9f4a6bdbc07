/*
 * Lays out the body of each monitor message, field by field. A message built for sending works out
 * bodyLength in its constructor, and encodeBody() then writes just that many bytes; a received one
 * is built from a BodyLength and filled by decodeBody(), which reads the fields in the order they
 * were written. The length sums, the writer and the reader of a class therefore have to change
 * together. Decoding stops with false at the first field that cannot be read, possibly with
 * earlier fields already set, and bytes left after the last field do not make it fail.
 */
#include "monitor/monitor_msgs.h"

#include <cstdlib>

#include "monitor/text_fields.h"
#include "protocol/byte_codec.h"

namespace tracker {

using namespace monitortext;

namespace {
constexpr int kHeader = MonitorMsg::kHeaderSize;
// Lists with a one-byte count are cut to this size; 256 entries would be written as a count of 0.
constexpr size_t kMaxListEntries = 255;  // an 8-bit count

// The largest url a media-list entry can carry and still fit a frame on its own.
constexpr int kMediaUrlMax = MonitorMsg::kMaxBodyLength - 4 - 38;

// The limit is 65535 - 4 - 38 = 65493 bytes: the list count takes 4, and an entry's group id, id
// and url length take 38. entryLength() and encodeBody() both ask here, so the announced length
// and the written bytes agree.
int mediaUrlLength(const std::string& url) { return carried(url, kMediaUrlMax); }

// C atol on the decimal text, kept to the 32 bits of the column.
int32_t lengthFromText(const std::string& text) {
  const long v = std::strtol(text.c_str(), nullptr, 10);
  // Going through unsigned keeps the low 32 bits. With a 64-bit long, "4294967295" becomes -1,
  // which InsertMediaMsg writes as "4294967295" again. Text that does not start with a number
  // gives 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
}
}  // namespace

// ---- 1 AuthMsg ----

AuthMsg::AuthMsg(BodyLength bodyLength_) : MonitorMsg(MonitorType::kAuth, bodyLength_.value) {}

// The 2 stands for the length byte of each text. The members keep only the part that is sent, so
// they match what the other side decodes. The base is initialised before the members, which is why
// the lengths come from the parameters.
AuthMsg::AuthMsg(const std::string& username_, const std::string& password_)
    : MonitorMsg(MonitorType::kAuth, 2 + text8sLength(username_) + text8sLength(password_)),
      username(username_.substr(0, static_cast<size_t>(text8sLength(username_)))),
      password(password_.substr(0, static_cast<size_t>(text8sLength(password_)))) {}

std::string AuthMsg::toString() const { return "MsgType=AuthMsg;username=" + username; }

void AuthMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  writeText8s(w, username);
  writeText8s(w, password);
}

bool AuthMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return readText8s(r, username) && readText8s(r, password);
}

// ---- 2 AuthMsg_Ack ----

AuthMsg_Ack::AuthMsg_Ack(BodyLength bodyLength_) : MonitorMsg(MonitorType::kAuthAck, bodyLength_.value) {}

AuthMsg_Ack::AuthMsg_Ack(uint8_t privilege_)
    : MonitorMsg(MonitorType::kAuthAck, 1), privilege(privilege_) {}

std::string AuthMsg_Ack::toString() const {
  return "MsgType=AuthMsg_Ack;privilege=" + std::to_string(privilege);
}

void AuthMsg_Ack::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(privilege);
}

// The body is a single byte, so only an empty one fails here; the value itself is not checked.
bool AuthMsg_Ack::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return r.u8(privilege);
}

// ---- 3 AllDataReqMsg ----

AllDataReqMsg::AllDataReqMsg(BodyLength bodyLength_) : MonitorMsg(MonitorType::kAllDataReq, bodyLength_.value) {}

AllDataReqMsg::AllDataReqMsg(bool full)
    : MonitorMsg(MonitorType::kAllDataReq, 1), kind(full ? kFull : kChanges) {}

std::string AllDataReqMsg::toString() const {
  return "MsgType=AllDataReqMsg;kind=" + std::to_string(kind);
}

void AllDataReqMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(kind);
}

// A kind other than kFull or kChanges is accepted as it comes, so the code that acts on the
// request has to decide about it.
bool AllDataReqMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return r.u8(kind);
}

// ---- 4 AllDataReqMsg_Ack ----

int AllDataReqMsg_Ack::fileEntryLength(const FileEntry& e) {
  // The 41 fixed bytes are the op, 34 for the endpoints and the file id, and one length byte for
  // each of the six texts. A new field in encodeBody() must be added to this sum as well.
  return 41 + text8Length(e.endpointText) + text8Length(e.fileName) + text8Length(e.fileLength) +
         text8Length(e.country) + text8Length(e.region) + text8Length(e.city);
}

int AllDataReqMsg_Ack::peerEntryLength(const PeerEntry& e) {
  // The 10 fixed bytes are the op, 6 for the endpoint and three length bytes. A city of 6 bytes,
  // an empty region and a country of 2 make an entry of 18 bytes.
  return 10 + text8Length(e.city) + text8Length(e.region) + text8Length(e.country);
}

AllDataReqMsg_Ack::AllDataReqMsg_Ack(BodyLength bodyLength_) : MonitorMsg(MonitorType::kAllDataReqAck, bodyLength_.value) {}

AllDataReqMsg_Ack::AllDataReqMsg_Ack(std::vector<FileEntry> files_, std::vector<PeerEntry> peers_)
    : MonitorMsg(MonitorType::kAllDataReqAck, 2), files(std::move(files_)), peers(std::move(peers_)) {
  // The lists are cut before the lengths are added up, so that bodyLength covers just the entries
  // that are written: of 300 files the first 255 go out. The 2 set in the base is for the two
  // count bytes, which are there even when both lists are empty. If the sum passes 65535, encode()
  // returns nothing.
  if (files.size() > kMaxListEntries) files.resize(kMaxListEntries);
  if (peers.size() > kMaxListEntries) peers.resize(kMaxListEntries);
  for (const FileEntry& e : files) bodyLength += fileEntryLength(e);
  for (const PeerEntry& e : peers) bodyLength += peerEntryLength(e);
}

std::string AllDataReqMsg_Ack::toString() const {
  return "MsgType=AllDataReqMsg_Ack;files=" + std::to_string(files.size()) +
         ";peers=" + std::to_string(peers.size());
}

void AllDataReqMsg_Ack::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(static_cast<uint8_t>(files.size()));
  for (const FileEntry& e : files) {
    w.u8(e.op);
    w.endpoints(e.peer);
    w.fileId(e.fileId);
    writeText8(w, e.endpointText);
    writeText8(w, e.fileName);
    writeText8(w, e.fileLength);
    writeText8(w, e.country);
    writeText8(w, e.region);
    writeText8(w, e.city);
  }
  w.u8(static_cast<uint8_t>(peers.size()));
  for (const PeerEntry& e : peers) {
    w.u8(e.op);
    w.endpoint(e.publicEndpoint);
    writeText8(w, e.city);
    writeText8(w, e.region);
    writeText8(w, e.country);
  }
}

bool AllDataReqMsg_Ack::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  // Clearing first lets an object be decoded again without keeping old entries. On a false return
  // the lists may hold the entries read before the bad one.
  files.clear();
  peers.clear();
  uint8_t count = 0;
  if (!r.u8(count)) return false;
  for (int i = 0; i < count; ++i) {
    FileEntry e;
    if (!r.u8(e.op) || !r.endpoints(e.peer) || !r.fileId(e.fileId) ||
        !readText8(r, e.endpointText) || !readText8(r, e.fileName) ||
        !readText8(r, e.fileLength) || !readText8(r, e.country) || !readText8(r, e.region) ||
        !readText8(r, e.city)) {
      return false;
    }
    files.push_back(std::move(e));
  }
  // The peer list starts right after the last file entry, so its count can be found only once all
  // the files have been read.
  if (!r.u8(count)) return false;
  for (int i = 0; i < count; ++i) {
    PeerEntry e;
    if (!r.u8(e.op) || !r.endpoint(e.publicEndpoint) || !readText8(r, e.city) ||
        !readText8(r, e.region) || !readText8(r, e.country)) {
      return false;
    }
    peers.push_back(std::move(e));
  }
  return true;
}

// ---- 6 MainDataReq_Ack ----

MainDataReq_Ack::MainDataReq_Ack(BodyLength bodyLength_) : MonitorMsg(MonitorType::kMainDataReqAck, bodyLength_.value) {}

MainDataReq_Ack::MainDataReq_Ack(const MainData& data_)
    : MonitorMsg(MonitorType::kMainDataReqAck, kBodyLength), data(data_) {}

std::string MainDataReq_Ack::toString() const {
  return "MsgType=MainDataReq_Ack;first=" + std::to_string(data.first) +
         ";uptime=" + std::to_string(data.uptime) + ";files=" + std::to_string(data.fileCount) +
         ";peers=" + std::to_string(data.peerCount);
}

void MainDataReq_Ack::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(data.first);
  w.u32(data.uptime);
  // The signed counters travel as their 32-bit pattern and are read back with i32(), so -1 goes
  // out as 0xFFFFFFFF and returns as -1. The order of this list must match the reads in
  // decodeBody(). The whole body comes to 1 + 4 + 6 * 4 + 2 * 4 = 37 bytes.
  for (int32_t v : {data.fileCount, data.peerCount, data.updateCount, data.peerSentMB,
                    data.peerReceivedMB, data.remainderMB}) {
    w.u32(static_cast<uint32_t>(v));
  }
  w.u32(data.primaryAddress);
  w.u32(data.ownAddress);
}

bool MainDataReq_Ack::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return r.u8(data.first) && r.u32(data.uptime) && r.i32(data.fileCount) &&
         r.i32(data.peerCount) && r.i32(data.updateCount) && r.i32(data.peerSentMB) &&
         r.i32(data.peerReceivedMB) && r.i32(data.remainderMB) && r.u32(data.primaryAddress) &&
         r.u32(data.ownAddress);
}

// ---- 7 ContentMgtReqMsg ----

ContentMgtReqMsg::ContentMgtReqMsg(BodyLength bodyLength_) : MonitorMsg(MonitorType::kContentMgtReq, bodyLength_.value) {}

ContentMgtReqMsg::ContentMgtReqMsg(uint8_t what_)
    : MonitorMsg(MonitorType::kContentMgtReq, 1), what(what_) {}

std::string ContentMgtReqMsg::toString() const {
  return "MsgType=ContentMgtReqMsg;what=" + std::to_string(what);
}

void ContentMgtReqMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(what);
}

bool ContentMgtReqMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return r.u8(what);
}

// ---- 8 PolicyMsg_Ack ----

int PolicyMsg_Ack::entryLength(const PolicyData& p) {
  // The 9 fixed bytes are the 4-byte group id and one length byte for each of the five texts.
  return 9 + text8Length(p.groupname) + text8Length(p.subnet_address) +
         text8Length(p.geolocation) + text8Length(p.start_time) + text8Length(p.stop_time);
}

PolicyMsg_Ack::PolicyMsg_Ack(BodyLength bodyLength_) : MonitorMsg(MonitorType::kPolicyAck, bodyLength_.value) {}

PolicyMsg_Ack::PolicyMsg_Ack(std::vector<PolicyData> policies_)
    : MonitorMsg(MonitorType::kPolicyAck, 4), policies(std::move(policies_)) {
  // The 4 in the base is the 32-bit count. The list is not cut: when its entries do not fit one
  // frame, encode() returns nothing and send() gives -1.
  for (const PolicyData& p : policies) bodyLength += entryLength(p);
}

std::string PolicyMsg_Ack::toString() const {
  return "MsgType=PolicyMsg_Ack;count=" + std::to_string(policies.size());
}

void PolicyMsg_Ack::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u32(static_cast<uint32_t>(policies.size()));
  for (const PolicyData& p : policies) {
    w.u32(static_cast<uint32_t>(p.groupid));
    writeText8(w, p.groupname);
    writeText8(w, p.subnet_address);
    writeText8(w, p.geolocation);
    writeText8(w, p.start_time);
    writeText8(w, p.stop_time);
  }
}

bool PolicyMsg_Ack::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  policies.clear();
  uint32_t count = 0;
  if (!r.u32(count)) return false;
  // The count comes from the sender, so no space is reserved for it. A count larger than the body
  // holds ends at the first read that fails; since an entry takes at least 9 bytes, a body of
  // 65535 yields no more than 7281 policies.
  for (uint32_t i = 0; i < count; ++i) {
    PolicyData p;
    if (!r.i32(p.groupid) || !readText8(r, p.groupname) || !readText8(r, p.subnet_address) ||
        !readText8(r, p.geolocation) || !readText8(r, p.start_time) ||
        !readText8(r, p.stop_time)) {
      return false;
    }
    policies.push_back(std::move(p));
  }
  return true;
}

// ---- 9 MediaMsg_Ack ----

int MediaMsg_Ack::entryLength(const GroupMediaData& m) { return 38 + mediaUrlLength(m.url); }

MediaMsg_Ack::MediaMsg_Ack(BodyLength bodyLength_) : MonitorMsg(MonitorType::kMediaAck, bodyLength_.value) {}

MediaMsg_Ack::MediaMsg_Ack(std::vector<GroupMediaData> media_)
    : MonitorMsg(MonitorType::kMediaAck, 4) {
  for (GroupMediaData& m : media_) {
    // Entries that carriable() turns down appear in neither the count nor the length.
    if (!carriable(m)) continue;
    // The length has to be taken before the move, which may leave the url empty.
    bodyLength += entryLength(m);
    media.push_back(std::move(m));
  }
}

std::string MediaMsg_Ack::toString() const {
  return "MsgType=MediaMsg_Ack;count=" + std::to_string(media.size());
}

void MediaMsg_Ack::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u32(static_cast<uint32_t>(media.size()));
  for (const GroupMediaData& m : media) {
    w.u32(static_cast<uint32_t>(m.groupid));
    writeFixed(w, m.id, kIdWidth);
    // The url is written by hand, as a 16-bit length and the raw bytes, because its limit is the
    // one from mediaUrlLength(). The layout is what readText16() reads in decodeBody().
    const int n = mediaUrlLength(m.url);
    w.u16(static_cast<uint16_t>(n));
    w.raw(m.url.data(), n);
  }
}

bool MediaMsg_Ack::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  media.clear();
  uint32_t count = 0;
  if (!r.u32(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    GroupMediaData m;
    if (!r.i32(m.groupid) || !readFixed(r, kIdWidth, m.id) || !readText16(r, m.url)) return false;
    media.push_back(std::move(m));
  }
  return true;
}

// ---- 16 GroupMediaEditMsg ----

GroupMediaEditMsg::GroupMediaEditMsg(BodyLength bodyLength_) : MonitorMsg(MonitorType::kGroupMediaEdit, bodyLength_.value) {}

// The file id is kept as text, since that is how it travels: 1 byte of op, 4 of group id and 32 of
// text make 37.
GroupMediaEditMsg::GroupMediaEditMsg(uint8_t op_, int32_t groupid_, const FileId& fileid_)
    : MonitorMsg(MonitorType::kGroupMediaEdit, kBody),
      op(op_),
      groupid(groupid_),
      fileid(fileid_.toString()) {}

std::string GroupMediaEditMsg::toString() const {
  return "MsgType=GroupMediaEditMsg;op=" + std::to_string(op) +
         ";groupid=" + std::to_string(groupid) + ";fileid=" + fileid;
}

void GroupMediaEditMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(op);
  w.u32(static_cast<uint32_t>(groupid));
  writeFixed(w, fileid, 32);
}

bool GroupMediaEditMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return r.u8(op) && r.i32(groupid) && readFixed(r, 32, fileid);
}

// ---- 17 EditPolicyMsg ----

EditPolicyMsg::EditPolicyMsg(BodyLength bodyLength_) : MonitorMsg(MonitorType::kEditPolicy, bodyLength_.value) {}

EditPolicyMsg::EditPolicyMsg(uint8_t op_, const PolicyData& policy_)
    : MonitorMsg(MonitorType::kEditPolicy, 0), op(op_), policy(policy_) {
  // The loop goes over pointers so that it can shorten the strings of the message's own copy; the
  // caller's policy stays as it was. Once cut, the texts have the size that encodeBody() writes
  // and that is counted here, each with its length byte.
  for (std::string* s : {&policy.groupname, &policy.subnet_address, &policy.geolocation,
                         &policy.start_time, &policy.stop_time}) {
    s->resize(static_cast<size_t>(text8sLength(*s)));
    bodyLength += 1 + static_cast<int>(s->size());
  }
  // These are the op byte and the 4-byte group id. With a groupname of "staff" and the other texts
  // empty, the body is 5 + 5 + 5 = 15 bytes.
  bodyLength += 5;
}

std::string EditPolicyMsg::toString() const {
  return "MsgType=EditPolicyMsg;op=" + std::to_string(op) +
         ";groupid=" + std::to_string(policy.groupid) + ";groupname=" + policy.groupname;
}

void EditPolicyMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(op);
  w.u32(static_cast<uint32_t>(policy.groupid));
  writeText8s(w, policy.groupname);
  writeText8s(w, policy.subnet_address);
  writeText8s(w, policy.geolocation);
  writeText8s(w, policy.start_time);
  writeText8s(w, policy.stop_time);
}

bool EditPolicyMsg::decodeBody(const uint8_t* buffer, int offset) {
  // The texts are in the text8s form here, while PolicyMsg_Ack has the same fields in the text8
  // form. The constructor, the writer and this reader have to stay with one form.
  ByteReader r(buffer + offset, bodyLength);
  return r.u8(op) && r.i32(policy.groupid) && readText8s(r, policy.groupname) &&
         readText8s(r, policy.subnet_address) && readText8s(r, policy.geolocation) &&
         readText8s(r, policy.start_time) && readText8s(r, policy.stop_time);
}

// ---- 18 EditPolicyMsg_Ack ----

EditPolicyMsg_Ack::EditPolicyMsg_Ack(BodyLength bodyLength_) : MonitorMsg(MonitorType::kEditPolicyAck, bodyLength_.value) {}

EditPolicyMsg_Ack::EditPolicyMsg_Ack(uint8_t op_, int32_t result_)
    : MonitorMsg(MonitorType::kEditPolicyAck, 5), op(op_), result(result_) {}

std::string EditPolicyMsg_Ack::toString() const {
  return "MsgType=EditPolicyMsg_Ack;op=" + std::to_string(op) + ";result=" + std::to_string(result);
}

void EditPolicyMsg_Ack::encodeBody(uint8_t* buffer) const {
  // The result is signed: it is written as its 32-bit pattern and read back with i32(), so
  // negative results survive the trip.
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(op);
  w.u32(static_cast<uint32_t>(result));
}

bool EditPolicyMsg_Ack::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return r.u8(op) && r.i32(result);
}

// ---- 19 AccountsEditMsg ----

AccountsEditMsg::AccountsEditMsg(BodyLength bodyLength_) : MonitorMsg(MonitorType::kAccountsEdit, bodyLength_.value) {}

// A password is kept only for op 1; for other ops it is dropped here and takes no bytes in the
// frame, not even a length byte.
AccountsEditMsg::AccountsEditMsg(uint8_t op_, const std::string& username_,
                                 const std::string& password_, uint8_t level_)
    : MonitorMsg(MonitorType::kAccountsEdit, 0),
      op(op_),
      username(username_.substr(0, static_cast<size_t>(text8Length(username_)))),
      password(op_ == 1 ? password_.substr(0, static_cast<size_t>(text8Length(password_))) : ""),
      level(level_) {
  // The 3 fixed bytes are the op, the length byte of the username and the level. With "bob" and
  // "pw", op 1 gives 3 + 3 + 1 + 2 = 9, while op 2 gives 6. The sum uses the members because they
  // are already cut.
  bodyLength = 3 + static_cast<int>(username.size()) + (op == 1 ? 1 + static_cast<int>(password.size()) : 0);
}

std::string AccountsEditMsg::toString() const {
  return "MsgType=AccountsEditMsg;op=" + std::to_string(op) + ";username=" + username +
         ";level=" + std::to_string(level);
}

void AccountsEditMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(op);
  writeText8(w, username);
  if (op == 1) writeText8(w, password);
  w.u8(level);
}

bool AccountsEditMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  if (!r.u8(op) || !readText8(r, username)) return false;
  // The op is read first because it tells whether a password follows. Clearing keeps one from an
  // earlier decode from staying behind when op is not 1.
  password.clear();
  if (op == 1 && !readText8(r, password)) return false;
  return r.u8(level);
}

// ---- 20 AccountReqMsg ----

AccountReqMsg::AccountReqMsg(BodyLength bodyLength_) : MonitorMsg(MonitorType::kAccountReq, bodyLength_.value) {}

// The request has no fields, so its frame is the 3-byte header alone.
AccountReqMsg::AccountReqMsg() : MonitorMsg(MonitorType::kAccountReq, 0) {}

std::string AccountReqMsg::toString() const { return "MsgType=AccountReqMsg"; }

// ---- 21 AccountReqMsg_Ack ----

AccountReqMsg_Ack::AccountReqMsg_Ack(BodyLength bodyLength_) : MonitorMsg(MonitorType::kAccountReqAck, bodyLength_.value) {}

AccountReqMsg_Ack::AccountReqMsg_Ack(const std::vector<UserData>& accounts_)
    : MonitorMsg(MonitorType::kAccountReqAck, 1) {
  for (const UserData& u : accounts_) {
    // An entry is a length byte, the name and a level byte, so "admin" takes 7.
    const int entry = 2 + text8Length(u.username);
    // An entry that would make the body exactly 65535 bytes is still taken. The loop goes on after
    // one that does not fit, so a later, shorter name can still get in, and dropped ends up as the
    // number of accounts left out.
    if (accounts.size() == kMaxAccounts || bodyLength + entry > kMaxBodyLength) {
      ++dropped;
      continue;
    }
    // Just the name and the level are copied, so the other fields of UserData never enter the
    // answer.
    UserData shown;
    shown.username = u.username;
    shown.privilege_level = u.privilege_level;
    accounts.push_back(std::move(shown));
    bodyLength += entry;
  }
}

std::string AccountReqMsg_Ack::toString() const {
  return "MsgType=AccountReqMsg_Ack;count=" + std::to_string(accounts.size());
}

void AccountReqMsg_Ack::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  w.u8(static_cast<uint8_t>(accounts.size()));
  for (const UserData& u : accounts) {
    writeText8(w, u.username);
    // The level has one byte on the wire, so only the low 8 bits of privilege_level are sent.
    w.u8(static_cast<uint8_t>(u.privilege_level));
  }
}

bool AccountReqMsg_Ack::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  accounts.clear();
  uint8_t count = 0;
  if (!r.u8(count)) return false;
  for (int i = 0; i < count; ++i) {
    UserData u;
    uint8_t level = 0;
    if (!readText8(r, u.username) || !r.u8(level)) return false;
    u.privilege_level = level;
    accounts.push_back(std::move(u));
  }
  return true;
}

// ---- 22 InsertMediaMsg ----

int InsertMediaMsg::entryLength(const MediaData& m) {
  // The 5 fixed bytes are the 16-bit url length and three one-byte lengths. The file length is
  // measured as the same unsigned decimal text that encodeBody() writes: -1 counts as the 10
  // digits of "4294967295", where the signed text would have 2. A 20-byte url, a file length of
  // 1500, a 3-byte enc_type and a 32-byte id give 5 + 20 + 4 + 3 + 32 = 64.
  return 5 + text16Length(m.url) +
         text8sLength(std::to_string(static_cast<uint32_t>(m.file_length))) +
         text8sLength(m.enc_type) + text8sLength(m.id);
}

InsertMediaMsg::InsertMediaMsg(BodyLength bodyLength_) : MonitorMsg(MonitorType::kInsertMedia, bodyLength_.value) {}

InsertMediaMsg::InsertMediaMsg(int8_t groupid_, std::vector<MediaData> media_)
    : MonitorMsg(MonitorType::kInsertMedia, kFixed), groupid(groupid_), media(std::move(media_)) {
  // The count has 16 bits, and the cut comes before the sum so that both cover the same entries.
  // The frame is the tighter limit: at 5 bytes or more an entry, at most 13106 fit, and for a
  // longer list encode() returns nothing.
  if (media.size() > 65535) media.resize(65535);
  for (const MediaData& m : media) bodyLength += entryLength(m);
}

std::string InsertMediaMsg::toString() const {
  return "MsgType=InsertMediaMsg;groupid=" + std::to_string(groupid) +
         ";count=" + std::to_string(media.size());
}

void InsertMediaMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kHeader, bodyLength);
  // The group id is a signed byte: -1 goes out as 255, and i8() turns it back into -1.
  w.u8(static_cast<uint8_t>(groupid));
  w.u16(static_cast<uint16_t>(media.size()));
  for (const MediaData& m : media) {
    writeText16(w, m.url);
    writeText8s(w, std::to_string(static_cast<uint32_t>(m.file_length)));
    writeText8s(w, m.enc_type);
    writeText8s(w, m.id);
  }
}

bool InsertMediaMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  media.clear();
  uint16_t count = 0;
  if (!r.i8(groupid) || !r.u16(count)) return false;
  for (int i = 0; i < count; ++i) {
    MediaData m;
    std::string length;
    if (!readText16(r, m.url) || !readText8s(r, length) || !readText8s(r, m.enc_type) ||
        !readText8s(r, m.id)) {
      return false;
    }
    // The text is converted only after the whole entry has been read. It is not checked for being
    // a number, so "abc" is accepted as a length of 0.
    m.file_length = lengthFromText(length);
    media.push_back(std::move(m));
  }
  return true;
}

// ---- 23 InsertMediaMsg_Ack ----

InsertMediaMsg_Ack::InsertMediaMsg_Ack(BodyLength bodyLength_) : MonitorMsg(MonitorType::kInsertMediaAck, bodyLength_.value) {}

// The answer carries no result, so its arrival is all it tells; the frame is 3 bytes.
InsertMediaMsg_Ack::InsertMediaMsg_Ack() : MonitorMsg(MonitorType::kInsertMediaAck, 0) {}

std::string InsertMediaMsg_Ack::toString() const { return "MsgType=InsertMediaMsg_Ack"; }

}  // namespace tracker
