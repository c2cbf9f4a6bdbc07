/*
 * Keeps, for each file, the peers that hold it, spread over shards that each have their own mutex.
 * A shard stores entries in numbered slots and finds them by a hash index on the file identifier;
 * a handle leads straight to the slot, and each peer's PeerFiles lists such handles so that a
 * leave need not search. Changes are made under one shard's mutex, while log lines and monitor
 * events follow after it is released. A slot whose algo is null is free, and code that walks slots
 * or follows handles relies on that.
 */
#include "content/content_map.h"

#include <algorithm>

#include "base/logger.h"
#include "db/records.h"
#include "monitor/monitor_events.h"

namespace tracker {

namespace {
// The peer's text for a message's log lines, in one buffer per thread: once it has grown to
// a peer's text, a join or a leave builds its lines without allocating. Nothing that fills it
// calls back into the content map, so one buffer a thread is enough.
std::string& emptyTextBuffer() {
  thread_local std::string text;
  text.clear();
  return text;
}
}  // namespace

ContentMap::ContentMap(Logger& log, MediaCatalog& media, MonitorEvents& monitor, int algoType)
    : log_(log), media_(media), monitor_(monitor), algoType_(algoType) {}

ContentMap::Entry* ContentMap::findLocked(Shard& shard, const FileId& fileId) {
  // Different identifiers can share a hash, so the index is given a test on the identifier itself.
  // The returned pointer is good only under the shard's mutex and until a slot is added, which may
  // move the entries.
  uint32_t* slot = shard.index.find(FileIdHash()(fileId), [&](uint32_t s) { return shard.slots[s].id == fileId; });
  return slot ? &shard.slots[*slot] : nullptr;
}

const ContentMap::Entry* ContentMap::findLocked(const Shard& shard, const FileId& fileId) {
  const uint32_t* slot =
      shard.index.find(FileIdHash()(fileId), [&](uint32_t s) { return shard.slots[s].id == fileId; });
  return slot ? &shard.slots[*slot] : nullptr;
}

ContentMap::Entry* ContentMap::visitLocked(Shard& shard, const FileId& fileId) {
  // A plain load and store is enough because callers hold the shard's mutex, so there is one
  // writer at a time. The counter is atomic for entryVisits, which reads it without that mutex.
  shard.visits.store(shard.visits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return findLocked(shard, fileId);
}

ContentMap::Entry* ContentMap::visitLocked(Shard& shard, PeerFiles::Handle h) {
  shard.visits.store(shard.visits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // The low kSlotBits bits of a handle are the slot number; with 4 such bits the mask would be 15
  // and a handle ending in binary 0101 would mean slot 5.
  const uint32_t slot = h & ((uint32_t{1} << kSlotBits) - 1);
  if (slot >= shard.slots.size() || !shard.slots[slot].algo) return nullptr;
  return &shard.slots[slot];
}

ContentMap::Entry* ContentMap::findOrCreateLocked(Shard& shard, const FileId& fileId) {
  if (Entry* found = visitLocked(shard, fileId)) return found;
  // A slot number has to fit in kSlotBits bits of a handle, so a shard with no free slot and
  // 2^kSlotBits entries refuses new files. Callers must expect null.
  if (shard.free.empty() && shard.slots.size() >= (size_t{1} << kSlotBits)) return nullptr;
  // Made before a slot is taken, so an unsupported type leaves the shard unchanged. The type is
  // read at creation: files already present keep the algorithm they have.
  std::unique_ptr<PeerMatchAlgo> algo = createPeerMatchAlgo(algoType_.load());
  if (!algo) return nullptr;
  uint32_t slot;
  if (shard.free.empty()) {
    slot = static_cast<uint32_t>(shard.slots.size());
    shard.slots.emplace_back();
  } else {
    slot = shard.free.back();
    shard.free.pop_back();
  }
  Entry& entry = shard.slots[slot];
  entry.id = fileId;
  entry.algo = std::move(algo);
  shard.index.insert(FileIdHash()(fileId), slot);
  fileCount_.fetch_add(1, std::memory_order_relaxed);
  return &entry;
}

// Frees the entry's slot when its last peer is gone. The algorithm object is handed out through
// freed, so that the caller can destroy it after releasing the shard's mutex. Once this returns
// true, the entry no longer has an identifier or an algorithm.
bool ContentMap::eraseIfEmptyLocked(Shard& shard, Entry* entry, std::unique_ptr<PeerMatchAlgo>& freed) {
  if (entry->algo->getPeerCount() >= 1) return false;
  const auto slot = static_cast<uint32_t>(entry - shard.slots.data());
  // The cell is told by its slot number: no entry is read on the way.
  const size_t cell = shard.index.findIndex(FileIdHash()(entry->id), [slot](uint32_t s) { return s == slot; });
  if (cell != FlatIndex<uint32_t, uint32_t>::npos) shard.index.takeAt(cell);
  freed = std::move(entry->algo);
  entry->id = FileId();
  shard.free.push_back(slot);
  fileCount_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

ContentMap::Removal ContentMap::removeLocked(Shard& shard, Entry* entry, const Peer& peer) {
  Removal r;
  PeerMatchAlgo& algo = *entry->algo;
  const int32_t before = algo.getPeerCount();
  algo.removePeer(peer);
  // A drop in the count, say from 3 to 2, shows that removePeer found the peer. Only when the
  // count stays the same is the wider removeWherever tried.
  r.held = algo.getPeerCount() < before || algo.removeWherever(peer);
  r.erased = eraseIfEmptyLocked(shard, entry, r.freed);
  return r;
}

void ContentMap::reportRemoval(const FileId& fileId, const Peer& peer, const std::string& peerText,
                               const Removal& r) {
  // hex is a view into digits, so digits has to live until the last line is logged.
  const FileId::Hex digits = fileId.hex();
  const std::string_view hex = digits.view();
  if (r.held) {
    log_.info({"Removed a peer ", peerText, " from file...", hex});
    monitor_.fileRemoved(peer, fileId, hex, peerText);
  } else {
    log_.info({"Unable to remove a peer ", peerText, " from file..(non-existing peer?)..", hex});
  }
  if (r.erased) log_.info({"Erase a file as nobody has the it anymore. Fileid: ", hex});
}

void ContentMap::addPeer(const FileId& fileId, const Peer& peer, PeerFiles& files) {
  addPeer(fileId, peer, files, emptyTextBuffer());
}

void ContentMap::addPeer(const FileId& fileId, const Peer& peer, PeerFiles& files, std::string& peerText) {
  // A file unknown to the media catalog is ignored: no entry, no handle and no log line.
  if (!media_.mediaExists(fileId)) return;
  const FileId::Hex digits = fileId.hex();
  const std::string_view hex = digits.view();
  log_.info({"addPeer - FileID found in DB. FileId=", hex});
  bool added;
  {
    Shard& shard = shardOf(fileId);
    std::lock_guard<std::mutex> guard(shard.mutex);
    Entry* entry = findOrCreateLocked(shard, fileId);
    // Also false when no entry could be had, so the "Unable to add" line below covers a full shard
    // as well as a refused peer.
    added = entry && entry->algo->addPeer(peer);
    // A refused duplicate is held all the same (by this peer or one at the same endpoints):
    // listed, so that this peer's leave takes it out as it always did.
    if (entry) files.add(handleOf(shard, entry));
  }
  // Built on first need and reused: for three files of one peer the text is made once, and not at
  // all when the catalog knows none of them.
  if (peerText.empty()) peer.appendText(peerText);
  if (added) {
    log_.info({"Added a new peer ", peerText, " to existing file...", hex});
    monitor_.fileAdded(peer, fileId, hex, peerText);
  } else {
    log_.info({"Unable to add a new peer ", peerText, " to existing file..(duplicate peer?)..", hex});
  }
}

void ContentMap::addPeerToFiles(const Peer& peer, const std::vector<FileId>& fileIds, PeerFiles& files) {
  std::string& peerText = emptyTextBuffer();  // the same for every file's lines
  for (const FileId& id : fileIds) {
    if (!id.isZero()) addPeer(id, peer, files, peerText);
  }
}

// Takes a leaving peer out of each file on its list, locking one shard at a time, and empties the
// list at the end. The handles are not erased one by one, as that would change the list under the
// loop.
void ContentMap::removePeerFromOwnFiles(const Peer& peer, PeerFiles& files) {
  if (files.empty()) return;
  std::string& peerText = emptyTextBuffer();
  peer.appendText(peerText);
  // The list is this peer's own (its hold is taken): nothing else changes it meanwhile.
  for (const PeerFiles::Handle h : files.handles()) {
    // Declared outside the locked block so that an algorithm object freed by the removal is
    // destroyed after the mutex is released.
    Removal r;
    FileId fileId;
    {
      Shard& shard = shardOf(h);
      std::lock_guard<std::mutex> guard(shard.mutex);
      Entry* entry = visitLocked(shard, h);
      if (!entry) continue;  // erased by a removal of the same endpoints under another identifier
      // Copied before the removal, which resets the entry's identifier if this was the last peer.
      fileId = entry->id;
      r = removeLocked(shard, entry, peer);
    }
    reportRemoval(fileId, peer, peerText, r);
  }
  files.clear();
}

void ContentMap::removeUnlisted(const FileId& fileId, const Peer& peer, const std::function<bool()>& stillUnlisted) {
  Removal r;
  {
    Shard& shard = shardOf(fileId);
    std::lock_guard<std::mutex> guard(shard.mutex);
    Entry* entry = visitLocked(shard, fileId);
    // Asked under the shard's mutex because addPeer lists a file under that same mutex: no addPeer
    // for this file can come between the answer and the removal. The callback must not call back
    // into this shard, whose mutex is not recursive.
    if (!entry || !stillUnlisted()) return;
    r = removeLocked(shard, entry, peer);
  }
  std::string& peerText = emptyTextBuffer();
  peer.appendText(peerText);
  reportRemoval(fileId, peer, peerText, r);
}

// Swaps a peer for its new form in each listed file. Both steps happen under one hold of the
// mutex, so no getPeers call sees the file between them. The new peer goes only where the old one
// was found.
void ContentMap::replacePeer(const Peer& oldPeer, const Peer& newPeer, PeerFiles& files) {
  if (files.empty()) return;
  // A copy, because files.erase below changes the list during the loop.
  const std::vector<PeerFiles::Handle> listed(files.handles().begin(), files.handles().end());
  for (const PeerFiles::Handle h : listed) {
    bool found = false, removed = false, added = false;
    FileId fileId;
    {
      Shard& shard = shardOf(h);
      std::lock_guard<std::mutex> guard(shard.mutex);
      if (Entry* entry = visitLocked(shard, h)) {
        found = true;
        fileId = entry->id;
        PeerMatchAlgo& algo = *entry->algo;
        const int32_t before = algo.getPeerCount();
        algo.removePeer(oldPeer);
        removed = algo.getPeerCount() < before || algo.removeWherever(oldPeer);
        added = removed && algo.addPeer(newPeer);
      }
    }
    if (!removed) {
      // The old peer was not in this file, so the handle is dropped and the new peer does not
      // inherit it. When the entry itself is gone there is no identifier to log.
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

// Puts restored peers in place through fn without asking the media catalog and without log lines
// or monitor events. The handle is listed whatever fn does with the entry.
void ContentMap::addRestored(const FileId& fileId, PeerFiles& files, const std::function<void(PeerMatchAlgo&)>& fn) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  Entry* entry = findOrCreateLocked(shard, fileId);
  if (!entry) return;
  fn(*entry->algo);
  files.add(handleOf(shard, entry));
}

std::vector<Peer> ContentMap::getPeers(const Peer& requester, const FileId& fileId) {
  std::vector<Peer> answer;
  getPeers(requester, fileId, answer);
  return answer;
}

void ContentMap::getPeers(const Peer& requester, const FileId& fileId, std::vector<Peer>& answer) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  // Queries use findLocked, so they do not raise the visit count that joins and leaves do.
  Entry* entry = findLocked(shard, fileId);
  if (!entry) {
    // The caller may reuse the vector, so peers from an earlier answer must not remain for an
    // unknown file.
    answer.clear();
    return;
  }
  entry->algo->getPeers(requester, answer);
}

int64_t ContentMap::entryCount() const {
  int64_t total = 0;
  // Counts pairs of file and peer: one peer holding three files counts three times.
  forEachFile([&](const FileId&, PeerMatchAlgo& algo) { total += algo.getPeerCount(); });
  return total;
}

uint64_t ContentMap::entryVisits() const {
  uint64_t total = 0;
  for (const Shard& shard : shards_) total += shard.visits.load(std::memory_order_relaxed);
  return total;
}

// Holds each shard's mutex while fn runs on its files, then moves on. Shards visited earlier may
// change before the walk ends, so the result is not the state of one moment, and fn must not call
// methods that lock the same shard.
void ContentMap::forEachFile(const std::function<void(const FileId&, PeerMatchAlgo&)>& fn) const {
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    for (const Entry& entry : shard.slots) {
      if (entry.algo) fn(entry.id, *entry.algo);
    }
  }
}

std::vector<FileId> ContentMap::fileIds() const {
  std::vector<FileId> out;
  // Only a size hint: files may come or go before the walk, and the signed count is held at zero
  // or above before the cast.
  out.reserve(static_cast<size_t>(std::max<int32_t>(0, fileCount())));
  forEachFile([&](const FileId& id, PeerMatchAlgo&) { out.push_back(id); });
  // The walk follows shards and slots, an order that depends on hashing and slot reuse; sorting
  // makes it repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

void ContentMap::withEntry(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  Entry* entry = findLocked(shard, fileId);
  // fn runs in either case, with null for an unknown file. The pointer is valid only during the
  // call, as another thread may erase the entry once the mutex is released.
  fn(entry ? entry->algo.get() : nullptr);
}

void ContentMap::withEntryOrCreate(const FileId& fileId, const std::function<void(PeerMatchAlgo*)>& fn) {
  Shard& shard = shardOf(fileId);
  std::lock_guard<std::mutex> guard(shard.mutex);
  Entry* entry = findOrCreateLocked(shard, fileId);
  // Null here means that the shard is full or the algorithm type is not supported.
  fn(entry ? entry->algo.get() : nullptr);
}

std::vector<std::pair<FileId, std::vector<Peer>>> ContentMap::snapshot() {
  std::vector<std::pair<FileId, std::vector<Peer>>> out;
  out.reserve(static_cast<size_t>(std::max<int32_t>(0, fileCount())));
  // The peers are copied under the shard's mutex, so each file's list is consistent in itself.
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
    // Handles whose slot has been freed are passed over, so the result can be shorter than the
    // list.
    if (slot < shard.slots.size() && shard.slots[slot].algo) out.push_back(shard.slots[slot].id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tracker
