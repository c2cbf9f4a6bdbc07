// Messages about content: a query for a file's peers, the tracker's response, and a
// peer's traffic report for a file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msg.h"

namespace tracker {

// A peer asks which peers hold the file named in reqmedia.
class QueryMsg : public Msg {
 public:
  QueryMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Peer side.
  QueryMsg(const Peer& reqPeer, const FileId& reqmedia, const std::string& peerid);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  std::string getPeerid() const override { return peerid; }
  const std::string& peeridRef() const override { return peerid; }

 private:
  std::string peerid;
};

// The answer to a query: refused (StatusCode not 0, one-byte body) or granted with the
// file's URL, length, encoding and an ordered list of peers to fetch it from.
class ResponseMsg : public Msg {
 public:
  // Decoding constructors take the header's 16-bit bodyLength, so that a plain integer
  // code such as ResponseMsg(own, file, 1) always means the refusal below.
  ResponseMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Refused; the code's low 8 bits are sent.
  ResponseMsg(const Peer& reqPeer, const FileId& reqmedia, int StatusCode);
  // Granted (StatusCode 0).
  ResponseMsg(const Peer& reqPeer, const FileId& reqmedia, std::vector<Peer> senders,
              uint32_t fileLength, const std::string& URL, const std::string& enc_type,
              uint8_t StatsCode);

  // Makes this message the granted answer above in place, keeping the storage of its texts and
  // of its peer list: a handler answers query after query with one object. senders is swapped
  // with the message's list, so the caller gets the old list's storage back to fill next time.
  void regrant(const Peer& reqPeer, const FileId& reqmedia, std::vector<Peer>& senders, uint32_t fileLength,
               std::string_view URL, std::string_view enc_type, uint8_t StatsCode);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodePeerSideBody(const uint8_t* buffer, int offset) override;

  uint8_t getStatusCode() const { return StatusCode; }
  uint8_t getStatsCode() const { return StatsCode; }
  std::string getURL() const { return URL; }
  uint32_t getFileLength() const { return fileLength; }
  std::string getEncType() const { return enc_type; }
  std::vector<Peer> getSenders() const { return senders; }

 private:
  uint8_t StatusCode = 0;
  uint8_t StatsCode = 0;
  std::string URL;
  uint32_t fileLength = 0;
  std::string enc_type;
  std::vector<Peer> senders;
};

// Traffic exchanged with one other peer, as reported in an UpdateMsg.
struct TrafficStats {
  static constexpr int kWireSize = 74;

  TrafficStats() = default;
  TrafficStats(const Peer& sender, uint32_t durTime, int32_t sndCtrlMsg, int32_t rcvCtrlMsg,
               uint32_t sndCtrlByte, uint32_t rcvCtrlByte, int32_t sndDataMsg,
               int32_t rcvDataMsg, uint32_t sndDataByte, uint32_t rcvDataByte);

  std::string toString() const;

  Peer sender;
  uint32_t durTime = 0;
  int32_t sndCtrlMsg = 0;
  int32_t rcvCtrlMsg = 0;
  uint32_t sndCtrlByte = 0;
  uint32_t rcvCtrlByte = 0;
  int32_t sndDataMsg = 0;
  int32_t rcvDataMsg = 0;
  uint32_t sndDataByte = 0;
  uint32_t rcvDataByte = 0;
};

// A peer's progress and traffic report for the file named in reqmedia.
class UpdateMsg : public Msg {
 public:
  UpdateMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Peer side.
  UpdateMsg(const Peer& reqPeer, const FileId& reqmedia, const std::string& peerid,
            const std::vector<TrafficStats>& stats, uint8_t status, uint32_t file_length);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  std::string getPeerid() const override { return peerid; }
  const std::string& peeridRef() const override { return peerid; }

  std::vector<TrafficStats> getStats() const { return stats; }
  uint8_t getStatus() const { return status; }
  uint32_t getFileLength() const { return file_length; }

 private:
  std::string peerid;
  std::vector<TrafficStats> stats;
  uint8_t status = 0;
  uint32_t file_length = 0;
};

}  // namespace tracker
