// The peer daemon's UDP socket: IPv4, blocking, bound to the wildcard address and a port.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "protocol/peer.h"

namespace tracker {

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates the socket; the failure carries errno as its code.
  Status create();
  // Binds to 0.0.0.0 and the low 16 bits of port.
  Status bindAny(int port);
  // Receives one datagram; the length, or -1 on error. from gets the source (port in host order).
  int receive(uint8_t* buffer, int capacity, Endpoint& from);
  // Sends one datagram; the number of bytes sent, or -1 on error.
  int send(const uint8_t* data, int length, const Endpoint& to);

  int fd() const { return fd_; }
  // The port actually bound (useful when binding port 0).
  int localPort() const;

 private:
  int fd_ = -1;
};

}  // namespace tracker
