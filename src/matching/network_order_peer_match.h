// NetworkOrder_PeerMatch keeps a file's peers in a binary trie keyed by their public IPv4
// address and answers a query with the peers sharing the longest leading address prefix
// with the requester first, then ever larger address blocks around it.
#pragma once

#include <memory>

#include "matching/peer_match_algo.h"
#include "matching/trie_node.h"

namespace tracker {

class NetworkOrder_PeerMatch : public PeerMatchAlgo {
 public:
  static constexpr int kKeyBits = 32;

  explicit NetworkOrder_PeerMatch(int32_t maxPeers);

  // True also for a peer already held: it is then left as it is.
  bool addPeer(Peer peer) override;
  // False only when no held peer has this public address; true otherwise, held or not.
  bool removePeer(Peer peer) override;
  std::vector<Peer> getPeers(Peer requester) override;
  int32_t getPeerCount() override;
  std::string getName() override;
  // Leaves in ascending address order, each leaf's peers in the order they were added.
  std::vector<Peer> getAllPeers() override;

 private:
  static int bitAt(uint32_t key, int level) {
    return static_cast<int>((key >> (kKeyBits - 1 - level)) & TrieNode::kBitMask);
  }
  // The leaf of this address, or nullptr when the path is incomplete.
  TrieNode* findLeaf(uint32_t key) const;
  // Destroys an emptied leaf and every ancestor left without children, never the root.
  void prune(TrieNode* leaf);

  std::unique_ptr<TrieNode> root_;
  int32_t peerCount_ = 0;
};

}  // namespace tracker
