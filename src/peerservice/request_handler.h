// What the tracker does with one received datagram: parse it (on the handler's own stack),
// file its sender in the peer table, point it to the primary when this tracker is not the
// primary, otherwise perform the message's action and send the reply. Runs on every handler
// thread at once; one peer's messages are serialised by the peer table's hold.
#pragma once

#include <cstdint>
#include <memory>

#include "peerservice/thread_pool.h"
#include "protocol/membership_msgs.h"

namespace tracker {

class ConnMgr;
class Connection;
struct ServiceContext;
class UpdateMsg;
class NATConnMsg;
class QueryMsg;
class UpdateIPGeoLocMsg;
class Msg;
class Peer;

// The acknowledgement that tells a peer how the tracker sees it (public endpoint, location)
// and which tracker is the primary.
JoinAckMsg makeJoinAck(const ServiceContext& ctx, const Connection& connection);

// Bytes to megabytes, rounding down at the half: 1.4 MB adds 1, 1.6 MB adds 2.
uint32_t toMegabytes(uint32_t bytes);

class RequestHandler : public DatagramProcessor {
 public:
  RequestHandler(ServiceContext& ctx, ConnMgr& connMgr) : ctx_(ctx), connMgr_(connMgr) {}
  void handleDatagram(const Datagram& datagram) override;
  void beginBatch(int socket) override;
  void endBatch() override;
  // A location update writes to the database.
  bool mayBlock(const Datagram& datagram) const override;
  // One parsed message; its remote address is the datagram's source.
  void handleMsg(Msg& message, int socket);

  // The statistics counters an update changes.
  static void countUpdate(const UpdateMsg& update, ServiceContext& ctx);

 private:
  void query(const QueryMsg& msg, const Peer& peer, Connection& conn, int socket);
  void relay(const NATConnMsg& msg, const Peer& peer, Connection& conn, int socket);
  void updateLocation(const UpdateIPGeoLocMsg& msg, int socket);

  ServiceContext& ctx_;
  ConnMgr& connMgr_;
};

}  // namespace tracker
