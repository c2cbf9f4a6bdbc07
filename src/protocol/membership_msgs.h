// Messages of a peer's membership: join and its acknowledgement, heartbeat, leave and its
// acknowledgement.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/msg.h"

namespace tracker {

// A peer's periodic sign of life (body: peerid) and the tracker's empty reply.
class HeartBeatMsg : public Msg {
 public:
  HeartBeatMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Tracker's reply: empty body, addressed to the destination's public endpoint.
  HeartBeatMsg(const Peer& reqPeer, const Peer& destination);
  // Peer side: carries the peer's identifier.
  HeartBeatMsg(const Peer& reqPeer, const std::string& peerid);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  bool decodePeerSideBody(const uint8_t* buffer, int offset) override;
  std::string getPeerid() const override { return peerid; }
  const std::string& peeridRef() const override { return peerid; }

 private:
  std::string peerid;
};

// A peer announces itself and the files it already holds.
class JoinMsg : public Msg {
 public:
  // The list count travels as a signed byte, so at most this many ids are sent.
  static constexpr int kMaxPreloaded = 127;

  JoinMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Peer side; ids beyond kMaxPreloaded are not sent.
  JoinMsg(const Peer& reqPeer, const std::string& peerid,
          const std::vector<FileId>& preloaded_media);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  std::string getPeerid() const override { return peerid; }
  const std::string& peeridRef() const override { return peerid; }
  const std::vector<FileId>& getPreloadedMedia() const { return preloaded_media; }
  // The list's storage passes from one parsed join to the next (emptied), so that a thread
  // that parses joins allocates for their lists only until one was as long as any.
  void reuseListStorage(std::vector<FileId>&& spare) {
    preloaded_media = std::move(spare);
    preloaded_media.clear();
  }
  std::vector<FileId> releaseListStorage() { return std::move(preloaded_media); }

 private:
  std::string peerid;
  std::vector<FileId> preloaded_media;
};

// The tracker's answer to a join (and to anything sent to a non-primary tracker): the
// peer's public endpoint and location as seen by the tracker, and the primary's index.
class JoinAckMsg : public Msg {
 public:
  JoinAckMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  JoinAckMsg(const Peer& reqPeer, const Endpoint& pub_addr, const std::string& city,
             const std::string& region, const std::string& country, int32_t prim_index);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodePeerSideBody(const uint8_t* buffer, int offset) override;

  Endpoint getPubAddr() const { return pub_addr; }
  std::string getCity() const { return city; }
  std::string getRegion() const { return region; }
  std::string getCountry() const { return country; }
  int32_t getPrimIndex() const { return prim_index; }

 private:
  Endpoint pub_addr;
  std::string city;
  std::string region;
  std::string country;
  int32_t prim_index = 0;
};

// A peer says goodbye.
class LeaveMsg : public Msg {
 public:
  LeaveMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  // Peer side.
  LeaveMsg(const Peer& reqPeer, const std::string& peerid);

  std::string toString() const override;
  void encodeBody(uint8_t* buffer) const override;
  bool decodeBody(const uint8_t* buffer, int offset) override;
  std::string getPeerid() const override { return peerid; }
  const std::string& peeridRef() const override { return peerid; }

 private:
  std::string peerid;
};

// The tracker's confirmation of a leave; empty body.
class LeaveAckMsg : public Msg {
 public:
  LeaveAckMsg(const Peer& reqPeer, const FileId& reqmedia, uint16_t bodyLength);
  LeaveAckMsg(const Peer& reqPeer, const FileId& reqmedia);

  std::string toString() const override;
  bool decodePeerSideBody(const uint8_t* buffer, int offset) override;
};

}  // namespace tracker
