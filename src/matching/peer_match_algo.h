// PeerMatchAlgo is the container of one file's peers and the strategy that orders them
// for a requesting peer. The base class holds only the answer limit; its operations do
// nothing, so every concrete strategy overrides what it supports.
//
// Strategies keep compact entries (MatchEntry: endpoints and coordinates). They take no lock:
// the content map calls each one under the lock of the shard that holds its file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matching/match_entry.h"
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

  virtual bool addPeer(const Peer& peer);
  virtual bool removePeer(const Peer& peer);
  // Removes the entry with the peer's endpoints wherever the strategy filed it, also when the
  // peer's coordinates are not those it was filed under (a peer restored from a state file into
  // the range it was saved in). Costs up to the file's peers; true when an entry went.
  virtual bool removeWherever(const Peer& peer);
  // At most getLimit() peers ordered for the requester; the requester itself may be among
  // them. Only the requester's public address and coordinates are used.
  std::vector<Peer> getPeers(const Peer& requester);
  // The same answer into answer, which is emptied first and keeps its storage: a caller that
  // keeps one list answers query after query without allocating.
  virtual void getPeers(const Peer& requester, std::vector<Peer>& answer);
  virtual int32_t getPeerCount();
  virtual int32_t getLimit();
  virtual void setLimit(int32_t n);
  virtual std::string getName();
  // Every held peer (endpoints and coordinates), in the strategy's own listing order.
  virtual std::vector<Peer> getAllPeers();

 protected:
  // The answer limit as a size; 0 for a non-positive limit.
  size_t answerLimit() { return getLimit() > 0 ? static_cast<size_t>(getLimit()) : 0; }

  int32_t maxPeers_;
};

// Type 1: network order, 2: geolocation order, anything else: random order. Every strategy
// answers with at most 16 peers. Returns nothing when the object cannot be allocated.
std::unique_ptr<PeerMatchAlgo> createPeerMatchAlgo(int type);

}  // namespace tracker
