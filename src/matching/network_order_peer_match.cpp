#include "matching/network_order_peer_match.h"

#include <algorithm>

namespace tracker {

NetworkOrder_PeerMatch::NetworkOrder_PeerMatch(int32_t maxPeers_)
    : PeerMatchAlgo(maxPeers_), root_(std::make_unique<TrieNode>()) {}

bool NetworkOrder_PeerMatch::addPeer(Peer peer) {
  const uint32_t key = ipOf(peer.publicEndpoint);
  TrieNode* node = root_.get();
  for (int level = 0; level < kKeyBits; ++level) {
    const int bit = bitAt(key, level);
    if (!node->children[bit]) node->children[bit] = std::make_unique<TrieNode>(node, level, bit);
    node = node->children[bit].get();
  }
  if (std::find(node->peers.begin(), node->peers.end(), peer) == node->peers.end()) {
    node->peers.push_back(std::move(peer));
    node->hasPeers = true;
    ++peerCount_;
  }
  return true;
}

TrieNode* NetworkOrder_PeerMatch::findLeaf(uint32_t key) const {
  TrieNode* node = root_.get();
  for (int level = 0; level < kKeyBits && node; ++level) node = node->children[bitAt(key, level)].get();
  return node;
}

bool NetworkOrder_PeerMatch::removePeer(Peer peer) {
  TrieNode* leaf = findLeaf(ipOf(peer.publicEndpoint));
  if (!leaf || !leaf->hasPeers) return false;
  auto it = std::find(leaf->peers.begin(), leaf->peers.end(), peer);
  if (it != leaf->peers.end()) {
    leaf->peers.erase(it);
    --peerCount_;
    prune(leaf);
  }
  return true;
}

void NetworkOrder_PeerMatch::prune(TrieNode* leaf) {
  if (!leaf->peers.empty()) return;
  TrieNode* node = leaf;
  while (node != root_.get() && node->peers.empty() && !node->hasChildren()) {
    TrieNode* parent = node->parent;
    parent->children[node->indexInParent].reset();  // destroys node
    node = parent;
  }
}

std::vector<Peer> NetworkOrder_PeerMatch::getPeers(Peer requester) {
  const uint32_t key = ipOf(requester.publicEndpoint);
  TrieNode* node = root_.get();
  int level = 0;
  for (; level < kKeyBits; ++level) {
    TrieNode* next = node->children[bitAt(key, level)].get();
    if (!next) break;
    node = next;
  }
  std::vector<Peer> answer;
  int32_t budget = getLimit();
  // A node where the walk stopped early has at most the one child the requester did not follow.
  node->collect(answer, budget);
  while (budget > 0 && node->parent) {
    TrieNode* parent = node->parent;
    const TrieNode* sibling = parent->children[1 - node->indexInParent].get();
    if (sibling) sibling->collect(answer, budget);
    node = parent;
  }
  return answer;
}

int32_t NetworkOrder_PeerMatch::getPeerCount() { return peerCount_; }

std::string NetworkOrder_PeerMatch::getName() { return "Network Order"; }

std::vector<Peer> NetworkOrder_PeerMatch::getAllPeers() {
  std::vector<Peer> all;
  int32_t unlimited = peerCount_ > 0 ? peerCount_ : 0;
  root_->collect(all, unlimited);
  return all;
}

}  // namespace tracker
