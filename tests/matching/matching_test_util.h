// Peer builders shared by the strategy tests.
#pragma once

#include <string>
#include <vector>

#include "protocol/peer.h"

namespace matchtest {

// Uses one endpoint for all three of the peer's endpoints; without coordinates the peer sits at
// (0, 0), which the tests treat as unlocated.
inline tracker::Peer peerAt(const std::string& ip, uint16_t port = 4000, float lat = 0, float lon = 0) {
  const tracker::Endpoint e = tracker::Endpoint::fromDotted(ip, port);
  tracker::Peer p(e, e, e);
  p.location.latitude = lat;
  p.location.longitude = lon;
  return p;
}

// Keeps the order of the peers, so comparing texts also checks the ordering.
inline std::vector<std::string> publicTexts(const std::vector<tracker::Peer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.publicEndpoint.dotted() + ":" + std::to_string(p.publicEndpoint.port));
  return out;
}

}  // namespace matchtest
