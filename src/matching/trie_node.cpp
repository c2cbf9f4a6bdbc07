/*
 * Gathers the peers below a trie node depth first, with one budget shared by reference across the
 * whole recursion.
 */
#include "matching/trie_node.h"

namespace tracker {

TrieNode::TrieNode(TrieNode* parent_, int32_t depth_, int32_t indexInParent_)
    : parent(parent_), depth(depth_), indexInParent(indexInParent_) {}

TrieNode::~TrieNode() = default;

void TrieNode::collect(std::vector<Peer>& out, int32_t& budget) const {
  if (budget <= 0) return;
  for (const Peer& p : peers) {
    // Stops part-way through a leaf once the budget is spent.
    if (budget <= 0) return;
    out.push_back(p);
    --budget;
  }
  for (const auto& child : children) {
    if (child) child->collect(out, budget);
  }
}

}  // namespace tracker
