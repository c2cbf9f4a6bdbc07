// The tracker's central state: this tracker's place in the tracker list, the start time,
// the statistics and traffic counters and the strategy type for new content-map entries.
// It answers whether this tracker is the primary, and it owns the content map, the state
// backup file machinery, the periodic backup thread and the replication handler.
//
// Built in two steps so that every object a worker thread may reach exists before the
// thread does: the constructor creates the parts, start() starts the backup thread and
// the replication handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/traffic_counters.h"
#include "content/content_map.h"
#include "content/state_file.h"
#include "peerservice/service_context.h"
#include "protocol/peer.h"
#include "replication/content_backup.h"
#include "replication/replicated_state.h"

namespace tracker {

class Logger;
class MediaCatalog;
class MonitorEvents;
class PeerDirectory;
class ReplicationHandler;

// Index of ownAddress (host order) in trackers; -1 when it is not there.
int32_t findTrackerIndex(const std::vector<uint32_t>& trackers, uint32_t ownAddress);

class Server : public ReplicatedState, public TrackerRole {
 public:
  // Determines myIndex from ownPeer's public address (a tracker missing from the list runs
  // standalone with a one-entry list holding its own address). Starts no thread.
  Server(Logger& log, const Peer& ownPeer, MediaCatalog& media, MonitorEvents& monitor, PeerDirectory& peers,
         int algoType, std::vector<uint32_t> trackers, int backupInterval, int heartbeat);
  ~Server() override;

  // Starts the backup thread and, with withReplication, the replication handler. Tests that
  // build several servers in one process leave replication out.
  void start(bool withReplication = true);
  // Stops the backup thread and the replication handler (and waits for them).
  void stop();

  // TrackerRole
  bool isPrimary() const override;
  int32_t getPrimaryIndex() const override;

  int32_t myIndex() const { return myIndex_; }
  const std::vector<uint32_t>& trackers() const { return trackers_; }
  int32_t startTime() const { return startTime_; }

  ContentMap& contentMap() { return contentMap_; }
  int32_t fileCount() const { return contentMap_.fileCount(); }
  int algoType() const { return contentMap_.getAlgoType(); }

  // The state backup file ("database", ".1", ".tmp", ".rcv").
  StateBackup& backup() { return backup_; }
  // The outcome of a load or save is logged by the backup itself; nothing more to do here.
  void loadState(const std::string& name) { (void)backup_.loadState(name); }
  void loadReceived() override { backup_.loadReceived(); }
  void replaceWithReceived() override { backup_.replaceReceived(); }
  void saveState() override { (void)backup_.saveState(); }
  ReplicationHandler* replication() const { return replicationView_.load(); }

  TrafficCounters& traffic() { return traffic_; }
  PeerStatistics& statistics() { return statistics_; }

 private:
  Logger& log_;
  int32_t myIndex_ = 0;
  std::vector<uint32_t> trackers_;
  const int32_t startTime_;
  const int backupInterval_;
  const int heartbeat_;
  TrafficCounters traffic_;
  PeerStatistics statistics_;
  ContentMap contentMap_;
  StateBackup backup_;
  std::unique_ptr<ReplicationHandler> replication_;
  std::atomic<ReplicationHandler*> replicationView_{nullptr};  // what the other threads read
  std::unique_ptr<ContentBackup> contentBackup_;
};

}  // namespace tracker
