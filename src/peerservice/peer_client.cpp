/*
 * Exchanges datagrams with one tracker over a UDP socket. The constructor binds the socket and
 * learns its actual address, which self then reports as the peer's endpoints. Messages go out
 * encoded through sendRaw; on the way in, receive keeps calling receiveRaw until a datagram
 * decodes or the time is up.
 */
#include "peerservice/peer_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace tracker {

PeerClient::PeerClient(const std::string& localAddress, uint16_t localPort, const Endpoint& trackerEndpoint)
    : tracker_(trackerEndpoint) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in sa = Endpoint::fromDotted(localAddress, localPort).toSockaddr();
  // A constructor that throws never reaches the destructor, so the socket has to be closed here.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind " + localAddress + ":" + std::to_string(localPort));
  }
  // With port 0 the system picks the port during bind, so the address is read back for local_ to
  // hold the real one.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  local_ = Endpoint::fromSockaddr(sa);
}

PeerClient::~PeerClient() {
  if (fd_ >= 0) ::close(fd_);
}

Peer PeerClient::self(uint16_t tcpPort) const {
  Endpoint tcp = local_;
  if (tcpPort) tcp.port = tcpPort;
  return Peer(local_, local_, tcp);
}

bool PeerClient::send(const Msg& message) { return sendRaw(message.encode()); }

bool PeerClient::sendRaw(const std::vector<uint8_t>& datagram) {
  sockaddr_in to = tracker_.toSockaddr();
  return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(datagram.size());
}

std::vector<uint8_t> PeerClient::receiveRaw(int timeoutMs, Endpoint* from) {
  // The deadline is fixed once, so a retry waits only for the rest: after 30 of 100 ms, the next
  // poll gets at most 70.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero passes: the cast drops fractions of a millisecond, so a timeout of 0 normally still
    // polls once and picks up a datagram already waiting.
    if (left.count() < 0) return {};
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // A failed read is not reported; the wait goes on under the same deadline.
    if (n < 0) continue;
    if (from) *from = Endpoint::fromSockaddr(sa);
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }
}

std::unique_ptr<Msg> PeerClient::receive(int timeoutMs, Endpoint* from) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return nullptr;
    std::vector<uint8_t> datagram = receiveRaw(static_cast<int>(left.count()), from);
    if (datagram.empty()) return nullptr;
    // A datagram that fails the check or does not decode is skipped and the wait continues with
    // the time left; from is overwritten by the next one.
    if (!Msg::checkDatagram(datagram.data(), static_cast<int>(datagram.size()))) continue;
    if (auto msg = Msg::parsePeerSideMsg(datagram.data())) return msg;
  }
}

}  // namespace tracker
