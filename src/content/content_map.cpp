#include "content/content_map.h"

#include <algorithm>

#include "base/logger.h"
#include "db/records.h"
#include "monitor/monitor_events.h"

namespace tracker {

ContentMap::ContentMap(Logger& log, MediaCatalog& media, MonitorEvents& monitor, int algoType)
    : log_(log), media_(media), monitor_(monitor), algoType_(algoType) {}

ContentMap::Node* ContentMap::visitLocked(Shard& shard, const FileId& fileId) {
  shard.visits.store(shard.visits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  auto it = shard.entries.find(fileId);
  return it == shard.entries.end() ? nullptr : &*it;
}

ContentMap::Node* ContentMap::visitLocked(Shard& shard, PeerFiles::Handle h) {
  shard.visits.store(shard.visits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  const uint32_t slot = h & ((uint32_t{1} << kSlotBits) - 1);
  return slot < shard.slots.size() ? shard.slots[slot] : nullptr;
}

ContentMap::Node* ContentMap::findOrCreateLocked(Shard& shard, const FileId& fileId) {
  if (Node* found = visitLocked(shard, fileId)) return found;
  if (shard.free.empty() && shard.slots.size() >= (size_t{1} << kSlotBits)) return nullptr;
  std::unique_ptr<PeerMatchAlgo> algo = createPeerMatchAlgo(algoType_.load());
  if (!algo) return nullptr;
  uint32_t slot;
  if (shard.free.empty()) {
    slot = static_cast<uint32_t>(shard.slots.size());
    shard.slots.push_back(nullptr);
  } else {
    slot = shard.free.back();
    shard.free.pop_back();
  }
  Node* node = &*shard.entries.emplace(fileId, Entry{std::move(algo), slot}).first;
  shard.slots[slot] = node;
  fileCount_.fetch_add(1, std::memory_order_relaxed);
  return node;
}

bool ContentMap::eraseIfEmptyLocked(Shard& shard, Node* node) {
  if (node->second.algo->getPeerCount() >= 1) return false;
  const uint32_t slot = node->second.slot;
  shard.slots[slot] = nullptr;
  shard.free.push_back(slot);
  const FileId id = node->first;  // not a reference into the node that goes
  shard.entries.erase(id);
  fileCount_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

ContentMap::Removal ContentMap::removeLocked(Shard& shard, Node* node, const Peer& peer) {
  Removal r;
  PeerMatchAlgo& algo = *node->second.algo;
  const int32_t before = algo.getPeerCount();
  algo.removePeer(peer);
  r.held = algo.getPeerCount() < before || algo.removeWherever(peer);
  r.erased = eraseIfEmptyLocked(shard, node);
  return r;
}

void ContentMap::reportRemoval(const FileId& fileId, const Peer& peer, const std::string& peerText,
                               const Removal& r) {
  const std::string hex = fileId.toString();
  if (r.held) {
    log_.info({"Removed a peer ", peerText, " from file...", hex});
    monitor_.fileRemoved(peer, fileId, hex, peerText);
  } else {
    log_.info({"Unable to remove a peer ", peerText, " from file..(non-existing peer?)..", hex});
  }
  if (r.erased) log_.info("Erase a file as nobody has the it anymore. Fileid: " + hex);
}

void ContentMap::addPeer(const FileId& fileId, const Peer& peer, PeerFiles& files) {
  std::string peerText;
  addPeer(fileId, peer, files, peerText);
}

void ContentMap::addPeer(const FileId& fileId, const Peer& peer, PeerFiles& files, std::string& peerText) {
  if (!media_.mediaExists(fileId)) return;
  const std::string hex = fileId.toString();
  log_.info({"addPeer - FileID found in DB. FileId=", hex});
  bool added;
  {
    Shard& shard = shardOf(fileId);
    std::lock_guard<std::mutex> guard(shard.mutex);
    Node* node = findOrCreateLocked(shard, fileId);
    added = node && node->second.algo->addPeer(peer);
    // A refused duplicate is held all the same (by this peer or one at the same endpoints):
    // listed, so that this peer's leave takes it out as it always did.
    if (node) files.add(handleOf(fileId, node->second));
  }
  if (peerText.empty()) peerText = peer.toString();
  if (added) {
    log_.info({"Added a new peer ", peerText, " to existing file...", hex});
    monitor_.fileAdded(peer, fileId, hex, peerText);
  } else {
    log_.info({"Unable to add a new peer ", peerText, " to existing file..(duplicate peer?)..", hex});
  }
}

void ContentMap::addPeerToFiles(const Peer& peer, const std::vector<FileId>& fileIds, PeerFiles& files) {
  std::string peerText;  // the same for every file's lines
  for (const FileId& id : fileIds) {
    if (!id.isZero()) addPeer(id, peer, files, peerText);
  }
}

void ContentMap::removePeerFromOwnFiles(const Peer& peer, PeerFiles& files) {
  if (files.empty()) return;
  const std::string peerText = peer.toString();
  for (const PeerFiles::Handle h : files.take()) {
    Removal r;
    FileId fileId;
    {
      Shard& shard = shardOf(h);
      std::lock_guard<std::mutex> guard(shard.mutex);
      Node* node = visitLocked(shard, h);
      if (!node) continue;  // erased by a removal of the same endpoints under another identifier
      fileId = node->first;
      r = removeLocked(shard, node, peer);
    }
    reportRemoval(fileId, peer, peerText, r);
  }
}

void ContentMap::removeUnlisted(const FileId& fileId, const Peer& peer, const std::function<bool()>& stillUnlisted) {
  Removal r;
  {
    Shard& shard = shardOf(fileId);
    std::lock_guard<std::mutex> guard(shard.mutex);
    Node* node = visitLocked(shard, fileId);
    if (!node || !stillUnlisted()) return;
    r = removeLocked(shard, node, peer);
  }
  reportRemoval(fileId, peer, peer.toString(), r);
}

void ContentMap::replacePeer(const Peer& oldPeer, const Peer& newPeer, PeerFiles& files) {
  if (files.empty()) return;
  const std::vector<PeerFiles::Handle> listed(files.handles().begin(), files.handles().end());
  for (const PeerFiles::Handle h : listed) {
    bool found = false, removed = false, added = false;
    FileId fileId;
    {
      Shard& shard = shardOf(h);
      std::lock_guard<std::mutex> guard(shard.mutex);
      if (Node* node = visitLocked(shard, h)) {
        found = true;
        fileId = node->first;
        PeerMatchAlgo& algo = *node->second.algo;
        const int32_t before = algo.getPeerCount();
        algo.removePeer(oldPeer);
        removed = algo.getPeerCount() < before || algo.removeWherever(oldPeer);
        added = removed && algo.addPeer(newPeer);
      }
    }
    if (!removed) {
      files.erase(h);
      if (found) {
        log_.info("Unable to remove a peer " + oldPeer.toString() + " from file..(non-existing peer?).." +
                  fileId.toString());
      }
      continue;
    }
    const std::string hex = fileId.toString();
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

void ContentMap::addRestored(const FileId& fileId, PeerFiles& files, const std::function<void(PeerMatchAlgo&)>& fn) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  Node* node = findOrCreateLocked(shard, fileId);
  if (!node) return;
  fn(*node->second.algo);
  files.add(handleOf(fileId, node->second));
}

std::vector<Peer> ContentMap::getPeers(const Peer& requester, const FileId& fileId) {
  std::vector<Peer> answer;
  getPeers(requester, fileId, answer);
  return answer;
}

void ContentMap::getPeers(const Peer& requester, const FileId& fileId, std::vector<Peer>& answer) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.entries.find(fileId);
  if (it == shard.entries.end()) {
    answer.clear();
    return;
  }
  it->second.algo->getPeers(requester, answer);
}

int64_t ContentMap::entryCount() const {
  int64_t total = 0;
  forEachFile([&](const FileId&, PeerMatchAlgo& algo) { total += algo.getPeerCount(); });
  return total;
}

uint64_t ContentMap::entryVisits() const {
  uint64_t total = 0;
  for (const Shard& shard : shards_) total += shard.visits.load(std::memory_order_relaxed);
  return total;
}

void ContentMap::forEachFile(const std::function<void(const FileId&, PeerMatchAlgo&)>& fn) const {
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    for (const auto& [id, entry] : shard.entries) fn(id, *entry.algo);
  }
}

std::vector<FileId> ContentMap::fileIds() const {
  std::vector<FileId> out;
  out.reserve(static_cast<size_t>(std::max<int32_t>(0, fileCount())));
  forEachFile([&](const FileId& id, PeerMatchAlgo&) { out.push_back(id); });
  std::sort(out.begin(), out.end());
  return out;
}

void ContentMap::withEntry(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  auto it = shard.entries.find(fileId);
  fn(it == shard.entries.end() ? nullptr : it->second.algo.get());
}

void ContentMap::withEntryOrCreate(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  Node* node = findOrCreateLocked(shard, fileId);
  fn(node ? node->second.algo.get() : nullptr);
}

std::vector<std::pair<FileId, std::vector<Peer>>> ContentMap::snapshot() {
  std::vector<std::pair<FileId, std::vector<Peer>>> out;
  out.reserve(static_cast<size_t>(std::max<int32_t>(0, fileCount())));
  forEachFile([&](const FileId& id, PeerMatchAlgo& algo) { out.emplace_back(id, algo.getAllPeers()); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<FileId> ContentMap::fileIdsOf(const PeerFiles& files) {
  std::vector<FileId> out;
  for (const PeerFiles::Handle h : files.handles()) {
    Shard& shard = shardOf(h);
    std::lock_guard<std::mutex> guard(shard.mutex);
    const uint32_t slot = h & ((uint32_t{1} << kSlotBits) - 1);
    if (slot < shard.slots.size() && shard.slots[slot]) out.push_back(shard.slots[slot]->first);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tracker
