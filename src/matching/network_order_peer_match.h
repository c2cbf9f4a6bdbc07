// NetworkOrder_PeerMatch answers a query with the peers whose public IPv4 addresses share
// the longest leading bit prefix with the requester's: peers behind the same address first
// (in the order they were added), then ever larger address blocks around it, each block in
// ascending address order.
//
// The peers are kept in one array sorted by public address (stable for equal addresses).
// Every address block of a prefix is a contiguous run of that array, so an answer is two
// binary searches per prefix length that adds peers, and a file costs its entries and
// nothing per address bit.
#pragma once

#include <cstdint>
#include <vector>

#include "matching/peer_match_algo.h"

namespace tracker {

class NetworkOrder_PeerMatch : public PeerMatchAlgo {
 public:
  static constexpr int kKeyBits = 32;

  explicit NetworkOrder_PeerMatch(int32_t maxPeers);

  // True also for a peer already held: it is then left as it is.
  bool addPeer(const Peer& peer) override;
  // False only when no held peer has this public address; true otherwise, held or not.
  bool removePeer(const Peer& peer) override;
  using PeerMatchAlgo::getPeers;
  void getPeers(const Peer& requester, std::vector<Peer>& answer) override;
  int32_t getPeerCount() override;
  std::string getName() override;
  // Ascending address order, peers behind one address in the order they were added.
  std::vector<Peer> getAllPeers() override;

 private:
  // The first held entry whose address is not below key, and the first above it.
  std::vector<MatchEntry>::iterator lowerBound(uint32_t key);
  std::vector<MatchEntry>::iterator upperBound(uint32_t key);
  // Appends the entries of [from, to) while the answer has room.
  void append(AnswerFill& answer, size_t limit, size_t from, size_t to) const;

  std::vector<MatchEntry> peers_;  // sorted by public address, stable
};

}  // namespace tracker
