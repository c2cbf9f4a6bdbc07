// GeoLocationOrder_PeerMatch groups a file's peers into ranges, one per location, and
// answers a query with the peers of the ranges nearest to the requester first. Ranges are
// keyed by their distance from latitude 0, longitude 0: locations at the same distance
// share one range, which keeps the location of the peer that created it. A range emptied
// by removals stays.
#pragma once

#include <set>
#include <vector>

#include "matching/peer_match_algo.h"

namespace tracker {

class GeoLocationOrder_PeerMatch : public PeerMatchAlgo {
 public:
  // One range as a listing shows it: its location and its peers in peer order.
  struct Range {
    float latitude = 0;
    float longitude = 0;
    float norm = 0;  // the key: sqrt(latitude^2 + longitude^2), a NaN filed as infinity
    std::vector<MatchEntry> peers;
  };

  // The key of a location.
  static float normOf(float latitude, float longitude);

  explicit GeoLocationOrder_PeerMatch(int32_t maxPeers);

  // True also for a peer already held: it is then left as it is.
  bool addPeer(const Peer& peer) override;
  // False only when no range matches the peer's location; a range emptied here stays.
  bool removePeer(const Peer& peer) override;
  // Looks through every range; an emptied range stays.
  bool removeWherever(const Peer& peer) override;
  using PeerMatchAlgo::getPeers;
  void getPeers(const Peer& requester, std::vector<Peer>& answer) override;
  int32_t getPeerCount() override;
  std::string getName() override;
  // Ranges in ascending norm, each range's peers in peer order.
  std::vector<Peer> getAllPeers() override;

  // A copy of the ranges in ascending norm, empty ones included.
  std::vector<Range> getRanges() const;
  // Merges the peers into the range of this location, creating it when there is none.
  void addRange(float latitude, float longitude, const std::set<Peer>& peers);
  // The same for one peer.
  void addToRange(float latitude, float longitude, const Peer& peer);

 private:
  // A range's location and where its peers begin in peers_; it ends where the next begins.
  // Most files have few peers per location, so one shared array costs far less than an
  // array of its own per range.
  struct RangeHead {
    float latitude;
    float longitude;
    float norm;
    uint32_t begin;
  };

  // The index of the range of this norm, created with this location when there is none.
  size_t rangeFor(float latitude, float longitude);
  size_t endOf(size_t range) const { return range + 1 < ranges_.size() ? ranges_[range + 1].begin : peers_.size(); }
  // Inserts into the range in peer order; false when it holds the peer already.
  bool insert(size_t range, const MatchEntry& entry);

  std::vector<RangeHead> ranges_;  // ascending norm
  std::vector<MatchEntry> peers_;   // range after range, each in peer order
};

}  // namespace tracker
