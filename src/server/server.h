// The tracker's central state: this tracker's place in the tracker list, the start time,
// the statistics and traffic counters and the strategy type for new content-map entries.
// It answers whether this tracker is the primary.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "content/content_map.h"
#include "protocol/peer.h"
#include "server/traffic_counters.h"

namespace tracker {

class Connection;
class Logger;
class MediaCatalog;
class MonitorEvents;

// Index of ownAddress (host order) in trackers; -1 when it is not there.
int32_t findTrackerIndex(const std::vector<uint32_t>& trackers, uint32_t ownAddress);

class Server {
 public:
  // Determines myIndex from ownPeer's public address; a tracker missing from the list runs
  // standalone with a one-entry list holding its own address.
  Server(Logger& log, const Peer& ownPeer, MediaCatalog& media, MonitorEvents& monitor, int algoType,
         std::vector<uint32_t> trackers, int backupInterval, int heartbeat);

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
};

}  // namespace tracker
