// ContentMap is the tracker's directory of content: for every file that a live peer holds,
// the strategy object that holds the file's peers and orders them for a requester.
//
// The files are spread over shards by a hash of their id; each shard has its own mutex, so
// queries and updates of different files run in parallel and one of a file waits only for
// others of its shard. A separate ordered index of the ids, under its own mutex, lets the
// walks that visit every file (leave, time-out, a peer's move, save, listing) go in unsigned
// byte order of the ids without holding any shard for longer than one file.
//
// Lock order: a shard mutex, then the index mutex; never the reverse, never two shards.
// Log lines and monitor notifications are issued after the shard is released; a peer's own
// operations are serialised by the peer table, so each peer's events keep their order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "matching/peer_match_algo.h"
#include "protocol/peer.h"

namespace tracker {

class Logger;
class MediaCatalog;
class MonitorEvents;

struct FileIdHash {
  size_t operator()(const FileId& id) const { return id.hash(); }
};

class ContentMap {
 public:
  static constexpr size_t kShards = 256;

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
  int32_t fileCount() const { return fileCount_.load(std::memory_order_relaxed); }
  // Every (peer, file) entry held, over all files.
  int64_t entryCount() const;

  // Strategy type given to entries created from now on.
  int getAlgoType() const { return algoType_.load(); }
  void setAlgoType(int type) { algoType_.store(type); }

  // Every file with the number of peers holding it, in no particular order; each shard is
  // held only while its files are counted.
  std::vector<std::pair<FileId, int32_t>> peerCounts() const;
  // The ids of every file, in unsigned byte order.
  std::vector<FileId> fileIds() const;
  // Calls fn with the file's strategy (nullptr when the file has no entry) under its shard's
  // mutex; fn must not call back into the map.
  void withEntry(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn);
  // The same, creating the entry with the current type when there is none (no media check).
  // fn gets nullptr only when no strategy could be allocated.
  void withEntryOrCreate(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn);
  // Every file with a copy of its peers, in id order.
  std::vector<std::pair<FileId, std::vector<Peer>>> snapshot();

 private:
  // addPeer with the peer's text for the log lines, made on first use and kept by the caller.
  void addPeer(const FileId& fileId, const Peer& peer, std::string& peerText);
  using Entries = std::unordered_map<FileId, std::unique_ptr<PeerMatchAlgo>, FileIdHash>;
  // A cache line each: handlers taking neighbouring shards do not contend for one line.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    Entries entries;  // guarded by mutex
  };

  Shard& shardOf(const FileId& id) { return shards_[FileIdHash()(id) % kShards]; }
  // Under the shard's mutex: the entry, created when missing. Updates the index and count.
  PeerMatchAlgo* findOrCreateLocked(Shard& shard, const FileId& fileId);
  // Under the shard's mutex: erases an entry left without peers; true when it did.
  bool eraseIfEmptyLocked(Shard& shard, Entries::iterator it);
  // Removes the peer from one file and erases the file when it is left empty; logs and
  // notifies after releasing the shard. Nothing when the file has no entry.
  void removeFromFile(const FileId& fileId, const Peer& peer);

  Logger& log_;
  MediaCatalog& media_;
  MonitorEvents& monitor_;
  std::atomic<int> algoType_;
  std::atomic<int32_t> fileCount_{0};
  std::array<Shard, kShards> shards_;

  mutable std::mutex indexMutex_;
  std::set<FileId> index_;  // guarded by indexMutex_
};

}  // namespace tracker
