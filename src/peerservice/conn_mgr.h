// The peer daemon: the table of live peers, the receivers that read the UDP sockets, the
// handler pool, the send path and the timeout sweep. Handlers serve messages of different
// peers in parallel (see PeerTable for how one peer's messages are kept in order); a send
// takes no lock of the table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/warning_limiter.h"
#include "content/peer_directory.h"
#include "peerservice/address_budget.h"
#include "peerservice/message_counters.h"
#include "peerservice/peer_table.h"
#include "peerservice/receiver.h"
#include "peerservice/request_handler.h"
#include "peerservice/service_context.h"
#include "peerservice/thread_pool.h"
#include "protocol/msg.h"

namespace tracker {

class UdpSocket;

class ConnMgr : public PeerDirectory {
 public:
  struct Options {
    int numThreads = 32;  // NUM_THREADS
    int backlog = 128;    // BACKLOG
    int runningHandlers = 0;  // RUNNING_HANDLERS; 0: defaultRunningHandlers
    int receivers = 1;        // RECEIVE_THREADS: the receive threads that will share the processors
    // HANDLE_IN_RECEIVERS: each receiver handles the datagrams it reads on its own thread, to
    // the reply, and the handler pool stays idle. With one receiver per processor this scales
    // like a responder per socket; a slow message holds up only its own socket.
    bool handleInReceivers = false;
    PeerTable::Limits limits;
    uint64_t maxReplyBytesPerAddress = 1000000;  // MAX_REPLY_BYTES_PER_ADDRESS, 0: no bound
    // MAX_LOCATION_UPDATES_PER_ADDRESS: location updates one address may make a minute, 0: no bound
    uint64_t maxLocationUpdatesPerAddress = 60;
  };

  // Starts the handlers; they wait until datagrams arrive.
  ConnMgr(ServiceContext& ctx, const Options& options);
  ~ConnMgr() override;

  // Handlers awake at once when RUNNING_HANDLERS is not set: the processors the receivers leave,
  // since under load every receiver keeps one busy, and a handler more only takes turns with
  // them; but two at least where there are two processors, so that one handler waiting on the
  // database does not hold up every other datagram.
  static int defaultRunningHandlers(int processors, int receivers);

  // Starts one receiver per socket (the sockets stay the caller's).
  void startReceiving(const std::vector<UdpSocket*>& sockets);
  // Stops the receivers and the handlers and returns once none of them is handling a datagram
  // any more (each finishes the one in hand): what they use may then go. Datagrams still
  // waiting are dropped.
  void stop();

  // Encodes, sends and counts one message through the socket; the reply budget of the
  // destination's address may drop it. connection (may be null) counts it. Between
  // startReplies and sendReplies on this thread, messages through that socket are gathered
  // and leave together, in order, from sendReplies (one sendmmsg instead of one sendto
  // each); a connection counts the message when it is gathered, as it may be gone by then.
  void sendMsg(const Msg& message, const Endpoint& destination, Connection* connection, int socket);
  // Gathers this thread's messages through socket until sendReplies.
  void startReplies(int socket);
  // Sends what this thread gathered and stops gathering.
  void sendReplies();
  // Whether one more location update from the address may be made this minute; counts it, or
  // the refusal (one WARNING a minute at most).
  bool allowLocationUpdate(const Endpoint& from);
  // Removes every peer silent for longer than timeout ms (primary only).
  void removeTimedOut(int32_t timeout);
  // A moved peer: the change logged, the monitors told, its files moved over and the peer
  // told its new public address.
  void handleMove(PeerTable::Hold& hold, const Peer& previous, int socket);

  PeerTable& table() { return table_; }
  RequestHandler& handler() { return handler_; }
  ThreadPool& pool() { return *pool_; }
  int32_t peerCount() { return static_cast<int32_t>(table_.size()); }
  uint64_t repliesDropped() const { return replyDrops_.total(); }
  uint64_t locationUpdatesDropped() const { return locationDrops_.total(); }
  uint64_t datagramsRejected() const;
  // Peers the sweep removed for their silence.
  uint64_t peersTimedOut() const { return peersTimedOut_.load(std::memory_order_relaxed); }
  // Datagrams parsed and sent, by type; counted by the handlers and sendMsg.
  MessageCounters& messages() { return messages_; }

  // PeerDirectory
  std::vector<std::pair<std::string, Peer>> listConnections() override { return table_.list(); }
  Peer registerPeer(const Peer& peer, const std::string& id) override;
  std::optional<Peer> findConnected(const Peer& peer) override { return table_.findConnected(peer); }
  bool isConnected(const Peer& peer) override { return table_.isConnected(peer); }
  std::vector<std::string> connectionIds() { return table_.ids(); }
  std::optional<Peer> findById(std::string_view id) { return table_.findById(id); }
  bool withConnected(const Peer& peer, const std::function<void(const Peer& live, PeerFiles& files)>& fn) override {
    return table_.withConnected(peer, fn);
  }
  void removeConnection(const std::string& id) override;

 private:
  struct ReplyBatch;
  static thread_local std::unique_ptr<ReplyBatch> replies_;  // this thread's, reused; buffers stay
  // This thread's gathered messages, or null when it gathers none for socket.
  ReplyBatch* gathering(int socket);
  void flush(ReplyBatch& batch);
  // The counts of a message that left.
  void countSent(uint8_t type, int length);

  ServiceContext& ctx_;
  PeerTable table_;
  AddressBudget budget_;  // reply bytes per address and second
  WarningLimiter replyDrops_{std::chrono::minutes(1)};
  AddressBudget locationBudget_;  // location updates per address and minute
  WarningLimiter locationDrops_{std::chrono::minutes(1)};
  MessageCounters messages_;
  std::atomic<uint64_t> peersTimedOut_{0};
  RequestHandler handler_;
  // The handlers stop before what they use goes, the receivers before the pool they feed.
  std::unique_ptr<ThreadPool> pool_;
  std::vector<std::unique_ptr<Receiver>> receivers_;
  bool handleInReceivers_;
  int defaultSocket_ = -1;  // for the acknowledgement of a move found while restoring state
};

}  // namespace tracker
