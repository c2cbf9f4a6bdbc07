#include "matching/geolocation_order_peer_match.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tracker {

float GeoLocationNormLess::norm(const GeoLocationKey& k) {
  const float n = std::sqrt(k.latitude * k.latitude + k.longitude * k.longitude);
  // A NaN would make the map's order inconsistent; file such a location with the farthest.
  return std::isnan(n) ? std::numeric_limits<float>::infinity() : n;
}

GeoLocationOrder_PeerMatch::GeoLocationOrder_PeerMatch(int32_t maxPeers_) : PeerMatchAlgo(maxPeers_) {}

bool GeoLocationOrder_PeerMatch::addPeer(Peer peer) {
  const GeoLocationKey key{peer.location.latitude, peer.location.longitude};
  auto& range = ranges_[key];  // a new range takes this peer's location
  if (range.insert(std::move(peer)).second) ++peerCount_;
  return true;
}

bool GeoLocationOrder_PeerMatch::removePeer(Peer peer) {
  auto it = ranges_.find(GeoLocationKey{peer.location.latitude, peer.location.longitude});
  if (it == ranges_.end()) return false;
  if (it->second.erase(peer) > 0) --peerCount_;
  return true;
}

std::vector<Peer> GeoLocationOrder_PeerMatch::getPeers(Peer requester) {
  struct Candidate {
    double distance;
    const std::set<Peer>* peers;
  };
  const double lat = requester.location.latitude;
  const double lon = requester.location.longitude;
  std::vector<Candidate> sorted;
  sorted.reserve(ranges_.size());
  for (const auto& [key, peers] : ranges_) {
    const double dLat = static_cast<double>(key.latitude) - lat;
    const double dLon = static_cast<double>(key.longitude) - lon;
    double distance = std::sqrt(dLat * dLat + dLon * dLon);
    if (std::isnan(distance)) distance = std::numeric_limits<double>::infinity();
    sorted.push_back({distance, &peers});
  }
  // Stable, so ranges at equal distance keep their norm order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  std::vector<Peer> answer;
  const size_t limit = getLimit() > 0 ? static_cast<size_t>(getLimit()) : 0;
  for (const Candidate& c : sorted) {
    for (const Peer& p : *c.peers) {
      if (answer.size() >= limit) return answer;
      answer.push_back(p);
    }
  }
  return answer;
}

int32_t GeoLocationOrder_PeerMatch::getPeerCount() { return peerCount_; }

std::string GeoLocationOrder_PeerMatch::getName() { return "GeoLocation Order"; }

std::vector<Peer> GeoLocationOrder_PeerMatch::getAllPeers() {
  std::vector<Peer> all;
  all.reserve(peerCount_ > 0 ? static_cast<size_t>(peerCount_) : 0);
  for (const auto& [key, peers] : ranges_) all.insert(all.end(), peers.begin(), peers.end());
  return all;
}

void GeoLocationOrder_PeerMatch::addRange(float latitude, float longitude, const std::set<Peer>& peers) {
  auto& range = ranges_[GeoLocationKey{latitude, longitude}];
  for (const Peer& p : peers) {
    if (range.insert(p).second) ++peerCount_;
  }
}

}  // namespace tracker
