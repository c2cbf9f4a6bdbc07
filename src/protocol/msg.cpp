/*
 * Turns a checked datagram into a message object and a message back into bytes. Both parses build
 * the object from the header first, then let its virtual body decoder finish; they differ in which
 * decoder they call. Encoding writes the header, then the body, into a buffer of totalLength()
 * bytes. The parses check no lengths themselves, so checkDatagram has to pass on the buffer first.
 */
#include "protocol/msg.h"

#include <cstring>
#include <new>

#include "protocol/byte_codec.h"
#include "protocol/messages.h"

namespace tracker {

namespace {

// A message of the class that the type code names, with empty body fields; nothing for
// codes without a class.
std::unique_ptr<Msg> createMsg(uint8_t type, const Peer& peer, const FileId& file,
                               uint16_t bodyLength) {
  // There is no default case: a code outside the enum, such as 11 or 50, drops through to the null
  // return.
  switch (static_cast<MsgType>(type)) {
    case MsgType::kHeartBeat: return std::make_unique<HeartBeatMsg>(peer, file, bodyLength);
    case MsgType::kJoin: return std::make_unique<JoinMsg>(peer, file, bodyLength);
    case MsgType::kJoinAck: return std::make_unique<JoinAckMsg>(peer, file, bodyLength);
    case MsgType::kQuery: return std::make_unique<QueryMsg>(peer, file, bodyLength);
    case MsgType::kResponse: return std::make_unique<ResponseMsg>(peer, file, bodyLength);
    case MsgType::kUpdate: return std::make_unique<UpdateMsg>(peer, file, bodyLength);
    case MsgType::kNATConn: return std::make_unique<NATConnMsg>(peer, file, bodyLength);
    case MsgType::kStat: return std::make_unique<StatMsg>(peer, file, bodyLength);
    case MsgType::kStatAck: return std::make_unique<StatAckMsg>(peer, file, bodyLength);
    case MsgType::kLeave: return std::make_unique<LeaveMsg>(peer, file, bodyLength);
    case MsgType::kLeaveAck: return std::make_unique<LeaveAckMsg>(peer, file, bodyLength);
    case MsgType::kUpdateIPGeoLoc:
      return std::make_unique<UpdateIPGeoLocMsg>(peer, file, bodyLength);
    case MsgType::kUpdateIPGeoLocAck:
      return std::make_unique<UpdateIPGeoLocMsg_Ack>(peer, file, bodyLength);
  }
  return nullptr;
}

// Header fields of a datagram that passed the length rule.
std::unique_ptr<Msg> createFromHeader(const uint8_t* buffer) {
  const uint8_t type = buffer[0];
  const uint16_t bodyLength = static_cast<uint16_t>((buffer[1] << 8) | buffer[2]);
  const Peer peer = Peer::decodeEndpoints(buffer + 3);
  // The endpoint triple ends at 3 + 18 = 21; bytes 21 to 23 are reserved and are not looked at, so
  // the id starts at 24.
  const FileId file(buffer, 24);
  try {
    return createMsg(type, peer, file, bodyLength);
  } catch (const std::bad_alloc&) {
    // Running out of memory looks the same to the caller as an unknown type code.
    return nullptr;
  }
}

}  // namespace

Msg::Msg(const Peer& reqPeer_, const FileId& reqmedia_, uint8_t type_, int bodyLength_)
    : type(type_), bodyLength(bodyLength_), reqPeer(reqPeer_), reqmedia(reqmedia_) {}

void Msg::encodeBody(uint8_t*) const {}

// A class that keeps this default accepts whatever body the datagram has and ignores its contents.
bool Msg::decodeBody(const uint8_t*, int) { return true; }

bool Msg::decodePeerSideBody(const uint8_t*, int) { return false; }

void Msg::applySender(const Endpoint& sender) {
  reqPeer.setPublicEndpoint(sender);
  // The getter returns a copy, so the changed endpoint has to be set back. The private endpoint
  // stays as decoded.
  Endpoint tcp = reqPeer.getTcpEndpoint();
  tcp.addr = sender.addr;
  reqPeer.setTcpEndpoint(tcp);
}

const std::string& Msg::peeridRef() const {
  // Static, so the returned reference stays valid after the message is gone.
  static const std::string none;
  return none;
}

std::vector<uint8_t> Msg::encode() const {
  std::vector<uint8_t> out;
  encodeInto(out);
  return out;
}

void Msg::encodeInto(std::vector<uint8_t>& out) const {
  out.resize(static_cast<size_t>(totalLength()));
  encodeTo(out.data());
}

void Msg::encodeTo(uint8_t* out) const {
  // Body bytes that encodeBody leaves unwritten go out as zero, not as remains of an earlier
  // message in a reused buffer.
  std::memset(out, 0, static_cast<size_t>(totalLength()));
  ByteWriter w(out, kHeaderSize);
  w.u8(type);
  w.u16(static_cast<uint16_t>(bodyLength));
  w.endpoints(reqPeer);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.fileId(reqmedia);
  encodeBody(out);
}

bool Msg::checkDatagram(const uint8_t* buffer, int length) {
  // The size test comes first because the next line reads bytes 1 and 2. Length bytes 0x00 0x10,
  // for example, demand exactly 40 + 16 = 56 bytes.
  if (buffer == nullptr || length < kHeaderSize) return false;
  return length == kHeaderSize + ((buffer[1] << 8) | buffer[2]);
}

std::unique_ptr<Msg> Msg::parseMsg(const uint8_t* buffer) {
  std::unique_ptr<Msg> msg = createFromHeader(buffer);
  if (!msg) return nullptr;
  try {
    if (!msg->decodeBody(buffer, kBodyOffset)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return msg;
}

std::unique_ptr<Msg> Msg::parsePeerSideMsg(const uint8_t* buffer) {
  std::unique_ptr<Msg> msg = createFromHeader(buffer);
  if (!msg) return nullptr;
  try {
    if (!msg->decodePeerSideBody(buffer, kBodyOffset)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return msg;
}

}  // namespace tracker
