// One live peer of the peer table: its current record, the identifier it announces, the
// time it was last heard from, how many of its messages are being handled, and its
// traffic counters. Owned by the peer table (ConnMgr), which files it and changes its
// record under "serverDaemon_clientMap"; creating and destroying one tells the monitors.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "protocol/peer.h"

namespace tracker {

struct ServiceContext;

// Per-peer traffic counters. Twelve counters and a flag, of which four are kept.
struct ConnMonitor {
  enum Counter { kSentMsgs = 0, kReceivedMsgs = 1, kSentBytes = 2, kReceivedBytes = 3, kCounters = 12 };
  std::atomic<int32_t> counters[kCounters] = {};
  uint8_t flag = 0;
};

class Connection : public ConnMonitor {
 public:
  // Looks the peer's location up and announces the new peer.
  Connection(ServiceContext& ctx, const Peer& peer, const std::string& id);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Replaces the record (endpoints and location); the monitors see the old peer leave and
  // the new one arrive. The peer table re-files it by its new endpoints.
  void updatePeer(const Peer& newPeer);
  void touch();
  int64_t getLastSeen() const { return lastSeen_.load(); }
  void beginMessage() { ++inFlight_; }
  void endMessage() { --inFlight_; }
  int32_t getInFlight() const { return inFlight_.load(); }
  Peer getPeer() const { return peer_; }
  const std::string& getPeerId() const { return id_; }

  void countSentMessage() { ++counters[kSentMsgs]; }
  void countReceivedMessage() { ++counters[kReceivedMsgs]; }
  void addSentBytes(int32_t n) { counters[kSentBytes] += n; }
  void addReceivedBytes(int32_t n) { counters[kReceivedBytes] += n; }

 private:
  ServiceContext& ctx_;
  Peer peer_;
  std::string id_;
  std::atomic<int32_t> inFlight_{0};
  std::atomic<int64_t> lastSeen_{0};
};

}  // namespace tracker
