#include "matching/random_peer_match.h"

#include <algorithm>
#include <ctime>
#include <random>

namespace tracker {

Random_PeerMatch::Random_PeerMatch(int32_t maxPeers) : PeerMatchAlgo(maxPeers) {}

bool Random_PeerMatch::addPeer(const Peer& peer) {
  const MatchEntry entry = MatchEntry::of(peer);
  if (std::find(peers_.begin(), peers_.end(), entry) != peers_.end()) return false;
  insertEntry(peers_, peers_.end(), entry);
  return true;
}

bool Random_PeerMatch::removePeer(const Peer& peer) {
  auto it = std::find(peers_.begin(), peers_.end(), MatchEntry::of(peer));
  if (it == peers_.end()) return false;
  peers_.erase(it);
  return true;
}

void Random_PeerMatch::getPeers(const Peer&, std::vector<Peer>& answer) {
  AnswerFill fill(answer);
  const size_t n = peers_.size();
  const size_t k = std::min(n, answerLimit());
  if (k == 0) return;
  answer.reserve(k);
  // A generator of the call's own, seeded with the second: the same answer within one
  // second, nothing shared between the handler threads that query different files at once.
  std::minstd_rand generator(static_cast<unsigned>(std::time(nullptr)));
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  // Held peers are distinct, so distinct positions give distinct peers. Kept by each thread.
  thread_local std::vector<size_t> drawn;
  drawn.clear();
  drawn.reserve(k);
  while (drawn.size() < k) {
    const size_t i = pick(generator);
    if (std::find(drawn.begin(), drawn.end(), i) != drawn.end()) continue;
    drawn.push_back(i);
    fill.add(peers_[i]);
  }
}

int32_t Random_PeerMatch::getPeerCount() { return static_cast<int32_t>(peers_.size()); }

std::string Random_PeerMatch::getName() { return "Random"; }

std::vector<Peer> Random_PeerMatch::getAllPeers() {
  std::vector<Peer> all;
  all.reserve(peers_.size());
  for (const MatchEntry& e : peers_) all.push_back(e.toPeer());
  return all;
}

}  // namespace tracker
