// MatchEntry is how a strategy holds one peer of a file: its three endpoints and its
// coordinates, 28 bytes, without the location texts a full Peer carries. The addresses and
// ports sit in arrays of their own so that no endpoint pads to eight bytes; a file's peers
// are the tracker's largest table. Answers and listings turn entries back into Peers with
// those endpoints and coordinates; the texts of a live peer stay with its record in the
// peer table.
#pragma once

#include <vector>

#include "protocol/peer.h"

namespace tracker {

struct MatchEntry {
  uint32_t addr[3] = {0, 0, 0};  // public, private, TCP; network order as in Endpoint
  uint16_t port[3] = {0, 0, 0};  // host order
  float latitude = 0;
  float longitude = 0;

  static MatchEntry of(const Peer& peer) {
    MatchEntry e;
    const Endpoint* ends[3] = {&peer.publicEndpoint, &peer.privateEndpoint, &peer.tcpEndpoint};
    for (int i = 0; i < 3; ++i) {
      e.addr[i] = ends[i]->addr;
      e.port[i] = ends[i]->port;
    }
    e.latitude = peer.location.latitude;
    e.longitude = peer.location.longitude;
    return e;
  }

  Endpoint publicEndpoint() const { return Endpoint(addr[0], port[0]); }

  Peer toPeer() const {
    Peer p(Endpoint(addr[0], port[0]), Endpoint(addr[1], port[1]), Endpoint(addr[2], port[2]));
    p.location.latitude = latitude;
    p.location.longitude = longitude;
    return p;
  }

  // Equal and ordered as Peers are: by the three endpoints only.
  bool operator==(const MatchEntry& o) const {
    for (int i = 0; i < 3; ++i) {
      if (addr[i] != o.addr[i] || port[i] != o.port[i]) return false;
    }
    return true;
  }
  bool operator<(const MatchEntry& o) const {
    for (int i = 0; i < 3; ++i) {
      if (int c = Endpoint(addr[i], port[i]).orderCompare(Endpoint(o.addr[i], o.port[i]))) return c < 0;
    }
    return false;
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

static_assert(sizeof(MatchEntry) == 28, "a strategy's per-peer cost is budgeted at 28 bytes");

}  // namespace tracker
