// TrieNode is one node of the binary address trie of the network-order strategy: one
// address bit per level, most significant first. Only the nodes reached after all 32
// bits (leaves) hold peers; a node owns its children.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

class TrieNode {
 public:
  static constexpr int kFanOut = 2;
  static constexpr uint32_t kBitMask = 1;

  TrieNode() = default;
  TrieNode(TrieNode* parent, int32_t depth, int32_t indexInParent);
  virtual ~TrieNode();
  TrieNode(const TrieNode&) = delete;
  TrieNode& operator=(const TrieNode&) = delete;

  bool hasChildren() const { return children[0] != nullptr || children[1] != nullptr; }
  // Appends the peers of this subtree, leaves in ascending address order, until budget is spent.
  void collect(std::vector<Peer>& out, int32_t& budget) const;

  TrieNode* parent = nullptr;
  std::unique_ptr<TrieNode> children[kFanOut];
  std::vector<Peer> peers;
  int32_t depth = 0;
  int32_t indexInParent = 0;
  bool hasPeers = false;
};

}  // namespace tracker
