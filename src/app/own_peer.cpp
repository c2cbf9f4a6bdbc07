#include "app/own_peer.h"

#include "base/logger.h"

namespace tracker {

Peer makeOwnPeer(Logger& log, int daemonPort, const std::optional<uint32_t>& address, const std::string& failure) {
  const uint16_t port = static_cast<uint16_t>(daemonPort);
  if (address) return Peer(*address, port);
  log.severe("Unable to locate the local socket address: " + failure);
  log.info("Trying the wild card IP address..");
  return Peer(0, port);
}

}  // namespace tracker
