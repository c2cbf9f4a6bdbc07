// The tracker's own peer record, which every reply carries and which places it in the
// tracker list.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "protocol/peer.h"

namespace tracker {

class Logger;

// Every endpoint at address (network order) and the daemon port. Without an address it
// logs the failure and falls back to the wildcard address 0.0.0.0.
Peer makeOwnPeer(Logger& log, int daemonPort, const Result<uint32_t>& address);

}  // namespace tracker
