// The peer daemon's UDP socket: IPv4, bound to the wildcard address and a port. Receives
// in batches and reports each datagram's full length, so a datagram too long for the
// buffer is recognised and dropped rather than handled cut short.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "protocol/peer.h"

namespace tracker {

// Buffers for one batch receive: count datagrams of up to capacity bytes each.
class ReceiveBatch {
 public:
  ReceiveBatch(size_t count, size_t capacity);
  size_t count() const { return headers_.size(); }
  size_t capacity() const { return capacity_; }
  // After a receive: datagram i's bytes, its full length (more than capacity() when it was
  // cut), and its source (port in host order).
  const uint8_t* data(size_t i) const { return buffers_.data() + i * capacity_; }
  size_t length(size_t i) const { return headers_[i].msg_len; }
  Endpoint source(size_t i) const;

 private:
  friend class UdpSocket;
  size_t capacity_;
  std::vector<uint8_t> buffers_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> sources_;
};

// A sort key that groups datagrams by endpoint and keeps each endpoint's datagrams in the
// order of their places: the address, the port, then the place in its low 16 bits.
inline uint64_t endpointOrderKey(uint32_t addr, uint16_t port, size_t place) {
  return (uint64_t{addr} << 32) | (uint64_t{port} << 16) | (place & 0xFFFF);
}
inline size_t placeOfKey(uint64_t key) { return static_cast<size_t>(key & 0xFFFF); }

// Datagrams gathered for one socket and sent together with sendmmsg. Datagrams to one
// destination leave in the order they were added, and together: a receiver asleep on its
// socket is woken by the first and finds the others queued behind it, where sent apart each
// would wake it again (on loopback the sender pays for every such wake-up). Each has a slot of
// its own whose buffer is kept, so a warmed-up batch costs no allocation. One thread's; not
// shared.
class SendBatch {
 public:
  static constexpr size_t kMaxCount = 1 << 16;  // a datagram's index fits its sort key's low 16 bits
  // Room for count datagrams, at most kMaxCount.
  explicit SendBatch(size_t count);
  size_t size() const { return used_; }
  bool full() const { return used_ == headers_.size(); }
  // Room for one datagram of length bytes, to be filled by the caller; null when full.
  uint8_t* add(size_t length, const Endpoint& to);
  // Sends every datagram through fd and empties the batch. A datagram the kernel refuses
  // does not hold back the others; result(i, ok) is then told of each one, in the order
  // they were added.
  template <typename Result>
  void send(int fd, Result&& result) {
    arrange();
    size_t i = 0;
    while (i < used_) {
      const int sent = sendFrom(fd, i);
      if (sent > 0) {
        for (int k = 0; k < sent; ++k, ++i) sent_[placeOfKey(order_[i])] = 1;
      } else {
        sent_[placeOfKey(order_[i++])] = 0;
      }
    }
    for (size_t k = 0; k < used_; ++k) result(k, sent_[k] != 0);
    used_ = 0;
  }

 private:
  // Puts the batch's datagrams in sending order: grouped by destination (groups ordered by
  // address and port), each group in the order its datagrams were added.
  void arrange();
  // One sendmmsg from datagram first of the sending order on; how many left, or -1 when
  // datagram first failed.
  int sendFrom(int fd, size_t first);

  size_t used_ = 0;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<mmsghdr> headers_;  // in the order added
  std::vector<iovec> vectors_;
  std::vector<sockaddr_in> destinations_;
  std::vector<uint64_t> order_;   // sending order: destination, then index into headers_ (16 bits)
  std::vector<mmsghdr> sending_;  // headers_ in sending order
  std::vector<uint8_t> sent_;     // per datagram as added: 1 when the kernel took it
};

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Creates the socket; the failure carries errno as its code.
  Status create();
  // Lets several sockets share the port (set before bindAny on each of them).
  Status shareport();
  // Asks for a receive buffer of this many bytes, past the system's limit when the process
  // may; returns the size the kernel granted.
  Result<int> setReceiveBuffer(int bytes);
  // Binds to 0.0.0.0 and the low 16 bits of port.
  Status bindAny(int port);
  // Receives one datagram; the length, or -1 on error. from gets the source (port in host order).
  int receive(uint8_t* buffer, int capacity, Endpoint& from);
  // Receives up to max (at most batch.count()) datagrams that are waiting, without waiting
  // for more; 0 when none is, -1 on error.
  int receiveBatch(ReceiveBatch& batch, size_t max);
  // Sends one datagram; the number of bytes sent, or -1 on error.
  int send(const uint8_t* data, int length, const Endpoint& to);

  int fd() const { return fd_; }
  // The port actually bound (useful when binding port 0).
  int localPort() const;

 private:
  int fd_ = -1;
};

// Sends one datagram on an open socket; the number of bytes sent, or -1 on error.
int sendDatagram(int fd, const uint8_t* data, int length, const Endpoint& to);

}  // namespace tracker
