/*
 * Copies a peer's record in and out of its table entry: endpoints are cut down to address and port
 * on the way in, and the location is a shared read-only object whose contents the getters copy
 * out.
 */
#include "peerservice/connection.h"

namespace tracker {

namespace {
// Rebuilds the endpoint from its address and port alone, so nothing else the caller's object
// carries is kept.
Endpoint plain(const Endpoint& e) { return Endpoint(e.addr, e.port); }

// One empty location for every peer without a known one. It keeps location_ non-null, so the
// getters can dereference it unchecked.
const std::shared_ptr<const GeoData>& nowhere() {
  static const auto empty = std::make_shared<const GeoData>();
  return empty;
}
}  // namespace

Connection::Connection(std::string id, const Peer& endpoints, std::shared_ptr<const GeoData> location, int64_t nowMs)
    : id_(std::move(id)),
      public_(plain(endpoints.publicEndpoint)),
      private_(plain(endpoints.privateEndpoint)),
      tcp_(plain(endpoints.tcpEndpoint)),
      location_(location ? std::move(location) : nowhere()),
      lastSeen_(nowMs) {}

Peer Connection::getPeer() const {
  Peer p(public_, private_, tcp_);
  p.location = *location_;
  return p;
}

void Connection::copyPeerInto(Peer& out) const {
  out.publicEndpoint = public_;
  out.privateEndpoint = private_;
  out.tcpEndpoint = tcp_;
  out.location = *location_;
}

Peer Connection::getEndpoints() const {
  Peer p(public_, private_, tcp_);
  p.location.latitude = location_->latitude;
  p.location.longitude = location_->longitude;
  return p;
}

bool Connection::sameEndpoints(const Peer& peer) const {
  return public_ == peer.publicEndpoint && private_ == peer.privateEndpoint && tcp_ == peer.tcpEndpoint;
}

void Connection::moveTo(const Peer& endpoints) {
  public_ = plain(endpoints.publicEndpoint);
  private_ = plain(endpoints.privateEndpoint);
  tcp_ = plain(endpoints.tcpEndpoint);
}

}  // namespace tracker
