// ContentMap is the tracker's directory of content: for every file that a live peer holds,
// the strategy object that holds the file's peers and orders them for a requester.
//
// The files are spread over shards by a hash of their id; each shard has its own mutex, so
// queries and updates of different files run in parallel and one of a file waits only for
// others of its shard. Nothing on a peer's path walks the map: each peer's connection keeps
// the list of its own files (PeerFiles), and a leave, a time-out or a move visits only those.
// The walks over every file (state save, monitor snapshot, listings) go shard by shard and
// order what they collect themselves, holding each shard only while they copy it.
//
// Lock order: the peer's hold (which also guards its PeerFiles), then a shard mutex; never two
// shards. removeUnlisted's check runs under the shard mutex and may take the peer table's
// endpoint index, never the reverse. Log lines and monitor notifications are issued after the
// shard is released; a peer's own operations are serialised by the peer table, so each
// peer's events keep their order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/flat_index.h"
#include "content/peer_files.h"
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

  // The peer's operations below take its own list of files, which they keep up to date; the
  // caller serialises the operations of one peer (the peer table's hold).

  // Ignored silently when the media table does not know the file.
  void addPeer(const FileId& fileId, const Peer& peer, PeerFiles& files);
  // addPeer for every id of the list except the all-zero one.
  void addPeerToFiles(const Peer& peer, const std::vector<FileId>& fileIds, PeerFiles& files);
  // Removes the peer from every file of its list, erasing files left empty; the list ends empty.
  void removePeerFromOwnFiles(const Peer& peer, PeerFiles& files);
  // In every file of the list that holds oldPeer, puts newPeer in its place; files that do not
  // hold oldPeer leave the list. Erases nothing.
  void replacePeer(const Peer& oldPeer, const Peer& newPeer, PeerFiles& files);
  // Runs fn on the file's strategy (created when missing, with the current type) under its
  // shard's mutex and lists the file in files when a strategy exists; no media check. For
  // entries rebuilt from a state file. fn must not call back into the map.
  void addRestored(const FileId& fileId, PeerFiles& files, const std::function<void(PeerMatchAlgo&)>& fn);

  // Removes an entry that no connection lists (a state save finds those) when stillUnlisted,
  // asked under the file's shard mutex, says it is still so: whoever lists the peer again
  // must first be seen by that check, and cannot add the peer to this file before the mutex
  // is released.
  void removeUnlisted(const FileId& fileId, const Peer& peer, const std::function<bool()>& stillUnlisted);

  // A copy of the file's answer for this requester; empty for an unknown file.
  std::vector<Peer> getPeers(const Peer& requester, const FileId& fileId);
  // The same into answer (emptied first; its storage is kept, so a caller that keeps one list
  // answers without allocating).
  void getPeers(const Peer& requester, const FileId& fileId, std::vector<Peer>& answer);
  int32_t fileCount() const { return fileCount_.load(std::memory_order_relaxed); }
  // Every (peer, file) entry held, over all files.
  int64_t entryCount() const;
  // How many times a file's entry was looked up to be changed (adds, removals, moves) since
  // the map was made: what a peer's operations cost, counted rather than timed.
  uint64_t entryVisits() const;

  // Strategy type given to entries created from now on.
  int getAlgoType() const { return algoType_.load(); }
  void setAlgoType(int type) { algoType_.store(type); }

  // The ids of every file, in unsigned byte order (ordered when asked for).
  std::vector<FileId> fileIds() const;
  // Calls fn for every file, one shard at a time under that shard's mutex, in no particular
  // order; fn must not call back into the map.
  void forEachFile(const std::function<void(const FileId&, PeerMatchAlgo&)>& fn) const;
  // Calls fn with the file's strategy (nullptr when the file has no entry) under its shard's
  // mutex; fn must not call back into the map.
  void withEntry(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn);
  // The same, creating the entry with the current type when there is none (no media check).
  // fn gets nullptr only when no strategy could be allocated.
  void withEntryOrCreate(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn);
  // Every file with a copy of its peers, in id order: a copy of the whole map, for tests and
  // small maps (a monitor's snapshot takes ContentPages).
  std::vector<std::pair<FileId, std::vector<Peer>>> snapshot();
  // The ids of the files of a list that still exist, in id order (for listings and checks).
  std::vector<FileId> fileIdsOf(const PeerFiles& files);

 private:
  // addPeer with the peer's text for the log lines, made on first use and kept by the caller.
  void addPeer(const FileId& fileId, const Peer& peer, PeerFiles& files, std::string& peerText);
  // A file's entry, in its shard's slot table; a free slot has no strategy.
  struct Entry {
    FileId id;
    std::unique_ptr<PeerMatchAlgo> algo;
  };
  // A file's handle: its shard in the top 8 bits, its slot in the shard below. A slot keeps its
  // file until the file is erased and is then reused. A handle left in a list past its file's
  // end (only when two connections share endpoints and one left the file) may so name another
  // file, where the removal then finds nothing of the peer.
  static constexpr int kSlotBits = 24;
  static_assert(kShards == size_t{1} << (32 - kSlotBits), "a handle holds the shard and the slot");
  // A cache line each: handlers taking neighbouring shards do not contend for one line. A file
  // is found by its id through the flat index (one cell read, the entry compared only on a
  // matching tag), and by its handle in the slot table directly.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    FlatIndex<uint32_t, uint32_t> index;  // guarded by mutex; file id -> slot
    std::vector<Entry> slots;             // guarded by mutex
    std::vector<uint32_t> free;           // guarded by mutex
    // Written under mutex, read without it.
    std::atomic<uint64_t> visits{0};
  };
  // How removing a peer from one file went.
  struct Removal {
    bool held = false;    // the file held the peer, and no longer does
    bool erased = false;  // the file was left empty and erased
    // The erased file's strategy, freed once the shard is released: a free may wait for
    // another thread's malloc arena, and nobody should wait for it on the shard.
    std::unique_ptr<PeerMatchAlgo> freed;
  };

  size_t shardIndexOf(const FileId& id) const { return FileIdHash()(id) % kShards; }
  Shard& shardOf(const FileId& id) { return shards_[shardIndexOf(id)]; }
  Shard& shardOf(PeerFiles::Handle h) { return shards_[h >> kSlotBits]; }
  PeerFiles::Handle handleOf(const Shard& shard, const Entry* e) const {
    const auto slot = static_cast<PeerFiles::Handle>(e - shard.slots.data());
    return static_cast<PeerFiles::Handle>(static_cast<size_t>(&shard - shards_.data()) << kSlotBits) | slot;
  }
  // Under the shard's mutex: the file's entry, or nullptr.
  static Entry* findLocked(Shard& shard, const FileId& fileId);
  static const Entry* findLocked(const Shard& shard, const FileId& fileId);
  // Under the shard's mutex: the entry to be changed, counted as a visit. A pointer into the
  // slot table: valid until an entry is created in the shard.
  Entry* visitLocked(Shard& shard, const FileId& fileId);
  Entry* visitLocked(Shard& shard, PeerFiles::Handle h);
  // Under the shard's mutex: the entry, created when missing (nullptr when no strategy could
  // be made). Updates the count.
  Entry* findOrCreateLocked(Shard& shard, const FileId& fileId);
  // Under the shard's mutex: erases an entry left without peers, handing its strategy over to
  // be freed; true when it did.
  bool eraseIfEmptyLocked(Shard& shard, Entry* entry, std::unique_ptr<PeerMatchAlgo>& freed);
  // Under the shard's mutex: takes the peer out of the entry. Judged by the count, since a
  // strategy may report a removal of a peer it never held.
  Removal removeLocked(Shard& shard, Entry* entry, const Peer& peer);
  // The log lines and the notification of a removal, after the shard is released.
  void reportRemoval(const FileId& fileId, const Peer& peer, const std::string& peerText, const Removal& r);

  Logger& log_;
  MediaCatalog& media_;
  MonitorEvents& monitor_;
  std::atomic<int> algoType_;
  std::atomic<int32_t> fileCount_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace tracker
