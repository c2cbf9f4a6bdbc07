#include "peerservice/connection.h"

#include "db/dbmgr.h"
#include "monitor/monitor_events.h"
#include "peerservice/service_context.h"
#include "base/clock.h"
#include "base/logger.h"

namespace tracker {

Connection::Connection(ServiceContext& ctx, const Peer& peer, const std::string& id)
    : ctx_(ctx), peer_(peer), id_(id) {
  std::vector<GeoData> rows;
  if (ctx_.db) rows = ctx_.db->lookupGeo(peer_.getPublicEndpoint());
  if (rows.size() == 1) {
    peer_.location = rows.front();
  } else if (ctx_.log->wants(kWarning)) {
    ctx_.log->warning(
        "New Connection: handleMsg:VeryBadError;Err=GeoDB Returned more than 1 record or zero recors;peer=" +
        peer_.toString());
  }
  lastSeen_ = nowMillis();
  ctx_.log->info("Adding an active client: " + peer_.toString() + "; peerid=" + id_);
  if (ctx_.monitor) ctx_.monitor->peerAdded(peer_);
}

Connection::~Connection() {
  ctx_.log->info("Removing a client: " + peer_.toString());
  inFlight_ = 0;
  if (ctx_.monitor) ctx_.monitor->peerRemoved(peer_);
}

void Connection::updatePeer(const Peer& newPeer) {
  if (ctx_.monitor) ctx_.monitor->peerRemoved(peer_);
  peer_ = newPeer;
  if (ctx_.monitor) ctx_.monitor->peerAdded(peer_);
}

void Connection::touch() { lastSeen_ = nowMillis(); }

}  // namespace tracker
