// The peer daemon: owns the peer table (one Connection per peer identifier, indexed also by
// its endpoints), the UDP receive side with its fixed buffer, the send path, the handler
// pool and the timeout sweep. "serverDaemon_clientMap" guards both indexes and every send.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "content/peer_directory.h"
#include "peerservice/connection.h"
#include "peerservice/request_handler.h"
#include "peerservice/service_context.h"
#include "peerservice/thread_pool.h"
#include "protocol/msg.h"

namespace tracker {

class UdpSocket;

class ConnMgr : public PeerDirectory {
 public:
  static constexpr int kReceiveBufferSize = 64000;

  // Starts numThreads handlers at once; they wait until messages arrive.
  ConnMgr(ServiceContext& ctx, int numThreads, int backlog);
  ~ConnMgr() override;

  // The connection filed under id, created when new; a known id seen from other endpoints
  // gets the new record and the peer is told its new public address.
  Connection* getConnection(const Peer& peer, const std::string& id);
  Connection* addClient(const Peer& peer, const std::string& id);
  // Destroys the connection when the table holds it; the caller must not use it afterwards.
  void removeClient(Connection* connection);
  // The live connection whose public endpoint is this one, if any.
  Connection* findByPublicEndpoint(const Endpoint& publicEndpoint);
  int32_t peerCount();

  // One valid message from the socket, or nothing (logged).
  std::unique_ptr<Msg> receiveMsg(UdpSocket& socket);
  // Receives and queues forever.
  [[noreturn]] void receiveLoop();
  // Sends and counts one message; it is destroyed afterwards.
  void sendMsg(std::unique_ptr<Msg> message, const Endpoint& destination, Connection* connection);
  // Removes every peer silent for longer than timeout ms (primary only).
  void removeTimedOut(int32_t timeout);

  ThreadPool& pool() { return *pool_; }

  // PeerDirectory
  std::vector<std::pair<std::string, Peer>> listConnections() override;
  Peer registerPeer(const Peer& peer, const std::string& id) override;
  std::optional<Peer> findConnected(const Peer& peer) override;

 private:
  ServiceContext& ctx_;
  // Files a connection under its current endpoints, or takes it out of that index.
  void indexByPeer(Connection* connection);
  void unindexByPeer(Connection* connection);

  std::map<std::string, std::unique_ptr<Connection>> clients_;
  // The same connections by endpoints (the Peer order compares only those), for the state
  // backup and the relay's live-peer check.
  std::map<Peer, Connection*> byPeer_;
  std::vector<uint8_t> receiveBuffer_;
  RequestHandler handler_;
  std::unique_ptr<ThreadPool> pool_;  // last: its threads stop before the rest goes
};

}  // namespace tracker
