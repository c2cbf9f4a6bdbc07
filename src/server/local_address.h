// Finds this host's IPv4 address: the first address the resolver gives for the host name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/peer.h"

namespace tracker {

class Logger;

// The address in network byte order, or nothing with a short description of the failure.
std::optional<uint32_t> localAddress(std::string* failure = nullptr);

// The tracker's own record: every endpoint at address (network order) and the daemon port.
// Without an address it logs the failure and falls back to the wildcard address 0.0.0.0.
Peer makeOwnPeer(Logger& log, int daemonPort, const std::optional<uint32_t>& address, const std::string& failure);

}  // namespace tracker
