// The process-wide objects the peer service works with, handed in by the composition root
// once they all exist (no message is handled before that); tests fill in what they need.
// Nothing here is owned.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/peer.h"

namespace tracker {

class QueryAccess;
class ContentMap;
class GeoIndexCache;
class LocalityFigures;
class Logger;
class MonitorEvents;
class SquidLogger;
class TrafficCounters;
class UpdateMsg;

// Whether this tracker serves peers itself, and which tracker does. The replication layer
// decides; a tracker without replication is always its own primary.
class TrackerRole {
 public:
  virtual ~TrackerRole() = default;
  virtual bool isPrimary() const = 0;
  virtual int32_t getPrimaryIndex() const = 0;
};

// The statistics counters that update reports change and monitors read without a lock.
// 64-bit and unsigned: the reports' byte counts are unsigned, and one busy day's sums pass
// 2^31; a reader with a narrower field clamps.
struct PeerStatistics {
  std::atomic<uint64_t> updateCount{0};
  std::atomic<uint64_t> peerSentMB{0};
  std::atomic<uint64_t> peerReceivedMB{0};
  std::atomic<uint64_t> remainderMB{0};
};

// Told of every traffic report a handler takes, right after the statistics counted it (the
// dashboard's per-file bytes). Called on the handler threads, many at once, with the peer's
// hold kept: it must be quick and take no lock a handler holds.
class UpdateListener {
 public:
  virtual ~UpdateListener() = default;
  virtual void updateReported(const UpdateMsg& update) = 0;
};

struct ServiceContext {
  Logger* log = nullptr;
  Peer ownPeer;
  QueryAccess* catalogue = nullptr;  // none: every query refused, as without a database
  GeoIndexCache* geo = nullptr;         // none: peers get no location
  MonitorEvents* monitor = nullptr;
  ContentMap* content = nullptr;
  const TrackerRole* role = nullptr;
  TrafficCounters* traffic = nullptr;
  PeerStatistics* stats = nullptr;
  SquidLogger* squid = nullptr;
  UpdateListener* updates = nullptr;  // none: nobody is told
  LocalityFigures* locality = nullptr;  // none: answers are not measured
};

}  // namespace tracker
