#include "content/content_map.h"

#include <algorithm>

#include "base/logger.h"
#include "db/records.h"
#include "monitor/monitor_events.h"

namespace tracker {

ContentMap::ContentMap(Logger& log, MediaCatalog& media, MonitorEvents& monitor, int algoType)
    : log_(log), media_(media), monitor_(monitor), algoType_(algoType) {}

PeerMatchAlgo* ContentMap::findOrCreateLocked(Shard& shard, const FileId& fileId) {
  auto it = shard.entries.find(fileId);
  if (it != shard.entries.end()) return it->second.get();
  std::unique_ptr<PeerMatchAlgo> algo = createPeerMatchAlgo(algoType_.load());
  if (!algo) return nullptr;
  PeerMatchAlgo* raw = algo.get();
  shard.entries.emplace(fileId, std::move(algo));
  {
    std::lock_guard<std::mutex> index(indexMutex_);
    index_.insert(fileId);
  }
  fileCount_.fetch_add(1, std::memory_order_relaxed);
  return raw;
}

bool ContentMap::eraseIfEmptyLocked(Shard& shard, Entries::iterator it) {
  if (it->second->getPeerCount() >= 1) return false;
  const FileId id = it->first;
  shard.entries.erase(it);
  {
    std::lock_guard<std::mutex> index(indexMutex_);
    index_.erase(id);
  }
  fileCount_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void ContentMap::addPeer(const FileId& fileId, const Peer& peer) {
  std::string peerText;
  addPeer(fileId, peer, peerText);
}

void ContentMap::addPeer(const FileId& fileId, const Peer& peer, std::string& peerText) {
  if (!media_.mediaExists(fileId)) return;
  const std::string hex = fileId.toString();
  log_.info({"addPeer - FileID found in DB. FileId=", hex});
  bool added;
  {
    Shard& shard = shardOf(fileId);
    std::lock_guard<std::mutex> guard(shard.mutex);
    PeerMatchAlgo* algo = findOrCreateLocked(shard, fileId);
    added = algo && algo->addPeer(peer);
  }
  if (peerText.empty()) peerText = peer.toString();
  if (added) {
    log_.info({"Added a new peer ", peerText, " to existing file...", hex});
    monitor_.fileAdded(peer, fileId, hex, peerText);
  } else {
    log_.info({"Unable to add a new peer ", peerText, " to existing file..(duplicate peer?)..", hex});
  }
}

void ContentMap::addPeerToFiles(const Peer& peer, const std::vector<FileId>& fileIds) {
  std::string peerText;  // the same for every file's lines
  for (const FileId& id : fileIds) {
    if (!id.isZero()) addPeer(id, peer, peerText);
  }
}

void ContentMap::removeFromFile(const FileId& fileId, const Peer& peer) {
  bool found = false, removed = false, erased = false;
  {
    Shard& shard = shardOf(fileId);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto it = shard.entries.find(fileId);
    if (it != shard.entries.end()) {
      found = true;
      removed = it->second->removePeer(peer);
      erased = eraseIfEmptyLocked(shard, it);
    }
  }
  if (!found) return;
  const std::string hex = fileId.toString();
  const std::string peerText = peer.toString();
  if (removed) {
    log_.info({"Removed a peer ", peerText, " from file...", hex});
    monitor_.fileRemoved(peer, fileId, hex, peerText);
  } else {
    log_.info({"Unable to remove a peer ", peerText, " from file..(non-existing peer?)..", hex});
  }
  if (erased) log_.info("Erase a file as nobody has the it anymore. Fileid: " + hex);
}

void ContentMap::removePeer(const FileId& fileId, const Peer& peer) { removeFromFile(fileId, peer); }

void ContentMap::removePeerFromAllFiles(const Peer& peer) {
  for (const FileId& id : fileIds()) removeFromFile(id, peer);
}

void ContentMap::replacePeer(const Peer& oldPeer, const Peer& newPeer) {
  for (const FileId& fileId : fileIds()) {
    bool found = false, removed = false, added = false;
    {
      Shard& shard = shardOf(fileId);
      std::lock_guard<std::mutex> guard(shard.mutex);
      auto it = shard.entries.find(fileId);
      if (it != shard.entries.end()) {
        found = true;
        removed = it->second->removePeer(oldPeer);
        added = removed && it->second->addPeer(newPeer);
      }
    }
    if (!found) continue;
    const std::string hex = fileId.toString();
    if (!removed) {
      log_.info("Unable to remove a peer " + oldPeer.toString() + " from file..(non-existing peer?).." + hex);
      continue;
    }
    log_.info("Removed a peer " + oldPeer.toString() + " from file..." + hex);
    monitor_.fileRemoved(oldPeer, fileId);
    if (added) {
      log_.info("Added a peer " + newPeer.toString() + " from file..." + hex);
      monitor_.fileAdded(newPeer, fileId);
    } else {
      log_.info("Unable to add a peer " + newPeer.toString() + " to file...." + hex);
    }
  }
}

std::vector<Peer> ContentMap::getPeers(const Peer& requester, const FileId& fileId) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.entries.find(fileId);
  if (it == shard.entries.end()) return {};
  return it->second->getPeers(requester);
}

int64_t ContentMap::entryCount() const {
  int64_t total = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    for (const auto& [id, algo] : shard.entries) total += algo->getPeerCount();
  }
  return total;
}

std::vector<std::pair<FileId, int32_t>> ContentMap::peerCounts() const {
  std::vector<std::pair<FileId, int32_t>> out;
  out.reserve(static_cast<size_t>(std::max<int32_t>(0, fileCount())));
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    for (const auto& [id, algo] : shard.entries) out.emplace_back(id, algo->getPeerCount());
  }
  return out;
}

std::vector<FileId> ContentMap::fileIds() const {
  std::lock_guard<std::mutex> index(indexMutex_);
  return std::vector<FileId>(index_.begin(), index_.end());
}

void ContentMap::withEntry(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.entries.find(fileId);
  fn(it == shard.entries.end() ? nullptr : it->second.get());
}

void ContentMap::withEntryOrCreate(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  fn(findOrCreateLocked(shard, fileId));
}

std::vector<std::pair<FileId, std::vector<Peer>>> ContentMap::snapshot() {
  std::vector<std::pair<FileId, std::vector<Peer>>> out;
  for (const FileId& id : fileIds()) {
    withEntry(id, [&](PeerMatchAlgo* algo) {
      if (algo) out.emplace_back(id, algo->getAllPeers());
    });
  }
  return out;
}

}  // namespace tracker
