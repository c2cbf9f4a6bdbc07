// GeoLocationOrder_PeerMatch groups a file's peers into ranges, one per location, and
// answers a query with the peers of the ranges nearest to the requester first. Ranges are
// keyed by their distance from latitude 0, longitude 0: locations at the same distance
// share one range, which keeps the location of the peer that created it.
#pragma once

#include <map>
#include <set>

#include "matching/peer_match_algo.h"

namespace tracker {

// A range's location in degrees.
struct GeoLocationKey {
  float latitude = 0;
  float longitude = 0;
};

// Orders locations by their norm, sqrt(latitude^2 + longitude^2); equal norms are one key.
struct GeoLocationNormLess {
  static float norm(const GeoLocationKey& k);
  bool operator()(const GeoLocationKey& a, const GeoLocationKey& b) const { return norm(a) < norm(b); }
};

class GeoLocationOrder_PeerMatch : public PeerMatchAlgo {
 public:
  using RangeMap = std::map<GeoLocationKey, std::set<Peer>, GeoLocationNormLess>;

  explicit GeoLocationOrder_PeerMatch(int32_t maxPeers);

  // True also for a peer already held: it is then left as it is.
  bool addPeer(Peer peer) override;
  // False only when no range matches the peer's location; a range emptied here stays.
  bool removePeer(Peer peer) override;
  std::vector<Peer> getPeers(Peer requester) override;
  int32_t getPeerCount() override;
  std::string getName() override;
  std::vector<Peer> getAllPeers() override;

  // The ranges in ascending norm, empty ones included.
  const RangeMap& getRanges() const { return ranges_; }
  // Merges the peers into the range of this location, creating it when there is none.
  void addRange(float latitude, float longitude, const std::set<Peer>& peers);

 private:
  int32_t peerCount_ = 0;
  RangeMap ranges_;
};

}  // namespace tracker
