#include "peerservice/request_handler.h"

#include <optional>

#include "accesslog/squid_logger.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/traffic_counters.h"
#include "content/content_map.h"
#include "db/catalogue_cache.h"
#include "db/geo_index_cache.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/locality_figures.h"
#include "peerservice/service_context.h"
#include "protocol/messages.h"

namespace tracker {

JoinAckMsg makeJoinAck(const ServiceContext& ctx, const Connection& connection) {
  const GeoData& where = *connection.location();
  return JoinAckMsg(ctx.ownPeer, connection.publicEndpoint(), where.city, where.region, where.country,
                    ctx.role->getPrimaryIndex());
}

uint32_t toMegabytes(uint32_t bytes) {
  const double x = static_cast<double>(bytes) * 0.000001;
  const uint32_t t = static_cast<uint32_t>(x);  // truncated
  return x > t + 0.5 ? t + 1 : t;
}

void RequestHandler::countUpdate(const UpdateMsg& update, ServiceContext& ctx) {
  const uint8_t status = update.getStatus();
  if (status != 1 && status != 2) return;
  PeerStatistics& stats = *ctx.stats;
  uint64_t received = 0;
  for (const TrafficStats& s : update.getStats()) {
    stats.peerSentMB += toMegabytes(s.sndDataByte);
    stats.peerReceivedMB += toMegabytes(s.rcvDataByte);
    received += s.rcvDataByte;
  }
  const uint64_t length = update.getFileLength();
  if (status == 1 && length > received) stats.remainderMB += (length - received) / 1000000;
  ++stats.updateCount;
}

void RequestHandler::handleDatagram(const Datagram& datagram) {
  // A message's console echoes leave as one piece once it is handled (inside a batch, with
  // the batch's).
  Logger::EchoBatch echoes(*ctx_.log);
  const bool parsed = visitParsedMsg(datagram.bytes.data(), [&](Msg& message) {
    message.applySender(datagram.from);
    message.setRemoteAddress(datagram.from);
    if (ctx_.traffic) ctx_.traffic->addReceivedBytes(message.totalLength());
    connMgr_.messages().countReceived(message.getType());
    LatencyTimer timer(&connMgr_.messages().handlingHere(message.getType()));
    handleMsg(message, datagram.socket);
  });
  if (!parsed) {
    connMgr_.messages().countUnparsable();
    ctx_.log->warning("ConnMgr() constructor: receiveMsg returned null");
  }
}

namespace {
// The console echoes of the batch this thread handles. A join echoes about five lines; handed
// to the console writer once a message, four receivers' joins queued behind each other on the
// writer's mutex. Once a batch, they take it a batch's worth of messages less often.
std::optional<Logger::EchoBatch>& batchEchoes() {
  thread_local std::optional<Logger::EchoBatch> echoes;
  return echoes;
}
}  // namespace

void RequestHandler::beginBatch(int socket) {
  connMgr_.startReplies(socket);
  batchEchoes().emplace(*ctx_.log);
}

void RequestHandler::endBatch() {
  // The lines go before the replies, as a message's own did.
  batchEchoes().reset();
  connMgr_.sendReplies();
}

bool RequestHandler::mayBlock(const Datagram& datagram) const {
  return datagram.length > 0 && datagram.bytes[0] == static_cast<uint8_t>(MsgType::kUpdateIPGeoLoc);
}

void RequestHandler::handleMsg(Msg& message, int socket) {
  // Types without a peer id are served from the datagram alone: under one shared id they
  // would share one hold and one connection, and senders from two addresses would turn each
  // other's datagrams into moves.
  switch (static_cast<MsgType>(message.getType())) {
    case MsgType::kJoinAck:
    case MsgType::kResponse:
    case MsgType::kStatAck:
    case MsgType::kLeaveAck:
    case MsgType::kUpdateIPGeoLocAck:
      // Only the tracker sends these, and they ask for nothing.
      connMgr_.messages().countNotForTracker();
      return;
    case MsgType::kUpdateIPGeoLoc:
      updateLocation(static_cast<UpdateIPGeoLocMsg&>(message), socket);
      return;
    default:
      break;
  }

  Logger& log = *ctx_.log;
  ContentMap& content = *ctx_.content;

  // Every message of this peer waits here for the one before it to be done.
  PeerTable::Hold hold = connMgr_.table().hold(message.peeridRef());
  const PeerTable::Attached attached = connMgr_.table().attach(hold, message.getReqPeer());
  if (!attached.connection) return;  // over a peer limit: counted, no answer
  Connection& conn = *attached.connection;
  if (attached.outcome == PeerTable::Outcome::kMoved) connMgr_.handleMove(hold, attached.previous, socket);
  // The record without its texts: what matching, the content map and the log lines use.
  const Peer peer = conn.getEndpoints();
  const Endpoint sender = message.getRemoteAddress();

  if (!ctx_.role->isPrimary()) {
    connMgr_.sendMsg(makeJoinAck(ctx_, conn), peer.getPublicEndpoint(), &conn, socket);
    return;
  }

  conn.touch(coarseNowMillis());
  conn.countReceivedMessage();
  conn.addReceivedBytes(message.totalLength());
  if (log.wants(kMessage)) {
    log.message("Received Msg from " + peer.toString() + ": " + message.toString() +
                "; last_seen=" + std::to_string(conn.getLastSeen()));
  }

  // Logs "Sent <class> to: <peer><sep><reply>"; the reply itself leaves with send().
  auto logReply = [&](const Msg& msg, const char* what, const char* separator, bool withText) {
    if (log.wants(kMessage)) {
      log.message(std::string("Sent ") + what + " to: " + peer.toString() + separator +
                  (withText ? msg.toString() : std::string()));
    }
  };
  auto reply = [&](const Msg& msg, const char* what, const char* separator, bool withText = true) {
    logReply(msg, what, separator, withText);
    connMgr_.sendMsg(msg, sender, &conn, socket);
  };
  // Monitors are told of a peer with its location texts; the content map needs the endpoints
  // only. One record a thread takes the texts without allocating.
  auto forContent = [&]() -> const Peer& {
    if (!ctx_.monitor) return peer;
    thread_local Peer full;
    conn.copyPeerInto(full);
    return full;
  };

  switch (static_cast<MsgType>(message.getType())) {
    case MsgType::kJoin: {
      auto& join = static_cast<JoinMsg&>(message);
      const JoinAckMsg ack = makeJoinAck(ctx_, conn);
      logReply(ack, "JoinAckMsg", ". ", true);
      // Handlers run side by side: the peer is in its files before its acknowledgement
      // leaves, so that whoever hears of the join can already find it. The log keeps the
      // order of old (reply, then the files).
      content.addPeerToFiles(forContent(), join.getPreloadedMedia(), conn.files());
      connMgr_.sendMsg(ack, sender, &conn, socket);
      break;
    }
    case MsgType::kLeave: {
      const Peer full = conn.getPeer();
      const LeaveAckMsg ack(ctx_.ownPeer, FileId());
      logReply(ack, "LeaveAckMsg", ". ", true);
      // As with a join: the peer is out of its files before its acknowledgement leaves, so
      // that whoever hears of the leave no longer finds it. The log keeps the order of old.
      content.removePeerFromOwnFiles(full, conn.files());
      connMgr_.sendMsg(ack, sender, &conn, socket);
      connMgr_.table().remove(hold);
      return;
    }
    case MsgType::kQuery:
      query(static_cast<QueryMsg&>(message), peer, conn, socket);
      break;
    case MsgType::kHeartBeat:
      reply(HeartBeatMsg(ctx_.ownPeer, peer), "HeartBeatMsg", ". ", false);
      break;
    case MsgType::kUpdate: {
      auto& update = static_cast<UpdateMsg&>(message);
      countUpdate(update, ctx_);
      if (ctx_.updates) ctx_.updates->updateReported(update);
      if (ctx_.squid) ctx_.squid->log(update);
      content.addPeer(update.getReqmedia(), forContent(), conn.files());
      break;
    }
    case MsgType::kNATConn:
      relay(static_cast<NATConnMsg&>(message), peer, conn, socket);
      break;
    case MsgType::kStat: {
      auto& stat = static_cast<StatMsg&>(message);
      if (log.wants(kStats)) log.stats(peer.toString() + ";" + stat.toString());
      reply(StatAckMsg(ctx_.ownPeer, stat.getSequence()), "StatAckMsg", ": ");
      break;
    }
    default:
      break;
  }
}

void RequestHandler::updateLocation(const UpdateIPGeoLocMsg& msg, int socket) {
  const Endpoint sender = msg.getRemoteAddress();
  // The endpoints as the datagram brought them: the public one is the sender.
  const Peer peer = msg.getReqPeer();
  if (!ctx_.role->isPrimary()) {
    GeoLookup found;
    if (ctx_.geo) found = ctx_.geo->lookup(sender);
    const GeoData none;
    const GeoData& where = found.kind == GeoLookup::kOne && found.location ? *found.location : none;
    connMgr_.sendMsg(JoinAckMsg(ctx_.ownPeer, sender, where.city, where.region, where.country,
                                ctx_.role->getPrimaryIndex()),
                     sender, nullptr, socket);
    return;
  }
  // Each one is a database call and a change of the in-memory location copy, and any source
  // may send them.
  if (!connMgr_.allowLocationUpdate(sender)) return;
  Logger& log = *ctx_.log;
  if (log.wants(kMessage)) log.message("Received Msg from " + peer.toString() + ": " + msg.toString());
  const bool ok = ctx_.geo && ctx_.geo->update(sender, msg.getFirst(), msg.getSecond(), msg.getThird(),
                                               msg.getLatitude(), msg.getLongitude());
  const UpdateIPGeoLocMsg_Ack ack(ctx_.ownPeer, ok ? 1 : 2, msg.getFirst(), msg.getSecond(), msg.getThird());
  if (log.wants(kMessage)) log.message("Sent UpdateIPGeoLocMsg_Ack to: " + peer.toString() + ". " + ack.toString());
  connMgr_.sendMsg(ack, sender, nullptr, socket);
}

void RequestHandler::query(const QueryMsg& msg, const Peer& peer, Connection& conn, int socket) {
  const FileId file = msg.getReqmedia();
  QueryAccess::Grant grant;
  if (ctx_.catalogue) grant = ctx_.catalogue->grantAccess(file, peer.getPublicEndpoint(), *conn.location());
  if (!grant.allowed) {
    const ResponseMsg refused(ctx_.ownPeer, file, uint8_t{1});
    if (ctx_.log->wants(kMessage)) {
      ctx_.log->message("Sent ResponseMsg to: " + peer.toString() + ". " + refused.toString());
    }
    connMgr_.sendMsg(refused, msg.getRemoteAddress(), &conn, socket);
    return;
  }
  // One answer object and one peer list for the thread's life: once they have grown to an
  // answer's size, a query allocates nothing.
  thread_local ResponseMsg response(Peer(), FileId(), 1);
  thread_local std::vector<Peer> peers;
  ctx_.content->getPeers(peer, file, peers);
  if (ctx_.locality) ctx_.locality->answered(ctx_.content->getAlgoType(), peer, conn.location(), peers, ctx_.geo);
  response.regrant(ctx_.ownPeer, file, peers, static_cast<uint32_t>(grant.fileLength), grant.url, grant.encType,
                   uint8_t{2});
  if (ctx_.log->wants(kMessage)) {
    ctx_.log->message("Sent ResponseMsg to: " + peer.toString() + ". " + response.toString());
  }
  connMgr_.sendMsg(response, msg.getRemoteAddress(), &conn, socket);
}

void RequestHandler::relay(const NATConnMsg& msg, const Peer& peer, Connection& conn, int socket) {
  if (msg.getCommand() != 0) return;  // relayed messages are not relayed again
  Endpoint destination = msg.getOther().getPublicEndpoint();
  // Only live peers are relayed to: the tracker must not send datagrams to any address a
  // sender cares to name.
  if (!connMgr_.table().hasPublicEndpoint(destination)) {
    if (ctx_.log->wants(kMessage)) {
      ctx_.log->message("NATConnMsg not relayed: no live peer at " + destination.toString() + "; requested by " +
                        peer.toString());
    }
    return;
  }
  destination.family = AF_INET;
  const NATConnMsg relayed(ctx_.ownPeer, msg.getReqmedia(), msg.getReqPeer(), int8_t{1});
  if (ctx_.log->wants(kMessage)) {
    ctx_.log->message("Sent NATConnMsg to: " + peer.toString() + ": " + relayed.toString());
  }
  connMgr_.sendMsg(relayed, destination, &conn, socket);
}

}  // namespace tracker
