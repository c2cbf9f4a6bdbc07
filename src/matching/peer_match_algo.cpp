/*
 * Supplies the default behaviour of a matching strategy and the factory that picks one by number.
 * The defaults hold no peers: adding and removing report false and queries come back empty. The
 * getPeers that returns a list runs through the one that fills a list, so a strategy overrides
 * just the latter.
 */
#include "matching/peer_match_algo.h"

#include <new>

#include "matching/geolocation_order_peer_match.h"
#include "matching/network_order_peer_match.h"
#include "matching/random_peer_match.h"

namespace tracker {

PeerMatchAlgo::PeerMatchAlgo(int32_t maxPeers)
    : maxPeers_(maxPeers > 0 ? maxPeers : kDefaultMaxPeers) {}

PeerMatchAlgo::~PeerMatchAlgo() = default;

bool PeerMatchAlgo::addPeer(const Peer&) { return false; }
bool PeerMatchAlgo::removePeer(const Peer&) { return false; }
// Compares counts because removePeer may return true without having removed anything.
bool PeerMatchAlgo::removeWherever(const Peer& peer) {
  const int32_t before = getPeerCount();
  removePeer(peer);
  return getPeerCount() < before;
}
std::vector<Peer> PeerMatchAlgo::getPeers(const Peer& requester) {
  std::vector<Peer> answer;
  getPeers(requester, answer);
  return answer;
}
void PeerMatchAlgo::getPeers(const Peer&, std::vector<Peer>& answer) { answer.clear(); }
int32_t PeerMatchAlgo::getPeerCount() { return 0; }
int32_t PeerMatchAlgo::getLimit() { return maxPeers_; }
void PeerMatchAlgo::setLimit(int32_t n) { maxPeers_ = n; }
std::string PeerMatchAlgo::getName() { return "INVALID CALL"; }
std::vector<Peer> PeerMatchAlgo::getAllPeers() { return {}; }

// Any type other than 1 or 2 gives the random strategy. The result is null when the object cannot
// be allocated, so callers must check it.
std::unique_ptr<PeerMatchAlgo> createPeerMatchAlgo(int type) {
  const int32_t limit = PeerMatchAlgo::kDefaultMaxPeers;
  switch (type) {
    case 1: return std::unique_ptr<PeerMatchAlgo>(new (std::nothrow) NetworkOrder_PeerMatch(limit));
    case 2: return std::unique_ptr<PeerMatchAlgo>(new (std::nothrow) GeoLocationOrder_PeerMatch(limit));
    default: return std::unique_ptr<PeerMatchAlgo>(new (std::nothrow) Random_PeerMatch(limit));
  }
}

}  // namespace tracker
