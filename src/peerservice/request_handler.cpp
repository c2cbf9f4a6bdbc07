#include "peerservice/request_handler.h"

#include "accesslog/squid_logger.h"
#include "db/dbmgr.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/service_context.h"
#include "protocol/messages.h"
#include "base/logger.h"
#include "content/content_map.h"
#include "base/thread.h"

namespace tracker {

std::unique_ptr<JoinAckMsg> makeJoinAck(const ServiceContext& ctx, const Peer& peer) {
  return std::make_unique<JoinAckMsg>(ctx.ownPeer, peer.getPublicEndpoint(), peer.location.city, peer.location.region,
                                      peer.location.country, ctx.role->getPrimaryIndex());
}

int32_t toMegabytes(int32_t bytes) {
  const double x = static_cast<double>(bytes) * 0.000001;
  const int32_t t = static_cast<int32_t>(x);  // truncated towards zero
  return x > t + 0.5 ? t + 1 : t;
}

void RequestHandler::countUpdate(const UpdateMsg& update, ServiceContext& ctx) {
  const uint8_t status = update.getStatus();
  if (status != 1 && status != 2) return;
  PeerStatistics& stats = *ctx.stats;
  uint32_t received = 0;  // 32-bit total, wrapping as the counters do
  for (const TrafficStats& s : update.getStats()) {
    stats.peerSentMB += toMegabytes(static_cast<int32_t>(s.sndDataByte));
    stats.peerReceivedMB += toMegabytes(static_cast<int32_t>(s.rcvDataByte));
    received += s.rcvDataByte;
  }
  if (status == 1) {
    const int32_t missing = static_cast<int32_t>(update.getFileLength() - received);
    if (missing > 0) stats.remainderMB += missing / 1000000;
  }
  ++stats.updateCount;
}

void RequestHandler::handleMsg(Msg& message) {
  openutils::ScopedLock guard(openutils::locks::kWaitList);
  Logger& log = *ctx_.log;
  ContentMap& content = *ctx_.content;

  Connection* conn = connMgr_.getConnection(message.getReqPeer(), message.getPeerid());
  const Peer peer = conn->getPeer();
  const Endpoint sender = message.getRemoteAddress();

  if (!ctx_.role->isPrimary()) {
    connMgr_.sendMsg(makeJoinAck(ctx_, peer), peer.getPublicEndpoint(), conn);
    return;
  }

  conn->beginMessage();
  conn->touch();
  conn->countReceivedMessage();
  conn->addReceivedBytes(message.totalLength());
  if (log.wants(kMessage)) {
    log.message("Received Msg from " + peer.toString() + ": " + message.toString() +
                "; last_seen=" + std::to_string(conn->getLastSeen()));
  }

  // Logs "Sent <class> to: <peer><sep><reply>" and sends the reply to the sender.
  auto reply = [&](std::unique_ptr<Msg> msg, const char* what, const char* separator, bool withText = true) {
    if (log.wants(kMessage)) {
      log.message(std::string("Sent ") + what + " to: " + peer.toString() + separator +
                  (withText ? msg->toString() : std::string()));
    }
    connMgr_.sendMsg(std::move(msg), sender, conn);
  };

  switch (static_cast<MsgType>(message.getType())) {
    case MsgType::kJoin: {
      auto& join = static_cast<JoinMsg&>(message);
      reply(makeJoinAck(ctx_, peer), "JoinAckMsg", ". ");
      content.addPeerToFiles(peer, join.getPreloadedMedia());
      break;
    }
    case MsgType::kLeave:
      reply(std::make_unique<LeaveAckMsg>(ctx_.ownPeer, FileId()), "LeaveAckMsg", ". ");
      content.removePeerFromAllFiles(peer);
      connMgr_.removeClient(conn);
      return;  // the connection is gone: nothing to end
    case MsgType::kQuery:
      query(static_cast<QueryMsg&>(message), peer, conn);
      break;
    case MsgType::kUpdateIPGeoLoc: {
      auto& geo = static_cast<UpdateIPGeoLocMsg&>(message);
      const bool ok = ctx_.db && ctx_.db->updateIpGeoLocation(peer.getPublicEndpoint(), geo.getFirst(),
                                                              geo.getSecond(), geo.getThird(),
                                                              geo.getLatitude(), geo.getLongitude());
      reply(std::make_unique<UpdateIPGeoLocMsg_Ack>(ctx_.ownPeer, ok ? 1 : 2, geo.getFirst(), geo.getSecond(),
                                                    geo.getThird()),
            "UpdateIPGeoLocMsg_Ack", ". ");
      break;
    }
    case MsgType::kHeartBeat:
      reply(std::make_unique<HeartBeatMsg>(ctx_.ownPeer, peer), "HeartBeatMsg", ". ", false);
      break;
    case MsgType::kUpdate: {
      auto& update = static_cast<UpdateMsg&>(message);
      countUpdate(update, ctx_);
      if (ctx_.squid) ctx_.squid->log(update);
      content.addPeer(update.getReqmedia(), peer);
      break;
    }
    case MsgType::kNATConn:
      relay(static_cast<NATConnMsg&>(message), peer, conn);
      break;
    case MsgType::kStat: {
      auto& stat = static_cast<StatMsg&>(message);
      if (log.wants(kStats)) log.stats(peer.toString() + ";" + stat.toString());
      reply(std::make_unique<StatAckMsg>(ctx_.ownPeer, stat.getSequence()), "StatAckMsg", ": ");
      break;
    }
    default:
      break;  // acknowledgements carry no action
  }
  conn->endMessage();
}

void RequestHandler::query(const QueryMsg& msg, const Peer& peer, Connection* conn) {
  const FileId file = msg.getReqmedia();
  std::unique_ptr<ResponseMsg> response;
  if (!ctx_.db || !ctx_.db->isAccessAllowed(file, peer)) {
    response = std::make_unique<ResponseMsg>(ctx_.ownPeer, file, uint8_t{1});
  } else {
    MediaData media;
    const std::vector<MediaData> rows = ctx_.db->getMedia(file);
    if (rows.size() == 1) media = rows.front();
    response = std::make_unique<ResponseMsg>(ctx_.ownPeer, file, ctx_.content->getPeers(peer, file),
                                             static_cast<uint32_t>(media.file_length), media.url, media.enc_type,
                                             uint8_t{2});
  }
  if (ctx_.log->wants(kMessage)) {
    ctx_.log->message("Sent ResponseMsg to: " + peer.toString() + ". " + response->toString());
  }
  connMgr_.sendMsg(std::move(response), msg.getRemoteAddress(), conn);
}

void RequestHandler::relay(const NATConnMsg& msg, const Peer& peer, Connection* conn) {
  if (msg.getCommand() != 0) return;  // relayed messages are not relayed again
  Endpoint destination = msg.getOther().getPublicEndpoint();
  // Only live peers are relayed to: the tracker must not send datagrams to any address a
  // sender cares to name.
  if (!connMgr_.findByPublicEndpoint(destination)) {
    if (ctx_.log->wants(kMessage)) {
      ctx_.log->message("NATConnMsg not relayed: no live peer at " + destination.toString() + "; requested by " +
                        peer.toString());
    }
    return;
  }
  destination.family = AF_INET;
  auto relayed = std::make_unique<NATConnMsg>(ctx_.ownPeer, msg.getReqmedia(), msg.getReqPeer(), int8_t{1});
  if (ctx_.log->wants(kMessage)) {
    ctx_.log->message("Sent NATConnMsg to: " + peer.toString() + ": " + relayed->toString());
  }
  connMgr_.sendMsg(std::move(relayed), destination, conn);
}

}  // namespace tracker
