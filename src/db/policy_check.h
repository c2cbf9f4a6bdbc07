// The access rule of a group's policy, decided from the policy row, the requesting peer
// (its public address and location) and the current time alone.
#pragma once

#include <cstdint>

#include "db/records.h"
#include "protocol/peer.h"

namespace tracker {

// True when the policy admits the peer at nowSeconds (seconds since 1970, UTC).
// subnet_address: "*" or '+' / '~' followed by a.b.c.d/n (inside / outside the prefix).
// start_time, stop_time: "*" or decimal seconds; refused before start and after stop.
// geolocation: "+*|*|*;" or clauses SIGN city|region|country; matched by case-insensitive
// substring. A rule that cannot be read refuses the peer.
bool evaluatePolicy(const PolicyData& policy, const Peer& peer, int64_t nowSeconds);
// The same for a peer given by its public address (host-order number) and location.
bool evaluatePolicy(const PolicyData& policy, uint32_t ipNumber, const GeoData& where, int64_t nowSeconds);

}  // namespace tracker
