// The tracker's central state: this tracker's place in the tracker list, the start time,
// the statistics and traffic counters and the strategy type for new content-map entries.
// It answers whether this tracker is the primary, and it owns the content map, the state
// backup file machinery and the periodic backup thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "content/content_backup.h"
#include "content/content_map.h"
#include "content/state_file.h"
#include "protocol/peer.h"
#include "replication/replicated_state.h"
#include "server/traffic_counters.h"

namespace tracker {

class Connection;
class Logger;
class MediaCatalog;
class MonitorEvents;
class PeerDirectory;
class ReplicationHandler;

// Index of ownAddress (host order) in trackers; -1 when it is not there.
int32_t findTrackerIndex(const std::vector<uint32_t>& trackers, uint32_t ownAddress);

class Server : public ReplicatedState {
 public:
  // Determines myIndex from ownPeer's public address (a tracker missing from the list runs
  // standalone with a one-entry list holding its own address), starts the backup thread and,
  // with withReplication, creates the process-wide replication handler. Tests that build
  // several servers in one process leave replication out.
  Server(Logger& log, const Peer& ownPeer, MediaCatalog& media, MonitorEvents& monitor, PeerDirectory& peers,
         int algoType, std::vector<uint32_t> trackers, int backupInterval, int heartbeat,
         bool withReplication = true);
  ~Server() override;

  bool isPrimary() const;
  int32_t getPrimaryIndex() const;
  int32_t myIndex() const { return myIndex_; }
  const std::vector<uint32_t>& trackers() const { return trackers_; }
  int32_t startTime() const { return startTime_; }

  // The content map; the operations of the same names forward to it.
  ContentMap& contentMap() { return contentMap_; }
  void addPeer(const FileId& fileId, const Peer& peer) { contentMap_.addPeer(fileId, peer); }
  void addPeerToFiles(const Peer& peer, const std::vector<FileId>& fileIds) {
    contentMap_.addPeerToFiles(peer, fileIds);
  }
  void removePeer(const FileId& fileId, const Peer& peer) { contentMap_.removePeer(fileId, peer); }
  void removePeerFromAllFiles(const Peer& peer) { contentMap_.removePeerFromAllFiles(peer); }
  void replacePeer(const Peer& oldPeer, const Peer& newPeer) { contentMap_.replacePeer(oldPeer, newPeer); }
  std::vector<Peer> getPeers(const Peer& requester, const FileId& fileId) {
    return contentMap_.getPeers(requester, fileId);
  }
  int32_t fileCount() const { return contentMap_.fileCount(); }
  int algoType() const { return contentMap_.getAlgoType(); }

  // The state backup file ("database", ".1", ".tmp", ".rcv").
  void Save(const std::string& name) { backup_.Save(name); }
  int Restore(const std::string& name) { return backup_.Restore(name); }
  void loadState(const std::string& name) { backup_.loadState(name); }
  void loadReceived() override { backup_.loadReceived(); }
  void saveState() override { backup_.saveState(); }
  ReplicationHandler* replication() const { return replication_.load(); }

  void addReceivedBytes(int32_t size) { traffic_.addReceivedBytes(size); }
  void addSentBytes(int32_t size) { traffic_.addSentBytes(size); }
  const TrafficCounters& traffic() const { return traffic_; }

  // Statistics counters: written by request handling, read by monitors without a lock.
  std::atomic<int32_t> updateCount{0};
  std::atomic<int32_t> peerSentMB{0};
  std::atomic<int32_t> peerReceivedMB{0};
  std::atomic<int32_t> remainderMB{0};
  std::atomic<int32_t> connectionCount{0};

  // Live connections by peer endpoints; written by the connection life cycle and read by the
  // state backup, always under "serverDaemon_clientMap".
  std::map<Peer, Connection*> connectionsTable;

 private:
  Logger& log_;
  int32_t myIndex_ = 0;
  std::vector<uint32_t> trackers_;
  int32_t startTime_;
  int backupInterval_;
  int heartbeat_;
  TrafficCounters traffic_;
  ContentMap contentMap_;
  StateBackup backup_;
  std::atomic<ReplicationHandler*> replication_{nullptr};
  std::unique_ptr<ContentBackup> contentBackup_;
};

}  // namespace tracker
