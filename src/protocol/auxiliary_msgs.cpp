/*
 * Builds, writes and parses the bodies of the auxiliary messages. A sending constructor works out
 * bodyLength from the fields, and encodeBody then writes them at kBodyOffset; on receipt, the
 * constructor taking a bodyLength comes first and a decode method fills the fields from the
 * buffer. decodeBody reads what a peer sent and decodePeerSideBody what the tracker sent. For each
 * message the length sum, the write order and the read order describe one layout, so they must
 * change together.
 */
#include "protocol/auxiliary_msgs.h"

#include "protocol/byte_codec.h"
#include "base/clock.h"
#include "base/log_text.h"

namespace tracker {

namespace {
// The room a string takes in a body: one byte on top of its length after the cut to what a short
// string can hold.
int shortStringField(const std::string& s) { return 1 + ByteWriter::shortStringLength(s); }
// Cuts to the same length that shortStringField counts, so the stored text and the computed body
// length agree.
std::string clipShort(const std::string& s) {
  return s.substr(0, ByteWriter::shortStringLength(s));
}
}  // namespace

// NATConnMsg

NATConnMsg::NATConnMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kNATConn, bodyLength_),
      withPeerid(true),
      other(std::make_unique<Peer>()) {}

// The relayed form has a fixed size: 18 bytes of endpoints and 1 of command make 19.
NATConnMsg::NATConnMsg(const Peer& reqPeer_, const FileId& reqmedia_, const Peer& other_,
                       int8_t command_)
    : Msg(reqPeer_, reqmedia_, MsgType::kNATConn, kRelayedBodyLength),
      withPeerid(false),
      other(other_.cloneEndpoints()),
      command(command_) {}

// The base class is initialised before peerid, so the length is taken from the uncut argument;
// shortStringField allows for the cut itself. A 20-byte peerid that needs no cut gives 1 + 20 + 19
// = 40.
NATConnMsg::NATConnMsg(const Peer& reqPeer_, const FileId& reqmedia_, const std::string& peerid_,
                       const Peer& other_, int8_t command_)
    : Msg(reqPeer_, reqmedia_, MsgType::kNATConn, shortStringField(peerid_) + kRelayedBodyLength),
      withPeerid(true),
      peerid(clipShort(peerid_)),
      other(other_.cloneEndpoints()),
      command(command_) {}

std::string NATConnMsg::toString() const {
  return "MsgType=NATConnMsg; other=" + other->toString() +
         "; command=" + std::to_string(command) + "; ";
}

void NATConnMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  // Only the request form starts with the peerid. Writing it in the relayed form would overrun the
  // 19 bytes and shift the fields that decodePeerSideBody expects.
  if (withPeerid) w.shortString(peerid);
  w.endpoints(*other);
  w.u8(static_cast<uint8_t>(command));
}

bool NATConnMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  Peer p;
  // The endpoints go into a local Peer first, so a failed read leaves other as it was. peerid may
  // already have changed by then, so a message that returned false must not be used.
  if (!r.shortString(peerid) || !r.endpoints(p) || !r.i8(command)) return false;
  *other = p;
  return true;
}

bool NATConnMsg::decodePeerSideBody(const uint8_t* buffer, int offset) {
  // The receiving constructor assumes the request form; this switches the object to the relayed
  // one, so that encoding it again writes no peerid.
  withPeerid = false;
  ByteReader r(buffer + offset, bodyLength);
  Peer p;
  if (!r.endpoints(p) || !r.i8(command)) return false;
  *other = p;
  return true;
}

// StatMsg

StatMsg::StatMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kStat, bodyLength_) {}

StatMsg::StatMsg(const Peer& reqPeer_, const std::string& peerid_, uint32_t sequence_,
                 int8_t statType_, const std::string& string_)
    : Msg(reqPeer_, FileId(), MsgType::kStat, 0),
      peerid(clipShort(peerid_)),
      sequence(sequence_),
      statType(statType_),
      string(string_.substr(0, ByteWriter::string32Length(string_))) {
  // Set here rather than in the base initialiser because it needs the strings after their cut. The
  // 9 is 4 bytes of sequence, 1 of type and 4 of string length: a 20-byte peerid and a 10-byte
  // string give 21 + 9 + 10 = 40.
  bodyLength = shortStringField(peerid) + 9 + static_cast<int>(string.size());
}

std::string StatMsg::toString() const {
  // strlen counts the raw bytes, so it can differ from the length of the escaped text printed
  // after it.
  return "MsgType=StatMsg;peerid=" + escapeForLog(peerid) + ";timestamp=" + std::to_string(timestamp) +
         ";type=" + std::to_string(statType) + ";strlen=" + std::to_string(string.size()) +
         ";sequence=" + std::to_string(sequence) + ";string=" + escapeForLog(string);
}

void StatMsg::encodeBody(uint8_t* buffer) const {
  // The timestamp is not written: it is no part of the body, and the receiver sets its own.
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.shortString(peerid);
  w.u32(sequence);
  w.u8(static_cast<uint8_t>(statType));
  w.string32(string);
}

bool StatMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  if (!r.shortString(peerid) || !r.u32(sequence) || !r.i8(statType) || !r.string32(string))
    return false;
  // Stamped only once the whole body has been read. The 32-bit value wraps about every 49.7 days,
  // so a later message can carry a smaller timestamp.
  timestamp = statTimestamp(nowMillis());
  return true;
}

// StatAckMsg

StatAckMsg::StatAckMsg(const Peer& reqPeer_, const FileId& reqmedia_, uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kStatAck, bodyLength_) {}

// The body is just the 4-byte sequence, which ties the answer to its StatMsg; no file is involved,
// hence the empty FileId.
StatAckMsg::StatAckMsg(const Peer& reqPeer_, uint32_t sequence_)
    : Msg(reqPeer_, FileId(), MsgType::kStatAck, 4), sequence(sequence_) {}

std::string StatAckMsg::toString() const {
  return "MsgType=StatAckMsg;sequence=" + std::to_string(sequence) + ";";
}

void StatAckMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.u32(sequence);
}

bool StatAckMsg::decodePeerSideBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  return r.u32(sequence);
}

// UpdateIPGeoLocMsg

UpdateIPGeoLocMsg::UpdateIPGeoLocMsg(const Peer& reqPeer_, const FileId& reqmedia_,
                                     uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kUpdateIPGeoLoc, bodyLength_) {}

UpdateIPGeoLocMsg::UpdateIPGeoLocMsg(const Peer& reqPeer_, const std::string& first_,
                                     const std::string& second_, const std::string& third_,
                                     float latitude_, float longitude_)
    : Msg(reqPeer_, FileId(), MsgType::kUpdateIPGeoLoc, 0),
      first(clipShort(first_)),
      second(clipShort(second_)),
      third(clipShort(third_)),
      latitude(latitude_),
      longitude(longitude_) {
  // The 8 is two 4-byte floats. Strings of 2, 5 and 6 bytes give 3 + 6 + 7 + 8 = 24.
  bodyLength = shortStringField(first) + shortStringField(second) + shortStringField(third) + 8;
}

std::string UpdateIPGeoLocMsg::toString() const {
  return "MsgType=UpdateIPGeoLocMsg; location=" + escapeForLog(first) + "," + escapeForLog(second) + "," +
         escapeForLog(third) + ";";
}

void UpdateIPGeoLocMsg::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.shortString(first);
  w.shortString(second);
  w.shortString(third);
  w.floatLE(latitude);
  w.floatLE(longitude);
}

bool UpdateIPGeoLocMsg::decodeBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  // The && chain runs left to right, which is the order on the wire, and stops at the first field
  // that cannot be read; the fields before it keep their new values.
  return r.shortString(first) && r.shortString(second) && r.shortString(third) &&
         r.floatLE(latitude) && r.floatLE(longitude);
}

// UpdateIPGeoLocMsg_Ack

UpdateIPGeoLocMsg_Ack::UpdateIPGeoLocMsg_Ack(const Peer& reqPeer_, const FileId& reqmedia_,
                                             uint16_t bodyLength_)
    : Msg(reqPeer_, reqmedia_, MsgType::kUpdateIPGeoLocAck, bodyLength_) {}

UpdateIPGeoLocMsg_Ack::UpdateIPGeoLocMsg_Ack(const Peer& reqPeer_, uint8_t status_,
                                             const std::string& first_,
                                             const std::string& second_,
                                             const std::string& third_)
    : Msg(reqPeer_, FileId(), MsgType::kUpdateIPGeoLocAck, 1),
      status(status_),
      first(first_),
      second(second_),
      third(third_) {
  // Any other status keeps the length of 1 given to the base, for the status byte alone. On
  // success, strings of 2, 5 and 6 bytes give 1 + 3 + 6 + 7 = 17.
  if (status == kSuccess)
    bodyLength = 1 + shortStringField(first) + shortStringField(second) + shortStringField(third);
}

std::string UpdateIPGeoLocMsg_Ack::toString() const {
  // Every status but kSuccess prints as a failure, including the 0 a message holds before it is
  // decoded.
  return std::string("MsgType=UpdateIPGeoLocMsg_Ack; ") +
         (status == kSuccess ? "Status=Successful" : "Status=Failure");
}

void UpdateIPGeoLocMsg_Ack::encodeBody(uint8_t* buffer) const {
  ByteWriter w(buffer + kBodyOffset, bodyLength);
  w.u8(status);
  // Must follow the same condition as the constructor, which made no room for the strings in this
  // case.
  if (status != kSuccess) return;
  w.shortString(first);
  w.shortString(second);
  w.shortString(third);
}

bool UpdateIPGeoLocMsg_Ack::decodePeerSideBody(const uint8_t* buffer, int offset) {
  ByteReader r(buffer + offset, bodyLength);
  if (!r.u8(status)) return false;
  // A body of one status byte is a complete answer, so this is a successful decode and the strings
  // stay as they were.
  if (status != kSuccess) return true;
  return r.shortString(first) && r.shortString(second) && r.shortString(third);
}

}  // namespace tracker
