/*
 * Builds, encodes, decodes and logs the messages by which a peer joins, stays listed and leaves,
 * along with the tracker's replies. Requests from a peer are read by decodeBody and replies from
 * the tracker by decodePeerSideBody. As with the other bodies, bodyLength is fixed at construction
 * and then bounds the encoding and decoding, so each length formula has to match the writes in
 * encodeBody. Heartbeat and leave requests share one body reader, and the empty replies are
 * accepted without looking at the buffer.
 */
#include "protocol/membership_msgs.h"

#include <algorithm>

#include "protocol/byte_codec.h"
#include "base/log_text.h"

namespace tracker {

namespace {
// Wire size of a short string: the count byte plus the text after trimming, so an empty text still
// takes 1 byte.
int shortStringField(const std::string& s) { return 1 + ByteWriter::shortStringLength(s); }

// Bodies that are just the sender's peerid (heartbeat, leave, query share this form).
bool readPeeridBody(const uint8_t* buffer, int offset, int bodyLength, std::string& peerid) {
  ByteReader r(buffer + offset, bodyLength);
  return r.shortString(peerid);
}
}  // namespace

// HeartBeatMsg

HeartBeatMsg::HeartBeatMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kHeartBeat, bodyLength_) {}

// The zero length is what makes encodeBody write nothing, and peerid stays empty.
HeartBeatMsg::HeartBeatMsg(const Peer& reqPeer_, const Peer& destination)
    : Msg(reqPeer_, FileId(), MsgType::kHeartBeat, 0) {
  remoteAddress = destination.getPublicEndpoint();
}

// The length is at least 1 even for an empty peerid, so encodeBody does not mistake this form for
// the tracker's reply.
HeartBeatMsg::HeartBeatMsg(const Peer& reqPeer_, const std::string& peerid_)
    : Msg(reqPeer_, FileId(), MsgType::kHeartBeat, shortStringField(peerid_)),
      peerid(peerid_.substr(0, ByteWriter::shortStringLength(peerid_))) {}

std::string HeartBeatMsg::toString() const { return "MsgType=HeartBeatMsg;peerid=" + escapeForLog(peerid); }

void HeartBeatMsg::encodeBody(uint8_t* buffer) const {
  if (bodyLength == 0) return;  // the tracker's reply carries no body
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.shortString(peerid);
}

bool HeartBeatMsg::decodeBody(const uint8_t* buffer, int offset) {
  return readPeeridBody(buffer, offset, bodyLength, peerid);
}

// Succeeds whatever the body length is, because a reply has nothing to extract.
bool HeartBeatMsg::decodePeerSideBody(const uint8_t*, int) { return true; }

// JoinMsg

JoinMsg::JoinMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kJoin, bodyLength_) {}

// The list is cut while it is copied, so the length below and the count byte in encodeBody both
// describe the shortened list. Given 200 ids, the first 127 are kept.
JoinMsg::JoinMsg(const Peer& reqPeer_, const std::string& peerid_,
                 const std::vector<FileId>& preloaded_media_)
    : Msg(reqPeer_, FileId(), MsgType::kJoin, 0),
      peerid(peerid_.substr(0, ByteWriter::shortStringLength(peerid_))),
      preloaded_media(preloaded_media_.begin(),
                      preloaded_media_.begin() +
                          std::min<size_t>(preloaded_media_.size(), kMaxPreloaded)) {
  bodyLength = shortStringField(peerid) + 1 +
               FileId::kSize * static_cast<int>(preloaded_media.size());
}

std::string JoinMsg::toString() const {
  std::string s = "MsgType=JoinMsg;peerid=" + escapeForLog(peerid) + ";preloaded_media.length=" +
                  std::to_string(preloaded_media.size()) + ";";
  for (size_t i = 0; i < preloaded_media.size(); ++i)
    s += "file[" + std::to_string(i) + "]=" + preloaded_media[i].toString() + "; ";
  s += ";";
  return s;
}

void JoinMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.shortString(peerid);
  // Fits a signed byte because of the cap in the constructor; a count of 128 would be read back as
  // -128 and taken as an empty list.
  w.u8(static_cast<uint8_t>(preloaded_media.size()));
  for (const FileId& f : preloaded_media) w.fileId(f);
}

// Ids are appended, so the list must be empty beforehand; reuseListStorage clears the storage it
// is handed for this reason.
bool JoinMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  int8_t count;
  if (!r.shortString(peerid) || !r.i8(count)) return false;
  // A zero or negative count is a valid join without files, and any bytes after it are ignored.
  if (count <= 0) return true;
  // Checks the space for the whole list before reserving memory, so a short body adds no ids, and
  // the fileId calls in the loop cannot fail.
  if (r.remaining() < FileId::kSize * count) return false;
  preloaded_media.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    FileId f;
    r.fileId(f);
    preloaded_media.push_back(f);
  }
  return true;
}

// JoinAckMsg

JoinAckMsg::JoinAckMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kJoinAck, bodyLength_) {}

JoinAckMsg::JoinAckMsg(const Peer& reqPeer_, const Endpoint& pub_addr_, const std::string& city_,
                       const std::string& region_, const std::string& country_,
                       int32_t prim_index_)
    : Msg(reqPeer_, FileId(), MsgType::kJoinAck, 0),
      pub_addr(pub_addr_),
      city(city_),
      region(region_),
      country(country_),
      prim_index(prim_index_) {
  // The 7 is the 6-byte endpoint plus the index byte. The place names are stored untrimmed, but
  // shortStringField and the writer cut them alike, so the sum holds. "Rome", "" and "IT" give 7 +
  // 5 + 1 + 3 = 16.
  bodyLength = 7 + shortStringField(city) + shortStringField(region) + shortStringField(country);
}

std::string JoinAckMsg::toString() const {
  return "MsgType=JoinAckMsg;pub_addr=" + pub_addr.toString() +
         ";prim_index=" + std::to_string(prim_index);
}

void JoinAckMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.endpoint(pub_addr);
  w.shortString(city);
  w.shortString(region);
  w.shortString(country);
  // Only the low 8 bits travel and the peer reads them as unsigned, so an index from 0 to 255
  // arrives unchanged while -1 arrives as 255.
  w.u8(static_cast<uint8_t>(prim_index & 0xFF));
}

// Reads straight into the members, so after a failure the fields before the bad one are already
// replaced; prim_index changes only on success.
bool JoinAckMsg::decodePeerSideBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  uint8_t index;
  if (!r.endpoint(pub_addr) || !r.shortString(city) || !r.shortString(region) ||
      !r.shortString(country) || !r.u8(index))
    return false;
  prim_index = index;
  return true;
}

// LeaveMsg

LeaveMsg::LeaveMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kLeave, bodyLength_) {}

// Length and text are trimmed by the same rule, so the count byte and the characters fill the body
// exactly.
LeaveMsg::LeaveMsg(const Peer& reqPeer_, const std::string& peerid_)
    : Msg(reqPeer_, FileId(), MsgType::kLeave, shortStringField(peerid_)),
      peerid(peerid_.substr(0, ByteWriter::shortStringLength(peerid_))) {}

std::string LeaveMsg::toString() const { return "MsgType=LeaveMsg; peerid= " + escapeForLog(peerid) + ";"; }

void LeaveMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.shortString(peerid);
}

bool LeaveMsg::decodeBody(const uint8_t* buffer, int offset) {
  return readPeeridBody(buffer, offset, bodyLength, peerid);
}

// LeaveAckMsg

LeaveAckMsg::LeaveAckMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kLeaveAck, bodyLength_) {}

LeaveAckMsg::LeaveAckMsg(const Peer& reqPeer_, const FileId& reqmedia_)
    : Msg(reqPeer_, reqmedia_, MsgType::kLeaveAck, 0) {}

std::string LeaveAckMsg::toString() const { return "MsgType=LeaveAckMsg; "; }

// Receiving the message is the whole confirmation, so no body bytes are examined.
bool LeaveAckMsg::decodePeerSideBody(const uint8_t*, int) { return true; }

}  // namespace tracker
