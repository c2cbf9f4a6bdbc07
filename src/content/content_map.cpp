#include "content/content_map.h"

#include "db/records.h"
#include "monitor/monitor_events.h"
#include "base/logger.h"
#include "base/thread.h"

namespace tracker {

namespace {
using openutils::ScopedLock;
using openutils::locks::kContentMap;
}  // namespace

ContentMap::ContentMap(Logger& log, MediaCatalog& media, MonitorEvents& monitor, int algoType)
    : log_(log), media_(media), monitor_(monitor), algoType_(algoType) {}

PeerMatchAlgo* ContentMap::findOrCreate(const FileId& fileId) {
  ScopedLock guard(kContentMap);
  auto it = entries_.find(fileId);
  if (it != entries_.end()) return it->second.get();
  std::unique_ptr<PeerMatchAlgo> algo = createPeerMatchAlgo(algoType_.load());
  if (!algo) return nullptr;
  PeerMatchAlgo* raw = algo.get();
  entries_.emplace(fileId, std::move(algo));
  fileCount_.store(static_cast<int32_t>(entries_.size()));
  return raw;
}

void ContentMap::addPeer(const FileId& fileId, const Peer& peer) {
  // The database is asked before the lock so a slow catalogue never stalls the map.
  if (!media_.mediaExists(fileId)) return;
  const std::string hex = fileId.toString();
  log_.info("addPeer - FileID found in DB. FileId=" + hex);

  ScopedLock guard(kContentMap);
  PeerMatchAlgo* algo = findOrCreate(fileId);
  if (algo && algo->addPeer(peer)) {
    log_.info("Added a new peer " + peer.toString() + " to existing file..." + hex);
    monitor_.fileAdded(peer, fileId);
  } else {
    log_.info("Unable to add a new peer " + peer.toString() + " to existing file..(duplicate peer?).." + hex);
  }
}

void ContentMap::addPeerToFiles(const Peer& peer, const std::vector<FileId>& fileIds) {
  for (const FileId& id : fileIds) {
    if (!id.isZero()) addPeer(id, peer);
  }
}

ContentMap::Entries::iterator ContentMap::removeFromEntry(Entries::iterator it, const Peer& peer) {
  const FileId& fileId = it->first;
  PeerMatchAlgo& algo = *it->second;
  if (algo.removePeer(peer)) {
    log_.info("Removed a peer " + peer.toString() + " from file..." + fileId.toString());
    monitor_.fileRemoved(peer, fileId);
  } else {
    log_.info("Unable to remove a peer " + peer.toString() + " from file..(non-existing peer?).." +
              fileId.toString());
  }
  if (algo.getPeerCount() >= 1) return std::next(it);
  const std::string hex = fileId.toString();
  it = entries_.erase(it);
  fileCount_.store(static_cast<int32_t>(entries_.size()));
  log_.info("Erase a file as nobody has the it anymore. Fileid: " + hex);
  return it;
}

void ContentMap::removePeer(const FileId& fileId, const Peer& peer) {
  ScopedLock guard(kContentMap);
  auto it = entries_.find(fileId);
  if (it == entries_.end()) return;
  removeFromEntry(it, peer);
}

void ContentMap::removePeerFromAllFiles(const Peer& peer) {
  ScopedLock guard(kContentMap);
  for (auto it = entries_.begin(); it != entries_.end();) it = removeFromEntry(it, peer);
}

void ContentMap::replacePeer(const Peer& oldPeer, const Peer& newPeer) {
  ScopedLock guard(kContentMap);
  for (auto& [fileId, algo] : entries_) {
    const std::string hex = fileId.toString();
    if (!algo->removePeer(oldPeer)) {
      log_.info("Unable to remove a peer " + oldPeer.toString() + " from file..(non-existing peer?).." + hex);
      continue;
    }
    log_.info("Removed a peer " + oldPeer.toString() + " from file..." + hex);
    monitor_.fileRemoved(oldPeer, fileId);
    if (algo->addPeer(newPeer)) {
      log_.info("Added a peer " + newPeer.toString() + " from file..." + hex);
      monitor_.fileAdded(newPeer, fileId);
    } else {
      log_.info("Unable to add a peer " + newPeer.toString() + " to file...." + hex);
    }
  }
}

std::vector<Peer> ContentMap::getPeers(const Peer& requester, const FileId& fileId) {
  ScopedLock guard(kContentMap);
  auto it = entries_.find(fileId);
  if (it == entries_.end()) return {};
  return it->second->getPeers(requester);
}

std::vector<std::pair<FileId, std::vector<Peer>>> ContentMap::snapshot() {
  ScopedLock guard(kContentMap);
  std::vector<std::pair<FileId, std::vector<Peer>>> out;
  out.reserve(entries_.size());
  for (const auto& [fileId, algo] : entries_) out.emplace_back(fileId, algo->getAllPeers());
  return out;
}

}  // namespace tracker
