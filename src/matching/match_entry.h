// MatchEntry is how a strategy holds one peer of a file: its three endpoints and its
// coordinates, 32 bytes, without the location texts a full Peer carries. Answers and
// listings turn entries back into Peers with those endpoints and coordinates; the texts of
// a live peer stay with its record in the peer table.
#pragma once

#include <vector>

#include "protocol/peer.h"

namespace tracker {

struct MatchEntry {
  Endpoint publicEndpoint;
  Endpoint privateEndpoint;
  Endpoint tcpEndpoint;
  float latitude = 0;
  float longitude = 0;

  static MatchEntry of(const Peer& peer) {
    MatchEntry e;
    e.publicEndpoint = Endpoint(peer.publicEndpoint.addr, peer.publicEndpoint.port);
    e.privateEndpoint = Endpoint(peer.privateEndpoint.addr, peer.privateEndpoint.port);
    e.tcpEndpoint = Endpoint(peer.tcpEndpoint.addr, peer.tcpEndpoint.port);
    e.latitude = peer.location.latitude;
    e.longitude = peer.location.longitude;
    return e;
  }

  Peer toPeer() const {
    Peer p(publicEndpoint, privateEndpoint, tcpEndpoint);
    p.location.latitude = latitude;
    p.location.longitude = longitude;
    return p;
  }

  // Equal and ordered as Peers are: by the three endpoints only.
  bool operator==(const MatchEntry& o) const {
    return publicEndpoint == o.publicEndpoint && privateEndpoint == o.privateEndpoint &&
           tcpEndpoint == o.tcpEndpoint;
  }
  bool operator<(const MatchEntry& o) const {
    if (int c = publicEndpoint.orderCompare(o.publicEndpoint)) return c < 0;
    if (int c = privateEndpoint.orderCompare(o.privateEndpoint)) return c < 0;
    return tcpEndpoint.orderCompare(o.tcpEndpoint) < 0;
  }
};

// Inserts the entry before pos. The content map holds one small array per file, and the
// slack of doubling would cost about as much as the entries themselves: small arrays grow
// one entry at a time (a sorted insert moves the entries anyway), larger ones by a quarter,
// so appends stay amortised constant.
inline void insertEntry(std::vector<MatchEntry>& entries, std::vector<MatchEntry>::iterator pos,
                        const MatchEntry& entry) {
  if (entries.size() == entries.capacity()) {
    constexpr size_t kExactUpTo = 16;
    const auto at = pos - entries.begin();
    const size_t n = entries.size();
    entries.reserve(n < kExactUpTo ? n + 1 : n + n / 4);
    pos = entries.begin() + at;
  }
  entries.insert(pos, entry);
}

static_assert(sizeof(MatchEntry) == 32, "a strategy's per-peer cost is budgeted at 32 bytes");

}  // namespace tracker
