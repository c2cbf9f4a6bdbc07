// The simulated peers and the requests they send. Peer p uses load socket p % sockets,
// writes that socket as its public endpoint and an address of its own as private and TCP
// endpoint (pure data: the tracker only ever answers the source of a datagram). Sources keep
// their state per socket, so each socket's client thread may use its own without locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "load/load_client.h"
#include "load/load_socket.h"
#include "protocol/peer.h"

namespace benchload {

// The file id of catalogue entry n (never the zero id).
tracker::FileId catalogueFile(long n);

class PeerPopulation {
 public:
  PeerPopulation(const std::vector<std::unique_ptr<LoadSocket>>& sockets, long count, std::string prefix);

  long count() const { return count_; }
  int socketOf(long p) const { return static_cast<int>(p % static_cast<long>(sockets_.size())); }
  // The n-th peer of socket s, or -1 past the last one.
  long peerOfSocket(int s, long n) const;
  std::string id(long p) const { return prefix_ + std::to_string(p); }
  tracker::Peer record(long p) const;
  size_t sockets() const { return sockets_.size(); }

 private:
  const std::vector<std::unique_ptr<LoadSocket>>& sockets_;
  long count_;
  std::string prefix_;
};

// Every peer joins once, announcing perPeer distinct files among the first `files`.
RequestSource joinSource(const PeerPopulation& peers, long files, int perPeer, unsigned seed);
// Every peer joins once; peer p announces files p * perPeer + k (k < perPeer) modulo `files`,
// so that every file ends with the same number of peers whatever perPeer is.
RequestSource evenJoinSource(const PeerPopulation& peers, long files, int perPeer);
// Queries from the peers of each socket in turn, for random files among the first `files`.
RequestSource querySource(const PeerPopulation& peers, long files, unsigned seed);
// Heartbeats from the peers of each socket in turn, round and round.
RequestSource everyHeartbeatSource(const PeerPopulation& peers);
// Every peer leaves once.
RequestSource leaveSource(const PeerPopulation& peers);
// One heartbeat from the first peer: once answered, the tracker is serving.
RequestSource heartbeatSource(const PeerPopulation& peers);

// The load sockets, spread over 127.1-4.x.y so that the peers fall into the four location
// ranges of the benchmark catalogue and differ in their address prefixes.
std::vector<std::unique_ptr<LoadSocket>> openLoadSockets(int count);

}  // namespace benchload
