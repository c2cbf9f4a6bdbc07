// Auxiliary messages: statistics reports and their acknowledgement, connection requests
// relayed through the tracker, and contributed address locations with their answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/msg.h"

namespace tracker {

// The timestamp a StatMsg gets when decoded: milliseconds since 1970 modulo 2^32.
inline uint32_t statTimestamp(int64_t millis) { return static_cast<uint32_t>(millis); }

// A peer asks the tracker to tell another peer to connect to it (command 0); the tracker
// relays it to that peer as command 1, without a peerid.
class NATConnMsg : public Msg {
 public:
  // Body length of the relayed form: the other peer's triple and the command.
  static constexpr int kRelayedBodyLength = 19;

  NATConnMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Tracker's relay; keeps a copy of the other peer's endpoints only.
  NATConnMsg(const Peer& reqPeer, const FileId& reqmedia, const Peer& other, int8_t command);
  // Peer side request.
  NATConnMsg(const Peer& reqPeer, const FileId& reqmedia, const std::string& peerid,
             const Peer& other, int8_t command);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  bool decodePeerSideBody(const uint8_t* buffer, int offset) override;
  std::string getPeerid() const override { return peerid; }
  const std::string& peeridRef() const override { return peerid; }

  int8_t getCommand() const { return command; }
  Peer getOther() const { return *other; }

 private:
  bool withPeerid;  // request form (peer to tracker) rather than relayed form
  std::string peerid;
  std::unique_ptr<Peer> other;
  int8_t command = 0;
};

// A peer reports a statistics event; the tracker stamps it on receipt.
class StatMsg : public Msg {
 public:
  StatMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Peer side.
  StatMsg(const Peer& reqPeer, const std::string& peerid, uint32_t sequence, int8_t statType,
          const std::string& string);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  std::string getPeerid() const override { return peerid; }
  const std::string& peeridRef() const override { return peerid; }

  uint32_t getSequence() const { return sequence; }
  int8_t getStatType() const { return statType; }
  std::string getString() const { return string; }
  uint32_t getTimestamp() const { return timestamp; }

 private:
  std::string peerid;
  uint32_t sequence = 0;
  int8_t statType = 0;
  std::string string;
  uint32_t timestamp = 0;
};

// The tracker acknowledges a StatMsg by its sequence number.
class StatAckMsg : public Msg {
 public:
  StatAckMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  StatAckMsg(const Peer& reqPeer, uint32_t sequence);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodePeerSideBody(const uint8_t* buffer, int offset) override;

  uint32_t getSequence() const { return sequence; }

 private:
  uint32_t sequence = 0;
};

// A sender contributes a location (three strings and coordinates) for its address.
class UpdateIPGeoLocMsg : public Msg {
 public:
  UpdateIPGeoLocMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Peer side.
  UpdateIPGeoLocMsg(const Peer& reqPeer, const std::string& first, const std::string& second,
                    const std::string& third, float latitude, float longitude);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;

  std::string getFirst() const { return first; }
  std::string getSecond() const { return second; }
  std::string getThird() const { return third; }
  float getLatitude() const { return latitude; }
  float getLongitude() const { return longitude; }

 private:
  std::string first;
  std::string second;
  std::string third;
  float latitude = 0;
  float longitude = 0;
};

// The tracker's answer to a location update: status 1 (stored, strings echoed) or 2.
class UpdateIPGeoLocMsg_Ack : public Msg {
 public:
  static constexpr uint8_t kSuccess = 1;
  static constexpr uint8_t kFailure = 2;

  UpdateIPGeoLocMsg_Ack(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  UpdateIPGeoLocMsg_Ack(const Peer& reqPeer, uint8_t status, const std::string& first,
                        const std::string& second, const std::string& third);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodePeerSideBody(const uint8_t* buffer, int offset) override;

  uint8_t getStatus() const { return status; }
  std::string getFirst() const { return first; }
  std::string getSecond() const { return second; }
  std::string getThird() const { return third; }

 private:
  uint8_t status = 0;
  std::string first;
  std::string second;
  std::string third;
};

}  // namespace tracker
