// A plain UDP socket bound to one IPv4 address, as a test peer or a victim listener uses it:
// send with a chosen TTL, receive with a time-out, drain until quiet. The socket may come from
// another network namespace (a TestNetwork's openSocket); by default it is made here.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace testutil {

struct Datagram {
  std::vector<uint8_t> payload;
  std::string from;
  uint16_t fromPort = 0;
};

inline sockaddr_in socketAddress(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

class UdpEnd {
 public:
  explicit UdpEnd(const std::string& address, uint16_t port = 0)
      : UdpEnd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), address, port) {}
  UdpEnd(int fd, const std::string& address, uint16_t port = 0) : fd_(fd) {
    sockaddr_in sa = socketAddress(address, port);
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      throw std::runtime_error("cannot bind a UDP socket to " + address);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  uint16_t port() const { return port_; }

  void send(const std::string& address, uint16_t port, const std::vector<uint8_t>& payload, int ttl = 64) {
    ::setsockopt(fd_.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in sa = socketAddress(address, port);
    ASSERT_EQ(::sendto(fd_.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
              static_cast<ssize_t>(payload.size()));
  }

  std::optional<Datagram> receive(int timeoutMs) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Datagram d;
    d.payload.resize(2000);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n =
        ::recvfrom(fd_.get(), d.payload.data(), d.payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    d.payload.resize(static_cast<size_t>(n));
    char text[INET_ADDRSTRLEN];
    d.from = inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    d.fromPort = ntohs(sa.sin_port);
    return d;
  }

  // Datagrams until none comes for quietMs.
  std::vector<Datagram> drain(int quietMs) {
    std::vector<Datagram> all;
    while (auto d = receive(quietMs)) all.push_back(*d);
    return all;
  }

 private:
  tracker::UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace testutil
