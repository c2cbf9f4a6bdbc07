// What the tracker does with one received message: file the sender in the peer table,
// point it to the primary when this tracker is not the primary, otherwise perform the
// message's action and send the reply.
#pragma once

#include <cstdint>
#include <memory>

#include "peerservice/thread_pool.h"

namespace tracker {

class ConnMgr;
class Connection;
struct ServiceContext;
class UpdateMsg;
class NATConnMsg;
class QueryMsg;
class JoinAckMsg;
class Peer;

// The acknowledgement that tells a peer how the tracker sees it (public endpoint, location)
// and which tracker is the primary.
std::unique_ptr<JoinAckMsg> makeJoinAck(const ServiceContext& ctx, const Peer& peer);

// Bytes to megabytes, rounding down at the half: 1.4 MB adds 1, 1.6 MB adds 2.
int32_t toMegabytes(int32_t bytes);

class RequestHandler : public MessageProcessor {
 public:
  RequestHandler(ServiceContext& ctx, ConnMgr& connMgr) : ctx_(ctx), connMgr_(connMgr) {}
  void handleMsg(Msg& message) override;

  // The statistics counters an update changes.
  static void countUpdate(const UpdateMsg& update, ServiceContext& ctx);

 private:
  void query(const QueryMsg& msg, const Peer& peer, Connection* conn);
  void relay(const NATConnMsg& msg, const Peer& peer, Connection* conn);

  ServiceContext& ctx_;
  ConnMgr& connMgr_;
};

}  // namespace tracker
