/*
 * Holds a file's peers in one array, range after range, beside a second array of range heads
 * sorted by norm. Adding finds or creates the head, then places the entry among its range's peers;
 * any insertion or removal has to shift the begin of the later ranges, or their boundaries would
 * be wrong. The norm serves only to find a range. A query instead ranks the ranges by the distance
 * from their stored location to the requester.
 */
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

// Locations (3, 4) and (4, 3) both have norm 5 and so land in the same range, which keeps the
// coordinates it was created with.
size_t GeoLocationOrder_PeerMatch::rangeFor(float latitude, float longitude) {
  const float norm = normOf(latitude, longitude);
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), norm,
                             [](const RangeHead& r, float n) { return r.norm < n; });
  const auto index = static_cast<size_t>(it - ranges_.begin());
  if (it != ranges_.end() && it->norm == norm) return index;  // a new range takes this location
  // The new range starts empty at the point where the next one begins, so no other begin changes:
  // begins 0, 3 become 0, 3, 3 when a range is put between or after them with that start. It is
  // read before the insertion, which invalidates the iterator.
  const auto begin = static_cast<uint32_t>(it != ranges_.end() ? it->begin : peers_.size());
  ranges_.insert(it, RangeHead{latitude, longitude, norm, begin});
  return index;
}

bool GeoLocationOrder_PeerMatch::insert(size_t range, const MatchEntry& entry) {
  const auto first = peers_.begin() + ranges_[range].begin;
  const auto last = peers_.begin() + static_cast<std::ptrdiff_t>(endOf(range));
  auto it = std::lower_bound(first, last, entry);
  if (it != last && *it == entry) return false;
  // This may reallocate peers_, so first, last and it must not be used afterwards.
  insertEntry(peers_, it, entry);
  for (size_t r = range + 1; r < ranges_.size(); ++r) ++ranges_[r].begin;
  return true;
}

bool GeoLocationOrder_PeerMatch::addPeer(const Peer& peer) {
  insert(rangeFor(peer.location.latitude, peer.location.longitude), MatchEntry::of(peer));
  return true;
}

// Looks only in the range given by the location the peer carries now. If that location differs in
// norm from the one it was added with, removeWherever is the call that finds it.
bool GeoLocationOrder_PeerMatch::removePeer(const Peer& peer) {
  const float norm = normOf(peer.location.latitude, peer.location.longitude);
  auto head = std::lower_bound(ranges_.begin(), ranges_.end(), norm,
                               [](const RangeHead& r, float n) { return r.norm < n; });
  if (head == ranges_.end() || head->norm != norm) return false;
  const auto range = static_cast<size_t>(head - ranges_.begin());
  const MatchEntry entry = MatchEntry::of(peer);
  const auto first = peers_.begin() + head->begin;
  const auto last = peers_.begin() + static_cast<std::ptrdiff_t>(endOf(range));
  auto it = std::lower_bound(first, last, entry);
  if (it != last && *it == entry) {
    peers_.erase(it);
    for (size_t r = range + 1; r < ranges_.size(); ++r) --ranges_[r].begin;
  }
  return true;
}

bool GeoLocationOrder_PeerMatch::removeWherever(const Peer& peer) {
  const MatchEntry entry = MatchEntry::of(peer);
  auto it = std::find(peers_.begin(), peers_.end(), entry);
  if (it == peers_.end()) return false;
  const auto at = static_cast<uint32_t>(it - peers_.begin());
  peers_.erase(it);
  for (RangeHead& r : ranges_) {
    // Ranges beginning at or before the erased position keep their start, including empty ones
    // that share it. With begins 0, 2, 2, erasing position 1 gives 0, 1, 1, while erasing position
    // 2 changes nothing.
    if (r.begin > at) --r.begin;
  }
  return true;
}

void GeoLocationOrder_PeerMatch::getPeers(const Peer& requester, std::vector<Peer>& answer) {
  // Its destructor cuts the list to what was added, so the early return below leaves the caller an
  // empty answer, not old records.
  AnswerFill fill(answer);
  const size_t limit = answerLimit();
  if (ranges_.empty() || limit == 0) return;
  struct Candidate {
    double distance;
    size_t index;  // ties go to the smaller norm, as a stable sort of the norm order would
    bool operator>(const Candidate& o) const { return distance != o.distance ? distance > o.distance : index > o.index; }
  };
  const double lat = requester.location.latitude;
  const double lon = requester.location.longitude;
  // Reused by each handler thread, so that a query allocates nothing once warm.
  thread_local std::vector<Candidate> heap;
  heap.clear();
  heap.reserve(ranges_.size());
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const double dLat = static_cast<double>(ranges_[i].latitude) - lat;
    const double dLon = static_cast<double>(ranges_[i].longitude) - lon;
    double distance = std::sqrt(dLat * dLat + dLon * dLon);
    // A NaN compares false with everything and would break the ordering the heap relies on; as
    // infinity, the range comes last.
    if (std::isnan(distance)) distance = std::numeric_limits<double>::infinity();
    heap.push_back({distance, i});
  }
  // Only as many of the nearest ranges as the answer needs are taken off the heap.
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  answer.reserve(std::min(limit, peers_.size()));
  while (!heap.empty() && fill.size() < limit) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const size_t range = heap.back().index;
    // The limit can fall inside a range: with a limit of 5 and nearest ranges of 3 and 4 peers,
    // the answer is all 3 and then the first 2 of the second in peer order.
    for (size_t i = ranges_[range].begin, end = endOf(range); i < end && fill.size() < limit; ++i) {
      fill.add(peers_[i]);
    }
    heap.pop_back();
  }
}

int32_t GeoLocationOrder_PeerMatch::getPeerCount() { return static_cast<int32_t>(peers_.size()); }

std::string GeoLocationOrder_PeerMatch::getName() { return "GeoLocation Order"; }

std::vector<Peer> GeoLocationOrder_PeerMatch::getAllPeers() {
  std::vector<Peer> all;
  all.reserve(peers_.size());
  for (const MatchEntry& e : peers_) all.push_back(e.toPeer());
  return all;
}

std::vector<GeoLocationOrder_PeerMatch::Range> GeoLocationOrder_PeerMatch::getRanges() const {
  std::vector<Range> ranges;
  ranges.reserve(ranges_.size());
  for (size_t r = 0; r < ranges_.size(); ++r) {
    const RangeHead& h = ranges_[r];
    ranges.push_back(Range{h.latitude, h.longitude, h.norm,
                           std::vector<MatchEntry>(peers_.begin() + h.begin,
                                                  peers_.begin() + static_cast<std::ptrdiff_t>(endOf(r)))});
  }
  return ranges;
}

void GeoLocationOrder_PeerMatch::addToRange(float latitude, float longitude, const Peer& peer) {
  insert(rangeFor(latitude, longitude), MatchEntry::of(peer));
}

void GeoLocationOrder_PeerMatch::addRange(float latitude, float longitude, const std::set<Peer>& peers) {
  // The index stays valid through the loop because insert adds peers but no ranges. An empty set
  // still creates the range.
  const size_t range = rangeFor(latitude, longitude);
  for (const Peer& p : peers) insert(range, MatchEntry::of(p));
}

}  // namespace tracker
