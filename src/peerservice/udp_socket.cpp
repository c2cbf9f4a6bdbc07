#include "peerservice/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tracker {

ReceiveBatch::ReceiveBatch(size_t count, size_t capacity)
    : capacity_(capacity), buffers_(count * capacity), headers_(count), vectors_(count), sources_(count) {
  for (size_t i = 0; i < count; ++i) {
    // All slots share one allocation, so it must keep its size while these pointers are in use:
    // with capacity 2048, slot 3 starts at byte 6144.
    vectors_[i] = {buffers_.data() + i * capacity, capacity};
    headers_[i] = {};
  }
}

Endpoint ReceiveBatch::source(size_t i) const { return Endpoint::fromSockaddr(sources_[i]); }

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Status UdpSocket::create() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail(std::string("socket(): ") + std::strerror(errno), errno);
  return okStatus();
}

// Must come before bindAny: the kernel checks the option when binding, and every socket sharing
// the port needs it.
Status UdpSocket::shareport() {
  int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return fail(std::string("SO_REUSEPORT: ") + std::strerror(errno), errno);
  }
  return okStatus();
}

Result<int> UdpSocket::setReceiveBuffer(int bytes) {
  // The kernel doubles what it is asked for (for its own bookkeeping) and caps the request
  // at rmem_max; the forcing variant passes the cap for a process with CAP_NET_ADMIN.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
      return fail(std::string("SO_RCVBUF: ") + std::strerror(errno), errno);
    }
  }
  // Read back because the grant can differ from the request: asking for 1000000 under a cap of
  // 200000, without the privilege, yields 400000.
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
    return fail(std::string("SO_RCVBUF: ") + std::strerror(errno), errno);
  }
  return granted;
}

Status UdpSocket::bindAny(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // Only the low 16 bits count, so 65616 binds port 80; 0 lets the kernel choose, and localPort
  // then tells which.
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
    // The result can exceed capacity: a 3000-byte datagram read into 2048 bytes returns 3000 with
    // only 2048 stored, so the caller must compare before parsing.
    n = ::recvfrom(fd_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  from = Endpoint::fromSockaddr(sa);
  return static_cast<int>(n);
}

int UdpSocket::receiveBatch(ReceiveBatch& batch, size_t max) {
  const size_t n = std::min(max, batch.count());
  for (size_t i = 0; i < n; ++i) {
    msghdr& h = batch.headers_[i].msg_hdr;
    // Rebuilt for every call, since the kernel overwrites the name length and flags of each header
    // it fills.
    h = {};
    h.msg_name = &batch.sources_[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &batch.vectors_[i];
    h.msg_iovlen = 1;
  }
  int got;
  do {
    // MSG_TRUNC: each length is the datagram's full length, even when it did not fit.
    got = ::recvmmsg(fd_, batch.headers_.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (got < 0 && errno == EINTR);
  // An empty socket is no error: the call never waits, and 0 tells the caller that nothing was
  // there.
  if (got < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  return got;
}

SendBatch::SendBatch(size_t count)
    : buffers_(std::min(count, kMaxCount)),
      headers_(std::min(count, kMaxCount)),
      vectors_(std::min(count, kMaxCount)),
      destinations_(std::min(count, kMaxCount)),
      order_(std::min(count, kMaxCount)),
      sending_(std::min(count, kMaxCount)),
      sent_(std::min(count, kMaxCount)) {}

uint8_t* SendBatch::add(size_t length, const Endpoint& to) {
  if (full()) return nullptr;
  std::vector<uint8_t>& buffer = buffers_[used_];
  // Grow before taking the pointer below, as a resize may move the bytes. The buffer never
  // shrinks, so the vector carries length, not the buffer's size.
  if (buffer.size() < length) buffer.resize(length);
  destinations_[used_] = to.toSockaddr();
  vectors_[used_] = {buffer.data(), length};
  msghdr& h = headers_[used_].msg_hdr;
  h = {};
  h.msg_name = &destinations_[used_];
  h.msg_namelen = sizeof(sockaddr_in);
  h.msg_iov = &vectors_[used_];
  h.msg_iovlen = 1;
  headers_[used_].msg_len = 0;
  // The caller writes the payload here before sendFrom; the slot already counts as used.
  return buffers_[used_++].data();
}

void SendBatch::arrange() {
  for (size_t i = 0; i < used_; ++i) {
    const sockaddr_in& to = destinations_[i];
    order_[i] = endpointOrderKey(ntohl(to.sin_addr.s_addr), ntohs(to.sin_port), i);
  }
  std::sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(used_));
  for (size_t k = 0; k < used_; ++k) sending_[k] = headers_[placeOfKey(order_[k])];
}

int SendBatch::sendFrom(int fd, size_t first) {
  int n;
  do {
    // A refusal after some were sent ends the call with their count; the next call, starting
    // at the refused one, reports it.
    n = ::sendmmsg(fd, sending_.data() + first, static_cast<unsigned>(used_ - first), 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

int sendDatagram(int fd, const uint8_t* data, int length, const Endpoint& to) {
  sockaddr_in sa = to.toSockaddr();
  ssize_t n;
  do {
    n = ::sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int UdpSocket::send(const uint8_t* data, int length, const Endpoint& to) { return sendDatagram(fd_, data, length, to); }

int UdpSocket::localPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return ntohs(sa.sin_port);
}

}  // namespace tracker
