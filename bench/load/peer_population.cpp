/*
 * Makes the datagrams that simulated peers send to the tracker. Each factory returns a closure to
 * be called with a socket index: it maps the socket's progress to a peer number, encodes that
 * peer's message and notes the reply type and file to expect, or returns false when the socket has
 * nothing to send. The closures hold the population by reference, and the population refers to the
 * caller's socket vector, so both must outlive them.
 */
#include "load/peer_population.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <random>

#include "protocol/messages.h"

namespace benchload {

using tracker::Endpoint;
using tracker::FileId;
using tracker::MsgType;
using tracker::Peer;

// The two fixed leading bytes keep the id from being zero, and the low 32 bits of n go big-endian
// into bytes 12 to 15: n = 258 gives b[14] = 1 and b[15] = 2.
FileId catalogueFile(long n) {
  uint8_t b[FileId::kSize] = {0xBE, 0x7C};
  const uint32_t v = static_cast<uint32_t>(n);
  b[12] = static_cast<uint8_t>(v >> 24);
  b[13] = static_cast<uint8_t>(v >> 16);
  b[14] = static_cast<uint8_t>(v >> 8);
  b[15] = static_cast<uint8_t>(v);
  return FileId(b);
}

PeerPopulation::PeerPopulation(const std::vector<std::unique_ptr<LoadSocket>>& sockets, long count, std::string prefix)
    : sockets_(sockets), count_(count), prefix_(std::move(prefix)) {}

// Inverse of socketOf: with 4 sockets, peer n = 2 of socket 1 is 2 * 4 + 1 = 9, and 9 % 4 leads
// back to socket 1.
long PeerPopulation::peerOfSocket(int s, long n) const {
  const long p = n * static_cast<long>(sockets_.size()) + s;
  return p < count_ ? p : -1;
}

Peer PeerPopulation::record(long p) const {
  const Endpoint pub = sockets_[static_cast<size_t>(socketOf(p))]->local();
  const uint32_t v = static_cast<uint32_t>(p);
  const uint32_t priv = (127u << 24) | ((100u + (v >> 16)) << 16) | (v & 0xffff);
  const uint16_t port = static_cast<uint16_t>(20000 + v % 40000);
  Endpoint tcp = pub;
  tcp.port = port;
  return Peer(pub, Endpoint(htonl(priv), port, AF_INET), tcp);
}

namespace {
// Per-socket state of a source: the next peer and a generator of its own.
struct PerSocket {
  long next = 0;
  std::mt19937 random;
};

// The state sits behind a shared pointer so that copies of a closure advance the same counters.
std::shared_ptr<std::vector<PerSocket>> perSocket(size_t sockets, unsigned seed) {
  auto state = std::make_shared<std::vector<PerSocket>>(sockets);
  for (size_t s = 0; s < sockets; ++s) (*state)[s].random.seed(seed * 7919u + static_cast<unsigned>(s));
  return state;
}

bool joinRequest(const PeerPopulation& peers, long p, const std::vector<FileId>& held, Request& out) {
  out.datagram = tracker::JoinMsg(peers.record(p), peers.id(p), held).encode();
  out.replyType = static_cast<uint8_t>(MsgType::kJoinAck);
  out.file = FileId();
  return true;
}

}  // namespace

RequestSource joinSource(const PeerPopulation& peers, long files, int perPeer, unsigned seed) {
  auto state = perSocket(peers.sockets(), seed);
  return [&peers, state, files, perPeer](int s, Request& out) {
    PerSocket& mine = (*state)[static_cast<size_t>(s)];
    const long p = peers.peerOfSocket(s, mine.next++);
    if (p < 0) return false;
    std::uniform_int_distribution<long> pick(0, files - 1);
    std::vector<FileId> held;
    // Redraws on a repeat to keep the list distinct, so files must be at least perPeer for the
    // loop to end.
    while (static_cast<int>(held.size()) < perPeer) {
      const FileId f = catalogueFile(pick(mine.random));
      if (std::find(held.begin(), held.end(), f) == held.end()) held.push_back(f);
    }
    return joinRequest(peers, p, held, out);
  };
}

RequestSource evenJoinSource(const PeerPopulation& peers, long files, int perPeer) {
  auto state = perSocket(peers.sockets(), 0);
  return [&peers, state, files, perPeer](int s, Request& out) {
    const long p = peers.peerOfSocket(s, (*state)[static_cast<size_t>(s)].next++);
    if (p < 0) return false;
    std::vector<FileId> held;
    // With 10 files and perPeer 4, peer 1 takes 4 to 7 and peer 2 takes 8, 9, 0 and 1. The bound k
    // < files stops a list from wrapping onto its own first file.
    for (int k = 0; k < perPeer && k < files; ++k) held.push_back(catalogueFile((p * perPeer + k) % files));
    return joinRequest(peers, p, held, out);
  };
}

RequestSource querySource(const PeerPopulation& peers, long files, unsigned seed) {
  auto state = perSocket(peers.sockets(), seed);
  return [&peers, state, files](int s, Request& out) {
    PerSocket& mine = (*state)[static_cast<size_t>(s)];
    long p = peers.peerOfSocket(s, mine.next++);
    if (p < 0) {
      // This call uses the socket's peer 0 itself, so the next one goes on with peer 1.
      mine.next = 1;
      p = peers.peerOfSocket(s, 0);
      if (p < 0) return false;  // more sockets than peers: this one stays idle
    }
    std::uniform_int_distribution<long> pick(0, files - 1);
    const FileId f = catalogueFile(pick(mine.random));
    out.datagram = tracker::QueryMsg(peers.record(p), f, peers.id(p)).encode();
    out.replyType = static_cast<uint8_t>(MsgType::kResponse);
    out.file = f;
    return true;
  };
}

RequestSource everyHeartbeatSource(const PeerPopulation& peers) {
  auto state = perSocket(peers.sockets(), 0);
  return [&peers, state](int s, Request& out) {
    PerSocket& mine = (*state)[static_cast<size_t>(s)];
    long p = peers.peerOfSocket(s, mine.next++);
    if (p < 0) {
      mine.next = 1;
      p = peers.peerOfSocket(s, 0);
      if (p < 0) return false;
    }
    out.datagram = tracker::HeartBeatMsg(peers.record(p), peers.id(p)).encode();
    out.replyType = static_cast<uint8_t>(MsgType::kHeartBeat);
    out.file = FileId();
    return true;
  };
}

RequestSource leaveSource(const PeerPopulation& peers) {
  auto state = perSocket(peers.sockets(), 0);
  return [&peers, state](int s, Request& out) {
    const long p = peers.peerOfSocket(s, (*state)[static_cast<size_t>(s)].next++);
    if (p < 0) return false;
    out.datagram = tracker::LeaveMsg(peers.record(p), peers.id(p)).encode();
    out.replyType = static_cast<uint8_t>(MsgType::kLeaveAck);
    out.file = FileId();
    return true;
  };
}

RequestSource heartbeatSource(const PeerPopulation& peers) {
  auto done = std::make_shared<bool>(false);
  return [&peers, done](int s, Request& out) {
    if (*done || s != peers.socketOf(0)) return false;
    *done = true;
    out.datagram = tracker::HeartBeatMsg(peers.record(0), peers.id(0)).encode();
    out.replyType = static_cast<uint8_t>(MsgType::kHeartBeat);
    out.file = FileId();
    return true;
  };
}

std::vector<std::unique_ptr<LoadSocket>> openLoadSockets(int count) {
  std::vector<std::unique_ptr<LoadSocket>> out;
  for (int k = 0; k < count; ++k) {
    const int slot = k / 4;
    const uint32_t a = (127u << 24) | (static_cast<uint32_t>(1 + k % 4) << 16) |
                       (static_cast<uint32_t>(slot / 250) << 8) | static_cast<uint32_t>(1 + slot % 250);
    out.push_back(std::make_unique<LoadSocket>(Endpoint(htonl(a), 0, AF_INET)));
  }
  return out;
}

}  // namespace benchload
