// One live peer of the peer table: its current record (endpoints and location), the
// identifier it announces, the time it was last heard from, how many of its messages are in
// hand, its traffic counters and the list of the files it is in.
//
// Owned by the peer table. The record is changed only by the thread that holds the peer's
// handling lock and its shard's lock together, so either lock is enough to read it. The
// counters and the file list are guarded by the handling lock; the in-flight count and the
// last-seen time are atomic (the timeout sweep reads them without the handling lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "content/peer_files.h"
#include "protocol/peer.h"

namespace tracker {

class Connection {
 public:
  // The location is shared with every peer of the same place.
  Connection(std::string id, const Peer& endpoints, std::shared_ptr<const GeoData> location, int64_t nowMs);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& getPeerId() const { return id_; }

  // The record with its location texts.
  Peer getPeer() const;
  // The same into a record the caller keeps: its texts are assigned in place, so a handler
  // that keeps one record a thread copies them without allocating once it has held any as long.
  void copyPeerInto(Peer& out) const;
  // The record with only its endpoints and coordinates: what matching, the content map and
  // every log line use, without copying the texts.
  Peer getEndpoints() const;
  const GeoData* location() const { return location_.get(); }
  const std::shared_ptr<const GeoData>& sharedLocation() const { return location_; }
  Endpoint publicEndpoint() const { return public_; }
  // True when the three endpoints equal the peer's (the location is not compared).
  bool sameEndpoints(const Peer& peer) const;

  // Takes the new endpoints, keeping the location.
  void moveTo(const Peer& endpoints);

  void touch(int64_t nowMs) { lastSeen_.store(nowMs, std::memory_order_relaxed); }
  int64_t getLastSeen() const { return lastSeen_.load(std::memory_order_relaxed); }

  // Holds attached to this connection. Raised under the shard's lock where the connection is
  // found, lowered without it when the hold ends: the handling lock, still held then, keeps the
  // connection alive, and a sweep that later takes that lock sees the count lowered.
  std::atomic<int32_t> inFlight{0};

  void countSentMessage() { ++sentMessages_; }
  void countReceivedMessage() { ++receivedMessages_; }
  void addSentBytes(int32_t n) { sentBytes_ += static_cast<uint32_t>(n); }
  void addReceivedBytes(int32_t n) { receivedBytes_ += static_cast<uint32_t>(n); }
  uint32_t sentMessages() const { return sentMessages_; }
  uint32_t receivedMessages() const { return receivedMessages_; }

  // The files the content map holds this peer in; guarded by the handling lock.
  PeerFiles& files() { return files_; }

  // The peer table's chain of the connections behind one public endpoint, so that one leaves
  // it without a search however many share the endpoint; guarded by that endpoint's index shard.
  Connection* endpointPrev = nullptr;
  Connection* endpointNext = nullptr;

 private:
  const std::string id_;
  Endpoint public_;
  Endpoint private_;
  Endpoint tcp_;
  std::shared_ptr<const GeoData> location_;  // never null: an empty location when none is known
  std::atomic<int64_t> lastSeen_;
  uint32_t sentMessages_ = 0;
  uint32_t receivedMessages_ = 0;
  uint32_t sentBytes_ = 0;
  uint32_t receivedBytes_ = 0;
  PeerFiles files_;
};

}  // namespace tracker
