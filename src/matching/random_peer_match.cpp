#include "matching/random_peer_match.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace tracker {

Random_PeerMatch::Random_PeerMatch(int32_t maxPeers_) : PeerMatchAlgo(maxPeers_) {}

bool Random_PeerMatch::addPeer(Peer peer) {
  if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end()) return false;
  peers_.push_back(std::move(peer));
  return true;
}

bool Random_PeerMatch::removePeer(Peer peer) {
  auto it = std::find(peers_.begin(), peers_.end(), peer);
  if (it == peers_.end()) return false;
  peers_.erase(it);
  return true;
}

std::vector<Peer> Random_PeerMatch::getPeers(Peer) {
  const size_t n = peers_.size();
  const size_t limit = getLimit() > 0 ? static_cast<size_t>(getLimit()) : 0;
  const size_t k = std::min(n, limit);
  std::vector<Peer> answer;
  if (k == 0) return answer;
  answer.reserve(k);
  // Reseeding on every call keeps the answer independent of whoever else drew numbers.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const double scale = 1.0 / (static_cast<double>(RAND_MAX) + 1.0);
  while (answer.size() < k) {
    const size_t i = static_cast<size_t>(static_cast<double>(std::rand()) * scale * static_cast<double>(n));
    const Peer& candidate = peers_[i < n ? i : n - 1];
    if (std::find(answer.begin(), answer.end(), candidate) == answer.end()) answer.push_back(candidate);
  }
  return answer;
}

int32_t Random_PeerMatch::getPeerCount() { return static_cast<int32_t>(peers_.size()); }

std::string Random_PeerMatch::getName() { return "Random"; }

std::vector<Peer> Random_PeerMatch::getAllPeers() { return peers_; }

}  // namespace tracker
