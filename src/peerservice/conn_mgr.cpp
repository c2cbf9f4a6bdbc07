#include "peerservice/conn_mgr.h"

#include <exception>

#include "peerservice/udp_socket.h"
#include "protocol/membership_msgs.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/traffic_counters.h"
#include "content/content_map.h"
#include "base/thread.h"

namespace tracker {

using openutils::ScopedLock;
namespace locks = openutils::locks;

ConnMgr::ConnMgr(ServiceContext& ctx, int numThreads, int backlog)
    : ctx_(ctx), receiveBuffer_(kReceiveBufferSize), handler_(ctx, *this) {
  pool_ = std::make_unique<ThreadPool>(numThreads, backlog, handler_);
}

ConnMgr::~ConnMgr() {
  pool_.reset();
  ScopedLock guard(locks::kClientMap);
  byPeer_.clear();
  clients_.clear();
}

void ConnMgr::indexByPeer(Connection* connection) { byPeer_.insert({connection->getPeer(), connection}); }

void ConnMgr::unindexByPeer(Connection* connection) {
  auto it = byPeer_.find(connection->getPeer());
  if (it != byPeer_.end() && it->second == connection) byPeer_.erase(it);
}

Connection* ConnMgr::getConnection(const Peer& peer, const std::string& id) {
  ScopedLock guard(locks::kClientMap);
  auto it = clients_.find(id);
  if (it == clients_.end()) return addClient(peer, id);
  Connection* conn = it->second.get();
  const Peer old = conn->getPeer();
  if (old == peer) return conn;

  ctx_.log->info("Peer details have changed of peerid=" + id + " from " + old.toString() + " to " +
                 peer.toString());
  Peer moved = peer;
  moved.location = old.location;
  unindexByPeer(conn);
  conn->updatePeer(moved);
  indexByPeer(conn);
  ctx_.content->replacePeer(old, moved);
  std::unique_ptr<JoinAckMsg> ack = makeJoinAck(ctx_, moved);
  if (ctx_.log->wants(kMessage)) {
    ctx_.log->message("Sent JoinAckMsg to: " + moved.toString() + " to notify the change of its IP:Port. " +
                      ack->toString());
  }
  sendMsg(std::move(ack), moved.getPublicEndpoint(), conn);
  return conn;
}

Connection* ConnMgr::addClient(const Peer& peer, const std::string& id) {
  ScopedLock guard(locks::kClientMap);
  auto conn = std::make_unique<Connection>(ctx_, peer, id);
  Connection* raw = conn.get();
  clients_[id] = std::move(conn);
  indexByPeer(raw);
  return raw;
}

void ConnMgr::removeClient(Connection* connection) {
  ScopedLock guard(locks::kClientMap);
  auto it = clients_.find(connection->getPeerId());
  if (it == clients_.end() || it->second.get() != connection) return;
  unindexByPeer(connection);
  clients_.erase(it);  // destroys the connection
}

Connection* ConnMgr::findByPublicEndpoint(const Endpoint& publicEndpoint) {
  ScopedLock guard(locks::kClientMap);
  // Peers sort by public endpoint first, and zero private and TCP endpoints sort lowest,
  // so the first entry not below this key is the first with that public endpoint.
  const Peer key(publicEndpoint, Endpoint(), Endpoint());
  auto it = byPeer_.lower_bound(key);
  if (it != byPeer_.end() && it->first.getPublicEndpoint() == publicEndpoint) return it->second;
  return nullptr;
}

int32_t ConnMgr::peerCount() {
  ScopedLock guard(locks::kClientMap);
  return static_cast<int32_t>(clients_.size());
}

std::unique_ptr<Msg> ConnMgr::receiveMsg(UdpSocket& socket) {
  Endpoint from;
  const int received = socket.receive(receiveBuffer_.data(), kReceiveBufferSize, from);
  if (received > 0 && Msg::checkDatagram(receiveBuffer_.data(), received)) {
    std::unique_ptr<Msg> message = Msg::parseMsg(receiveBuffer_.data());
    if (!message) return nullptr;
    message->applySender(from);
    message->setRemoteAddress(from);
    return message;
  }
  ctx_.log->info("receiveMsg(): receivedSize=" + std::to_string(received));
  return nullptr;
}

void ConnMgr::receiveLoop() {
  for (;;) {
    std::unique_ptr<Msg> message = receiveMsg(*ctx_.socket);
    if (message) {
      ctx_.traffic->addReceivedBytes(message->totalLength());
      pool_->addWork(std::move(message));
    } else {
      ctx_.log->warning("ConnMgr() constructor: receiveMsg returned null");
    }
  }
}

void ConnMgr::sendMsg(std::unique_ptr<Msg> message, const Endpoint& destination, Connection* connection) {
  ScopedLock guard(locks::kClientMap);
  try {
    const std::vector<uint8_t> datagram = message->encode();
    const int length = message->totalLength();
    if (ctx_.socket->send(datagram.data(), length, destination) < 0) {
      if (ctx_.log->wants(kMessage)) ctx_.log->message("Unable to send a message to client " + message->toString());
      return;
    }
    if (connection) {
      connection->countSentMessage();
      connection->addSentBytes(length);
    }
    ctx_.traffic->addSentBytes(length);
  } catch (const std::exception& e) {
    ctx_.log->warning("Unable to send control msg " + message->toString() + " to " + destination.toString() +
                      " exception: " + e.what());
  }
}

void ConnMgr::removeTimedOut(int32_t timeout) {
  if (!ctx_.role->isPrimary()) return;
  ctx_.log->info("Removing timed-out peers..");
  ScopedLock guard(locks::kClientMap);
  for (auto it = clients_.begin(); it != clients_.end();) {
    Connection* conn = it->second.get();
    ++it;  // the current entry may go
    const int64_t now = nowMillis();
    const int64_t lastSeen = conn->getLastSeen();
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(lastSeen));
    if (conn->getInFlight() != 0 || d <= timeout) continue;
    const Peer peer = conn->getPeer();
    ctx_.log->info("Timed-out peer: " + peer.toString() + "; now =" + std::to_string(now) +
                   "; last_seen=" + std::to_string(lastSeen) + "; diff(int)=" + std::to_string(d));
    ctx_.content->removePeerFromAllFiles(peer);
    removeClient(conn);
  }
}

std::vector<std::pair<std::string, Peer>> ConnMgr::listConnections() {
  ScopedLock guard(locks::kClientMap);
  std::vector<std::pair<std::string, Peer>> out;
  out.reserve(clients_.size());
  for (const auto& [id, conn] : clients_) out.emplace_back(id, conn->getPeer());
  return out;
}

Peer ConnMgr::registerPeer(const Peer& peer, const std::string& id) { return getConnection(peer, id)->getPeer(); }

std::optional<Peer> ConnMgr::findConnected(const Peer& peer) {
  ScopedLock guard(locks::kClientMap);
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return std::nullopt;
  return it->second->getPeer();
}

}  // namespace tracker
