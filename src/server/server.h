// The tracker's central state: this tracker's place in the tracker list, the start time,
// the statistics and traffic counters and the strategy type for new content-map entries.
// It answers whether this tracker is the primary.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "protocol/peer.h"
#include "server/traffic_counters.h"

namespace tracker {

class Logger;

// Index of ownAddress (host order) in trackers; -1 when it is not there.
int32_t findTrackerIndex(const std::vector<uint32_t>& trackers, uint32_t ownAddress);

class Server {
 public:
  // Determines myIndex from ownPeer's public address; a tracker missing from the list runs
  // standalone with a one-entry list holding its own address.
  Server(Logger& log, const Peer& ownPeer, int algoType, std::vector<uint32_t> trackers,
         int backupInterval, int heartbeat);

  bool isPrimary() const;
  int32_t getPrimaryIndex() const;
  int32_t myIndex() const { return myIndex_; }
  const std::vector<uint32_t>& trackers() const { return trackers_; }
  int32_t startTime() const { return startTime_; }

  void addReceivedBytes(int32_t size) { traffic_.addReceivedBytes(size); }
  void addSentBytes(int32_t size) { traffic_.addSentBytes(size); }
  const TrafficCounters& traffic() const { return traffic_; }

  // Statistics counters: written by request handling, read by monitors without a lock.
  std::atomic<int32_t> updateCount{0};
  std::atomic<int32_t> peerSentMB{0};
  std::atomic<int32_t> peerReceivedMB{0};
  std::atomic<int32_t> remainderMB{0};
  std::atomic<int32_t> connectionCount{0};

 private:
  Logger& log_;
  int32_t myIndex_ = 0;
  std::vector<uint32_t> trackers_;
  int32_t startTime_;
  int algoType_;
  int backupInterval_;
  int heartbeat_;
  TrafficCounters traffic_;
};

}  // namespace tracker
