#include "app/own_peer.h"

#include "base/logger.h"

namespace tracker {

Peer makeOwnPeer(Logger& log, int daemonPort, const Result<uint32_t>& address) {
  const uint16_t port = static_cast<uint16_t>(daemonPort);
  if (address) return Peer(*address, port);
  log.severe("Unable to locate the local socket address: " + address.error());
  log.info("Trying the wild card IP address..");
  // Monitors and other trackers are told this address: the operator must hear of it.
  log.alert("Own address unknown (" + address.error() +
            "); using 0.0.0.0. Set OWN_ADDRESS in [DAEMON] to the address peers and trackers reach this one on");
  return Peer(0, port);
}

}  // namespace tracker
