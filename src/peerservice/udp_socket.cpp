#include "peerservice/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tracker {

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Status UdpSocket::create() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return fail(std::string("socket(): ") + std::strerror(errno), errno);
  return okStatus();
}

Status UdpSocket::bindAny(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail("bind() to port " + std::to_string(port & 0xFFFF) + ": " + std::strerror(errno), errno);
  }
  return okStatus();
}

int UdpSocket::receive(uint8_t* buffer, int capacity, Endpoint& from) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n;
  do {
    n = ::recvfrom(fd_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  from = Endpoint::fromSockaddr(sa);
  return static_cast<int>(n);
}

int UdpSocket::send(const uint8_t* data, int length, const Endpoint& to) {
  sockaddr_in sa = to.toSockaddr();
  ssize_t n;
  do {
    n = ::sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int UdpSocket::localPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

}  // namespace tracker
