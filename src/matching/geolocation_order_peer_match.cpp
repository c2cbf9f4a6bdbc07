#include "matching/geolocation_order_peer_match.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tracker {

float GeoLocationOrder_PeerMatch::normOf(float latitude, float longitude) {
  const float n = std::sqrt(latitude * latitude + longitude * longitude);
  // A NaN would make the order inconsistent; file such a location with the farthest.
  return std::isnan(n) ? std::numeric_limits<float>::infinity() : n;
}

GeoLocationOrder_PeerMatch::GeoLocationOrder_PeerMatch(int32_t maxPeers) : PeerMatchAlgo(maxPeers) {}

GeoLocationOrder_PeerMatch::Range& GeoLocationOrder_PeerMatch::rangeFor(float latitude, float longitude) {
  const float norm = normOf(latitude, longitude);
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), norm,
                             [](const Range& r, float n) { return r.norm < n; });
  if (it != ranges_.end() && it->norm == norm) return *it;  // a new range takes this location
  return *ranges_.insert(it, Range{latitude, longitude, norm, {}});
}

bool GeoLocationOrder_PeerMatch::insert(Range& range, const PeerEntry& entry) {
  auto it = std::lower_bound(range.peers.begin(), range.peers.end(), entry);
  if (it != range.peers.end() && *it == entry) return false;
  range.peers.insert(it, entry);
  ++peerCount_;
  return true;
}

bool GeoLocationOrder_PeerMatch::addPeer(const Peer& peer) {
  insert(rangeFor(peer.location.latitude, peer.location.longitude), PeerEntry::of(peer));
  return true;
}

bool GeoLocationOrder_PeerMatch::removePeer(const Peer& peer) {
  const float norm = normOf(peer.location.latitude, peer.location.longitude);
  auto range = std::lower_bound(ranges_.begin(), ranges_.end(), norm,
                                [](const Range& r, float n) { return r.norm < n; });
  if (range == ranges_.end() || range->norm != norm) return false;
  const PeerEntry entry = PeerEntry::of(peer);
  auto it = std::lower_bound(range->peers.begin(), range->peers.end(), entry);
  if (it != range->peers.end() && *it == entry) {
    range->peers.erase(it);
    --peerCount_;
  }
  return true;
}

std::vector<Peer> GeoLocationOrder_PeerMatch::getPeers(const Peer& requester) {
  std::vector<Peer> answer;
  const size_t limit = answerLimit();
  if (ranges_.empty() || limit == 0) return answer;
  struct Candidate {
    double distance;
    size_t index;  // ties go to the smaller norm, as a stable sort of the norm order would
    bool operator>(const Candidate& o) const { return distance != o.distance ? distance > o.distance : index > o.index; }
  };
  const double lat = requester.location.latitude;
  const double lon = requester.location.longitude;
  std::vector<Candidate> heap;
  heap.reserve(ranges_.size());
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const double dLat = static_cast<double>(ranges_[i].latitude) - lat;
    const double dLon = static_cast<double>(ranges_[i].longitude) - lon;
    double distance = std::sqrt(dLat * dLat + dLon * dLon);
    if (std::isnan(distance)) distance = std::numeric_limits<double>::infinity();
    heap.push_back({distance, i});
  }
  // Only as many of the nearest ranges as the answer needs are taken off the heap.
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  answer.reserve(std::min(limit, static_cast<size_t>(peerCount_ > 0 ? peerCount_ : 0)));
  while (!heap.empty() && answer.size() < limit) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    for (const PeerEntry& e : ranges_[heap.back().index].peers) {
      if (answer.size() >= limit) break;
      answer.push_back(e.toPeer());
    }
    heap.pop_back();
  }
  return answer;
}

int32_t GeoLocationOrder_PeerMatch::getPeerCount() { return peerCount_; }

std::string GeoLocationOrder_PeerMatch::getName() { return "GeoLocation Order"; }

std::vector<Peer> GeoLocationOrder_PeerMatch::getAllPeers() {
  std::vector<Peer> all;
  all.reserve(peerCount_ > 0 ? static_cast<size_t>(peerCount_) : 0);
  for (const Range& r : ranges_) {
    for (const PeerEntry& e : r.peers) all.push_back(e.toPeer());
  }
  return all;
}

void GeoLocationOrder_PeerMatch::addRange(float latitude, float longitude, const std::set<Peer>& peers) {
  Range& range = rangeFor(latitude, longitude);
  for (const Peer& p : peers) insert(range, PeerEntry::of(p));
}

}  // namespace tracker
