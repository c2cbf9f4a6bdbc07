// ContentMap is the tracker's directory of content: for every file that a live peer holds,
// the strategy object that holds the file's peers and orders them for a requester. Every
// operation runs under the process-wide lock "server_contentMap"; files are visited in
// unsigned byte order of their ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "matching/peer_match_algo.h"
#include "protocol/peer.h"

namespace tracker {

class Logger;
class MediaCatalog;
class MonitorEvents;

class ContentMap {
 public:
  using Entries = std::map<FileId, std::unique_ptr<PeerMatchAlgo>>;

  ContentMap(Logger& log, MediaCatalog& media, MonitorEvents& monitor, int algoType);
  ContentMap(const ContentMap&) = delete;
  ContentMap& operator=(const ContentMap&) = delete;

  // Ignored silently when the media table does not know the file.
  void addPeer(const FileId& fileId, const Peer& peer);
  // addPeer for every id of the list except the all-zero one.
  void addPeerToFiles(const Peer& peer, const std::vector<FileId>& fileIds);
  // Erases the file once nobody holds it.
  void removePeer(const FileId& fileId, const Peer& peer);
  void removePeerFromAllFiles(const Peer& peer);
  // In every file that holds oldPeer, puts newPeer in its place. Erases nothing.
  void replacePeer(const Peer& oldPeer, const Peer& newPeer);
  // A copy of the file's answer for this requester; empty for an unknown file.
  std::vector<Peer> getPeers(const Peer& requester, const FileId& fileId);
  int32_t fileCount() const { return fileCount_.load(); }
  // A copy of every file's peers, in file order (the monitor's full snapshot).
  std::vector<std::pair<FileId, std::vector<Peer>>> snapshot();

  // Strategy type given to entries created from now on.
  int getAlgoType() const { return algoType_.load(); }
  void setAlgoType(int type) { algoType_.store(type); }

  // For the state backup, which walks and rebuilds the map; valid only while the caller
  // holds "server_contentMap".
  const Entries& entries() const { return entries_; }
  // The file's strategy, created with the current type when there is none (no media
  // check); nullptr only when no strategy could be allocated.
  PeerMatchAlgo* findOrCreate(const FileId& fileId);

 private:
  // Removes the peer from one entry and erases the entry when it is left empty; returns
  // the iterator that follows the entry.
  Entries::iterator removeFromEntry(Entries::iterator it, const Peer& peer);

  Logger& log_;
  MediaCatalog& media_;
  MonitorEvents& monitor_;
  std::atomic<int> algoType_;
  // Mirrors entries_.size() so the count can be read without waiting for a long walk.
  std::atomic<int32_t> fileCount_{0};
  Entries entries_;
};

}  // namespace tracker
