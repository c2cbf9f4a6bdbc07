// Random_PeerMatch keeps a file's peers in insertion order and answers a query with a
// random selection of them, drawn afresh from a generator seeded with the current second.
#pragma once

#include <vector>

#include "matching/peer_match_algo.h"

namespace tracker {

class Random_PeerMatch : public PeerMatchAlgo {
 public:
  explicit Random_PeerMatch(int32_t maxPeers);

  // Refuses a peer that is already held.
  bool addPeer(const Peer& peer) override;
  // Refuses a peer that is not held; the others keep their order.
  bool removePeer(const Peer& peer) override;
  // Two calls within one second over the same peers give the same answer.
  using PeerMatchAlgo::getPeers;
  void getPeers(const Peer& requester, std::vector<Peer>& answer) override;
  int32_t getPeerCount() override;
  std::string getName() override;
  std::vector<Peer> getAllPeers() override;

 private:
  std::vector<MatchEntry> peers_;
};

}  // namespace tracker
