// The peer side of the protocol over a real socket: a UDP socket bound on a local address
// that sends peer messages to a tracker and decodes the tracker's replies. Used by the
// peer command-line tool, the end-to-end tests and the load generator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/msg.h"
#include "protocol/peer.h"

namespace tracker {

class PeerClient {
 public:
  // Binds localAddress:localPort (port 0 picks a free one). Throws std::runtime_error on failure.
  PeerClient(const std::string& localAddress, uint16_t localPort, const Endpoint& trackerEndpoint);
  ~PeerClient();
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  // The record this peer reports about itself: all three endpoints are its local socket,
  // the TCP port as given (default: the local port).
  Peer self(uint16_t tcpPort = 0) const;
  Endpoint localEndpoint() const { return local_; }
  int fd() const { return fd_; }

  // Sends one message (or raw bytes) to the tracker; false on a send error.
  bool send(const Msg& message);
  bool sendRaw(const std::vector<uint8_t>& datagram);
  // The next datagram that decodes as a tracker message, within timeoutMs; nothing on time-out.
  // from (optional) gets the source of the datagram.
  std::unique_ptr<Msg> receive(int timeoutMs, Endpoint* from = nullptr);
  // The next raw datagram within timeoutMs; empty on time-out.
  std::vector<uint8_t> receiveRaw(int timeoutMs, Endpoint* from = nullptr);

 private:
  int fd_ = -1;
  Endpoint local_;
  Endpoint tracker_;
};

}  // namespace tracker
