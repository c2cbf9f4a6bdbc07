// The base of every peer message: the 40-byte datagram header, the length rule, and the
// turning of a datagram into a message object (tracker view and peer view) and back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

// Type codes carried in byte 0 of every datagram.
enum class MsgType : uint8_t {
  kHeartBeat = 0,
  kJoin = 1,
  kJoinAck = 2,
  kQuery = 3,
  kResponse = 4,
  kUpdate = 5,
  kNATConn = 6,
  kStat = 7,
  kStatAck = 8,
  kLeave = 9,
  kLeaveAck = 10,
  kUpdateIPGeoLoc = 51,
  kUpdateIPGeoLocAck = 52,
};

// One peer protocol message. Subclasses add their body fields and encode/decode them.
//
// Header layout: type (1), bodyLength (2, big-endian), reqPeer endpoint triple (18),
// three reserved zero bytes, reqmedia (16); the body follows at offset 40.
class Msg {
 public:
  static constexpr int kHeaderSize = 40;
  static constexpr int kBodyOffset = 40;

  Msg(const Peer& reqPeer, const FileId& reqmedia, uint8_t type, int bodyLength);
  Msg(const Peer& reqPeer, const FileId& reqmedia, MsgType type, int bodyLength)
      : Msg(reqPeer, reqmedia, static_cast<uint8_t>(type), bodyLength) {}
  virtual ~Msg() = default;

  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  virtual std::string toString() const = 0;
  // Writes the body at buffer + 40; the buffer holds totalLength() bytes.
  virtual void encodeBody(uint8_t* buffer) const;
  // Tracker view: reads the body at buffer + offset, which holds bodyLength bytes.
  // False when the body is malformed.
  virtual bool decodeBody(const uint8_t* buffer, int offset);
  // Peer view: reads the body of a message that the tracker sends. Messages that only
  // travel towards the tracker are never accepted by a peer.
  virtual bool decodePeerSideBody(const uint8_t* buffer, int offset);

  // The identifier the sender announces; empty for the classes that carry none.
  virtual std::string getPeerid() const { return std::string(); }
  // The same without a copy; valid while the message is.
  virtual const std::string& peeridRef() const;

  uint8_t getType() const { return type; }
  int getBodyLength() const { return bodyLength; }
  Peer getReqPeer() const { return reqPeer; }
  FileId getReqmedia() const { return reqmedia; }
  Endpoint getRemoteAddress() const { return remoteAddress; }
  void setRemoteAddress(const Endpoint& e) { remoteAddress = e; }
  // reqPeer's public endpoint := sender; its TCP endpoint takes the sender's address and
  // keeps the port the peer wrote.
  void applySender(const Endpoint& sender);
  int totalLength() const { return bodyLength + kHeaderSize; }

  // The whole datagram, totalLength() bytes.
  std::vector<uint8_t> encode() const;
  // The same into out, whose capacity is reused (a sender's own buffer).
  void encodeInto(std::vector<uint8_t>& out) const;
  // The same into out, which holds totalLength() bytes.
  void encodeTo(uint8_t* out) const;

  // The length rule: at least 40 bytes, and exactly 40 + the header's bodyLength.
  static bool checkDatagram(const uint8_t* buffer, int length);
  // Tracker view of a datagram that passed checkDatagram; nothing for an unknown type
  // code or a malformed body.
  static std::unique_ptr<Msg> parseMsg(const uint8_t* buffer);
  // Peer view of a datagram that passed checkDatagram: decodes the bodies of the messages
  // the tracker sends; nothing for other types or malformed bodies.
  static std::unique_ptr<Msg> parsePeerSideMsg(const uint8_t* buffer);

 protected:
  uint8_t type;
  int32_t bodyLength;
  Peer reqPeer;
  FileId reqmedia;
  Endpoint remoteAddress;
};

}  // namespace tracker
