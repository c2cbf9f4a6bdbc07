// PeerMatchAlgo is the container of one file's peers and the strategy that orders them
// for a requesting peer. The base class holds only the answer limit; its operations do
// nothing, so every concrete strategy overrides what it supports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

class PeerMatchAlgo {
 public:
  // Largest answer used when a caller gives no positive limit.
  static constexpr int32_t kDefaultMaxPeers = 16;

  explicit PeerMatchAlgo(int32_t maxPeers);
  virtual ~PeerMatchAlgo();
  PeerMatchAlgo(const PeerMatchAlgo&) = delete;
  PeerMatchAlgo& operator=(const PeerMatchAlgo&) = delete;

  virtual bool addPeer(Peer peer);
  virtual bool removePeer(Peer peer);
  // At most getLimit() peers ordered for the requester; the requester itself may be among them.
  virtual std::vector<Peer> getPeers(Peer requester);
  virtual int32_t getPeerCount();
  virtual int32_t getLimit();
  virtual void setLimit(int32_t n);
  virtual std::string getName();
  virtual std::vector<Peer> getAllPeers();

 protected:
  int32_t maxPeers_;
};

// Type 1: network order, 2: geolocation order, anything else: random order. Every strategy
// answers with at most 16 peers. Returns nothing when the object cannot be allocated.
std::unique_ptr<PeerMatchAlgo> createPeerMatchAlgo(int type);

}  // namespace tracker
