#include "peerservice/conn_mgr.h"

#include <algorithm>
#include <exception>

#include "base/clock.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "base/processors.h"
#include "base/traffic_counters.h"
#include "content/content_map.h"
#include "monitor/monitor_events.h"
#include "peerservice/udp_socket.h"
#include "protocol/membership_msgs.h"

namespace tracker {

ConnMgr::ConnMgr(ServiceContext& ctx, const Options& options)
    : ctx_(ctx),
      table_(ctx, options.limits),
      budget_(options.maxReplyBytesPerAddress, 1000),
      locationBudget_(options.maxLocationUpdatesPerAddress, 60000, 0, 1024),
      handler_(ctx, *this),
      handleInReceivers_(options.handleInReceivers) {
  const int running = options.runningHandlers > 0 ? options.runningHandlers
                                                  : defaultRunningHandlers(usableProcessors(), options.receivers);
  // Receivers that handle what they read leave the pool nothing to do: it gets no threads.
  pool_ = std::make_unique<ThreadPool>(options.handleInReceivers ? 0 : options.numThreads, options.backlog, handler_,
                                       running);
}

ConnMgr::~ConnMgr() { stop(); }

int ConnMgr::defaultRunningHandlers(int processors, int receivers) {
  processors = std::max(processors, 1);
  return std::min(processors, std::max(2, processors - std::max(receivers, 0)));
}

void ConnMgr::startReceiving(const std::vector<UdpSocket*>& sockets) {
  if (ctx_.log && handleInReceivers_) {
    ctx_.log->info("Handlers: the " + std::to_string(sockets.size()) + " receivers handle what they read (" +
                   std::to_string(usableProcessors()) + " processors)");
  } else if (ctx_.log) {
    ctx_.log->info("Handlers: " + std::to_string(pool_->handlers().size()) + " threads, at most " +
                   std::to_string(pool_->runningLimit()) + " running at once (" + std::to_string(usableProcessors()) +
                   " processors)");
  }
  for (UdpSocket* s : sockets) {
    receivers_.push_back(std::make_unique<Receiver>(static_cast<int>(receivers_.size()), *s, *pool_, *ctx_.log,
                                                    handleInReceivers_ ? &handler_ : nullptr));
    // The first socket also serves sends that answer no datagram, such as the JoinAckMsg that
    // registerPeer can cause.
    if (defaultSocket_ < 0) defaultSocket_ = s->fd();
  }
  // Threads start after the loop above, so none runs while receivers_ still grows or
  // defaultSocket_ is unset.
  for (auto& r : receivers_) r->start();
}

// Every receiver is told to stop before the first is joined, so they wind down together. The pool
// stops last because receivers feed it.
void ConnMgr::stop() {
  for (auto& r : receivers_) r->stop();
  receivers_.clear();  // joins
  if (pool_) pool_->stop();
}

uint64_t ConnMgr::datagramsRejected() const {
  uint64_t n = 0;
  for (const auto& r : receivers_) n += r->rejected();
  return n;
}

// Messages gathered on one thread for one socket, with what their counts and failure lines need.
struct ConnMgr::ReplyBatch {
  static constexpr size_t kCount = Receiver::kBatch;
  struct Pending {
    uint8_t type = 0;
    int length = 0;
    std::string failure;  // the failure line's message text; filled only when it would be logged
  };
  ConnMgr* owner = nullptr;  // null: not gathering
  int socket = -1;
  SendBatch sends{kCount};
  std::vector<Pending> pending = std::vector<Pending>(kCount);
};

// One batch per thread, so it needs no lock, but every ConnMgr used on that thread shares it;
// hence the owner checks.
thread_local std::unique_ptr<ConnMgr::ReplyBatch> ConnMgr::replies_;

ConnMgr::ReplyBatch* ConnMgr::gathering(int socket) {
  ReplyBatch* b = replies_.get();
  return b && b->owner == this && b->socket == socket ? b : nullptr;
}

// A batch left open is flushed by its own owner first, because its messages would otherwise leave
// through the new socket.
void ConnMgr::startReplies(int socket) {
  if (!replies_) replies_ = std::make_unique<ReplyBatch>();
  if (replies_->owner) replies_->owner->flush(*replies_);
  replies_->owner = this;
  replies_->socket = socket;
}

// Must run on the thread that called startReplies. Clearing the owner makes later sends go out
// directly.
void ConnMgr::sendReplies() {
  if (ReplyBatch* b = replies_.get(); b && b->owner == this) {
    flush(*b);
    b->owner = nullptr;
  }
}

void ConnMgr::flush(ReplyBatch& batch) {
  batch.sends.send(batch.socket, [&](size_t i, bool ok) {
    ReplyBatch::Pending& p = batch.pending[i];
    if (ok) {
      countSent(p.type, p.length);
    } else if (ctx_.log->wants(kMessage) && !p.failure.empty()) {
      ctx_.log->message("Unable to send a message to client " + p.failure);
    }
    // sendMsg fills this text only while message lines are wanted, so a leftover could be logged
    // for a later message in the same slot.
    p.failure.clear();
  });
}

void ConnMgr::countSent(uint8_t type, int length) {
  messages_.countSent(type);
  if (ctx_.traffic) ctx_.traffic->addSentBytes(length);
}

void ConnMgr::sendMsg(const Msg& message, const Endpoint& destination, Connection* connection, int socket) {
  // Each handler encodes into a buffer of its own, kept from datagram to datagram.
  thread_local std::vector<uint8_t> datagram;
  try {
    const int length = message.totalLength();
    if (!budget_.allow(destination.ipNumber(), static_cast<uint64_t>(length), coarseNowMillis())) {
      if (const uint64_t n = replyDrops_.count()) {
        ctx_.log->warning("Dropped " + std::to_string(n) + " replies: more than " + std::to_string(budget_.limit()) +
                          " bytes a second towards one address");
      }
      return;
    }
    if (ReplyBatch* batch = gathering(socket)) {
      if (batch->sends.full()) flush(*batch);
      ReplyBatch::Pending& p = batch->pending[batch->sends.size()];
      message.encodeTo(batch->sends.add(static_cast<size_t>(length), destination));
      p.type = message.getType();
      p.length = length;
      if (ctx_.log->wants(kMessage)) p.failure = message.toString();
      if (connection) {
        connection->countSentMessage();
        connection->addSentBytes(length);
      }
      return;
    }
    message.encodeInto(datagram);
    if (sendDatagram(socket, datagram.data(), length, destination) < 0) {
      if (ctx_.log->wants(kMessage)) ctx_.log->message("Unable to send a message to client " + message.toString());
      return;
    }
    countSent(static_cast<uint8_t>(message.getType()), length);
    if (connection) {
      connection->countSentMessage();
      connection->addSentBytes(length);
    }
  } catch (const std::exception& e) {
    ctx_.log->warning("Unable to send control msg " + message.toString() + " to " + destination.toString() +
                      " exception: " + e.what());
  }
}

// Each update costs 1: with a limit of 10, the eleventh in one 60-second window is refused.
bool ConnMgr::allowLocationUpdate(const Endpoint& from) {
  if (locationBudget_.allow(from.ipNumber(), 1, nowMillis())) return true;
  if (const uint64_t n = locationDrops_.count()) {
    ctx_.log->warning("Dropped " + std::to_string(n) + " location updates: more than " +
                      std::to_string(locationBudget_.limit()) + " a minute from one address");
  }
  return false;
}

// Expects the new endpoints to be attached already: the connection holds the new peer, and
// previous is the old one.
void ConnMgr::handleMove(PeerTable::Hold& hold, const Peer& previous, int socket) {
  Connection& conn = *hold.connection();
  const Peer moved = conn.getPeer();
  // The new endpoints as the message brought them, before the location is carried over.
  const Peer seen(moved.publicEndpoint, moved.privateEndpoint, moved.tcpEndpoint);
  ctx_.log->info("Peer details have changed of peerid=" + escapeForLog(hold.id()) + " from " + previous.toString() +
                 " to " + seen.toString());
  if (ctx_.monitor) {
    // Removal goes first, so a client applying the events in order ends with the peer present.
    ctx_.monitor->peerRemoved(previous);
    ctx_.monitor->peerAdded(moved);
  }
  ctx_.content->replacePeer(previous, moved, conn.files());
  const JoinAckMsg ack = makeJoinAck(ctx_, conn);
  if (ctx_.log->wants(kMessage)) {
    ctx_.log->message("Sent JoinAckMsg to: " + moved.toString() + " to notify the change of its IP:Port. " +
                      ack.toString());
  }
  sendMsg(ack, moved.getPublicEndpoint(), &conn, socket);
}

void ConnMgr::removeTimedOut(int32_t timeout) {
  if (!ctx_.role->isPrimary()) return;
  ctx_.log->info("Removing timed-out peers..");
  // The ids are gathered before any hold is taken, so each one is checked again under its own
  // hold.
  for (const std::string& id : table_.silentIds(timeout, nowMillis())) {
    // The same hold a message of this peer takes: none of its messages is half handled.
    PeerTable::Hold hold = table_.hold(id);
    const int64_t now = nowMillis();
    Connection* conn = table_.silentConnection(hold, timeout, now);
    if (!conn) continue;  // heard from meanwhile, or gone
    const Peer peer = conn->getPeer();
    const int64_t lastSeen = conn->getLastSeen();
    // Only for the log line. Unsigned subtraction stays right when the clock exceeds 32 bits:
    // 5000000000 and 4999990000 are cut to 705032704 and 705022704, still 10000 apart.
    const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(lastSeen));
    ctx_.log->info("Timed-out peer: " + peer.toString() + "; now =" + std::to_string(now) +
                   "; last_seen=" + std::to_string(lastSeen) + "; diff(int)=" + std::to_string(d));
    // Needs conn and its files, so the table entry is removed afterwards.
    ctx_.content->removePeerFromOwnFiles(peer, conn->files());
    table_.remove(hold);
    peersTimedOut_.fetch_add(1, std::memory_order_relaxed);
  }
}

void ConnMgr::removeConnection(const std::string& id) {
  // The hold a message of this peer takes: none of its messages is half handled.
  PeerTable::Hold hold = table_.hold(id);
  Connection* conn = table_.find(hold);
  if (!conn) return;
  if (ctx_.content) ctx_.content->removePeerFromOwnFiles(conn->getPeer(), conn->files());
  table_.remove(hold);
}

// Returns the peer as the table now holds it, or the argument unchanged when attach gives no
// connection. A changed endpoint takes the same path as a move seen in a message, and the hold
// lasts until the result is copied.
Peer ConnMgr::registerPeer(const Peer& peer, const std::string& id) {
  PeerTable::Hold hold = table_.hold(id);
  const PeerTable::Attached attached = table_.attach(hold, peer);
  if (!attached.connection) return peer;
  if (attached.outcome == PeerTable::Outcome::kMoved) handleMove(hold, attached.previous, defaultSocket_);
  return attached.connection->getPeer();
}

}  // namespace tracker
