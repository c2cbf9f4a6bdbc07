#include "content/state_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "content/content_map.h"
#include "content/md5_digest.h"
#include "content/peer_directory.h"
#include "matching/geolocation_order_peer_match.h"
#include "monitor/monitor_events.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/log_text.h"

namespace tracker {

namespace {

constexpr size_t kChunk = 4096;

// A file exists here when it can be opened for reading.
bool readable(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// Closes a C stream when it goes out of scope.
class FileCloser {
 public:
  explicit FileCloser(std::FILE* f) : f_(f) {}
  ~FileCloser() {
    if (f_) std::fclose(f_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  std::FILE* get() const { return f_; }
  // Closes now; false when the close reported an error.
  bool close() {
    std::FILE* f = f_;
    f_ = nullptr;
    return f && std::fclose(f) == 0;
  }

 private:
  std::FILE* f_;
};

// Writes body and digest and forces them to disk, so that the rename that follows can
// never put a file with unwritten blocks in place of a good one.
bool writeDurably(const std::string& name, const std::string& body, const Md5Digest::Value& digest) {
  FileCloser file(std::fopen(name.c_str(), "wb"));
  if (!file.get()) return false;
  bool ok = std::fwrite(body.data(), 1, body.size(), file.get()) == body.size();
  ok = ok && std::fwrite(digest.data(), 1, digest.size(), file.get()) == digest.size();
  ok = ok && std::fflush(file.get()) == 0;
  ok = ok && ::fsync(::fileno(file.get())) == 0;
  return file.close() && ok;
}

// The whole file, or false when it cannot be read.
bool readWhole(const std::string& name, std::string& out, bool& opened) {
  FileCloser file(std::fopen(name.c_str(), "rb"));
  opened = file.get() != nullptr;
  if (!opened) return false;
  out.clear();
  char buf[kChunk];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) out.append(buf, n);
  return !std::ferror(file.get());
}

bool digestMatches(const std::string& content) {
  if (content.size() < static_cast<size_t>(Md5Digest::kSize)) return false;
  const size_t bodySize = content.size() - Md5Digest::kSize;
  Md5Digest md5;
  for (size_t pos = 0; pos < bodySize; pos += kChunk) md5.update(content.data() + pos, std::min(kChunk, bodySize - pos));
  const Md5Digest::Value computed = md5.finish();
  return std::equal(computed.begin(), computed.end(),
                    reinterpret_cast<const uint8_t*>(content.data() + bodySize));
}

std::string floatText(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
  return buf;
}

Peer endpointsOnly(const Peer& p) { return Peer(p.publicEndpoint, p.privateEndpoint, p.tcpEndpoint); }

}  // namespace

StateBackup::StateBackup(Logger& log, ContentMap& contentMap, PeerDirectory& peers, MonitorEvents& monitor,
                         std::string backupBaseName)
    : log_(log), contentMap_(contentMap), peers_(peers), monitor_(monitor),
      backupBaseName_(std::move(backupBaseName)) {}

bool StateBackup::tracing() const { return log_.wants(kMessage); }

Status StateBackup::save(const std::string& name) {
  log_.info("Saving the file..");
  const auto began = std::chrono::steady_clock::now();
  Status saved = fail("cannot write " + name + ".tmp");
  uint64_t written = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);

    const std::string tmp = name + ".tmp";
    std::vector<std::pair<FileId, Peer>> stale;
    const StateImage image = collect(stale);
    const std::string body = encodeStateBody(image);
    if (writeDurably(tmp, body, Md5Digest::of(body.data(), body.size()))) {
      written = body.size() + Md5Digest::kSize;
    } else {
      // A half-written file must not look like a finished one.
      std::remove(tmp.c_str());
    }

    // Only now, with the whole map written, may entries disappear. A peer judged gone while
    // the image was taken may have come back since (left and joined again, moved away and
    // back): each entry is checked again under its file's shard, where nobody can add it.
    if (staleRemovalHook_) staleRemovalHook_();
    for (const auto& [fileId, peer] : stale) {
      contentMap_.removeUnlisted(fileId, peer, [&, &p = peer] { return !peers_.isConnected(p); });
    }

    if (readable(tmp)) {
      if (readable(name)) {
        const std::string previous = name + ".1";
        if (readable(previous)) std::remove(previous.c_str());
        std::rename(name.c_str(), previous.c_str());
      }
      if (std::rename(tmp.c_str(), name.c_str()) != 0) {
        saved = fail("cannot rename " + tmp + " to " + name + ": " + std::strerror(errno), errno);
      } else {
        saved = okStatus();
      }
    } else {
      log_.info("Failed to save the file..");
    }
  }
  if (saved) {
    lastSaveMicros_.store(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began)
                              .count(),
                          std::memory_order_relaxed);
    lastSaveBytes_.store(written, std::memory_order_relaxed);
    savesDone_.fetch_add(1, std::memory_order_relaxed);
    log_.info("Successfully saved the file..");
  } else {
    savesFailed_.fetch_add(1, std::memory_order_relaxed);
  }
  return saved;
}

StateImage StateBackup::collect(std::vector<std::pair<FileId, Peer>>& stale) {
  StateImage image;
  image.algoType = contentMap_.getAlgoType();
  image.timestamp = static_cast<int32_t>(nowSeconds());
  if (tracing()) {
    log_.message("Save(): Type of Algo: " + std::to_string(image.algoType));
    log_.message("Save(): Timestamp: " + std::to_string(image.timestamp));
  }

  for (auto& [id, peer] : peers_.listConnections()) image.connections.push_back({std::move(id), std::move(peer)});
  if (tracing()) {
    log_.message("Save(): # Peers: " + std::to_string(image.connections.size()));
    for (size_t i = 0; i < image.connections.size(); ++i) {
      const auto& c = image.connections[i];
      log_.message("Save(): Peer[" + std::to_string(i) + "]: peerid=" + escapeForLog(c.id) + "; Peer= " + c.peer.toString());
    }
  }

  // The files are copied shard by shard, each shard held only while its own files are copied,
  // so peers keep being served during a save; the order of the file is made afterwards.
  const bool ranged = image.algoType == kRangeLayoutAlgoType;
  contentMap_.forEachFile([&](const FileId& fileId, PeerMatchAlgo& algo) {
    StoredFile file;
    file.id = fileId;
    if (!ranged) {
      file.peers = algo.getAllPeers();
      image.files.push_back(std::move(file));
      return;
    }
    // An entry created before the type changed has no ranges of its own: group its peers
    // by location the way a geolocation strategy would.
    GeoLocationOrder_PeerMatch regrouped(PeerMatchAlgo::kDefaultMaxPeers);
    auto* geo = dynamic_cast<GeoLocationOrder_PeerMatch*>(&algo);
    if (!geo) {
      for (const Peer& p : algo.getAllPeers()) regrouped.addPeer(p);
      geo = &regrouped;
    }
    for (const auto& stored : geo->getRanges()) {
      StoredRange range{stored.latitude, stored.longitude, {}};
      range.peers.reserve(stored.peers.size());
      for (const MatchEntry& e : stored.peers) range.peers.push_back(e.toPeer());
      file.ranges.push_back(std::move(range));
    }
    image.files.push_back(std::move(file));
  });
  std::sort(image.files.begin(), image.files.end(),
            [](const StoredFile& a, const StoredFile& b) { return a.id < b.id; });

  if (tracing()) log_.message("Save(): #Files: " + std::to_string(image.files.size()));
  for (size_t i = 0; i < image.files.size(); ++i) {
    const StoredFile& file = image.files[i];
    const std::string prefix = "Save(): Fileid[" + std::to_string(i) + "]: " + file.id.toString() + "; ";
    if (ranged) {
      if (tracing()) log_.message(prefix + "# Ranges: " + std::to_string(file.ranges.size()));
      for (size_t j = 0; j < file.ranges.size(); ++j) {
        if (tracing()) {
          log_.message("Save(): Range[" + std::to_string(j) + "]: Latitude= " + floatText(file.ranges[j].latitude) +
                       " , Longitude= " + floatText(file.ranges[j].longitude));
        }
        collectPeerList(file.id, file.ranges[j].peers, stale);
      }
    } else {
      if (tracing()) log_.message(prefix);
      collectPeerList(file.id, file.peers, stale);
    }
  }
  return image;
}

void StateBackup::collectPeerList(const FileId& id, const std::vector<Peer>& peers,
                                  std::vector<std::pair<FileId, Peer>>& stale) {
  if (tracing()) log_.message("Save(): #Peers=" + std::to_string(peers.size()));
  for (size_t k = 0; k < peers.size(); ++k) {
    if (tracing()) log_.message("Save(): Peer[" + std::to_string(k) + "]: Peer= " + peers[k].toString());
    // Written all the same: the count is part of what the reader expects.
    if (!peers_.isConnected(peers[k])) stale.emplace_back(id, peers[k]);
  }
}

Status StateBackup::restore(const std::string& name) { return restore(name, false); }

Status StateBackup::restore(const std::string& name, bool replace) {
  log_.info("Restoring File: " + name);
  std::lock_guard<std::recursive_mutex> guard(mutex_);

  std::string content;
  bool opened = false;
  if (!readWhole(name, content, opened)) {
    if (!opened) log_.info("Could not find file: " + name);
    return fail(opened ? "cannot read " + name : "no file " + name);
  }
  // The whole file is checked and parsed before anything is applied, so a damaged file
  // never leaves half of itself behind.
  StateImage image;
  if (!digestMatches(content) ||
      !decodeStateBody(reinterpret_cast<const uint8_t*>(content.data()), content.size() - Md5Digest::kSize,
                       image)) {
    discardCorrupt(name);
    return fail("corrupt file " + name);
  }
  if (replace) removeAbsentConnections(image);
  apply(image);
  if (replace) removeAbsentEntries(image);
  log_.info("Restored the file successfully.");
  return okStatus();
}

void StateBackup::discardCorrupt(const std::string& name) {
  log_.info("Found corrupt file: " + name);
  std::remove(name.c_str());
  log_.info("Deleted corrupt file: " + name);
}

void StateBackup::apply(const StateImage& image) {
  contentMap_.setAlgoType(image.algoType);
  if (tracing()) {
    log_.message("Restore(): Type of Algo: " + std::to_string(image.algoType));
    log_.message("Restore(): Timestamp: " + std::to_string(image.timestamp));
    log_.message("Restore(): #Peers: " + std::to_string(image.connections.size()));
  }
  for (size_t i = 0; i < image.connections.size(); ++i) {
    const StoredConnection& c = image.connections[i];
    const Peer current = peers_.registerPeer(endpointsOnly(c.peer), c.id);
    if (tracing()) {
      log_.message("Restore(): Peer[" + std::to_string(i) + "]: peerid=" + escapeForLog(c.id) + "; Peer= " + current.toString());
    }
  }
  if (tracing()) log_.message("Restore(): # Files: " + std::to_string(image.files.size()));
  const bool ranged = image.algoType == kRangeLayoutAlgoType;
  for (size_t i = 0; i < image.files.size(); ++i) {
    const StoredFile& file = image.files[i];
    if (tracing()) {
      const std::string prefix = "Restore(): Fileid[" + std::to_string(i) + "]: " + file.id.toString() + "; ";
      log_.message(prefix + (ranged ? "# Ranges: " + std::to_string(file.ranges.size())
                                    : "#Peers=" + std::to_string(file.peers.size())));
    }
    if (ranged) {
      applyRanges(file);
    } else {
      applyPeers(file);
    }
  }
}

void StateBackup::applyRanges(const StoredFile& file) {
  // The entry stays even when none of its peers is connected here.
  contentMap_.withEntryOrCreate(file.id, [](PeerMatchAlgo*) {});
  for (size_t j = 0; j < file.ranges.size(); ++j) {
    const StoredRange& range = file.ranges[j];
    if (tracing()) {
      log_.message("Restore(): Range[" + std::to_string(j) + "]: Latitude= " + floatText(range.latitude) +
                   " , Longitude= " + floatText(range.longitude));
      log_.message("Restore(): #Peers=" + std::to_string(range.peers.size()));
    }
    std::set<Peer> found;
    for (size_t k = 0; k < range.peers.size(); ++k) {
      const Peer stored = endpointsOnly(range.peers[k]);  // the stored location is not used
      // Each peer goes into the range under its own hold, listed with its connection, so
      // that its leave finds the file.
      const bool live = peers_.withConnected(stored, [&](const Peer& p, PeerFiles& files) {
        if (tracing()) log_.message("Restore(): Peer[" + std::to_string(k) + "]: Peer= " + p.toString());
        if (!found.insert(p).second) return;
        contentMap_.addRestored(file.id, files, [&](PeerMatchAlgo& algo) {
          if (auto* geo = dynamic_cast<GeoLocationOrder_PeerMatch*>(&algo)) {
            geo->addToRange(range.latitude, range.longitude, p);
          } else {
            // The entry existed before with another strategy, which has no ranges.
            algo.addPeer(p);
          }
        });
        monitor_.fileAdded(p, file.id);
      });
      if (!live) log_.info("Peer: " + stored.toString() + " could not be found in Connections table.");
    }
  }
}

void StateBackup::applyPeers(const StoredFile& file) {
  for (size_t k = 0; k < file.peers.size(); ++k) {
    const Peer stored = endpointsOnly(file.peers[k]);
    const bool live = peers_.withConnected(stored, [&](const Peer& p, PeerFiles& files) {
      if (tracing()) log_.message("Restore(): Peer[" + std::to_string(k) + "]: Peer= " + p.toString());
      contentMap_.addPeer(file.id, p, files);
    });
    if (!live) log_.info("Peer: " + stored.toString() + " could not be found in Connections table.");
  }
}

Status StateBackup::loadState(const std::string& name) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  Status loaded = restore(name);
  if (!loaded) loaded = restore(name + ".1");
  if (!loaded) loaded = restore(name + ".tmp");
  return loaded;
}

bool StateBackup::takeOverReceived() {
  const std::string received = backupBaseName_ + ".rcv";
  if (!readable(received)) {
    log_.info("Failed to load the file..");
    return false;
  }
  if (readable(backupBaseName_)) std::remove(backupBaseName_.c_str());
  std::rename(received.c_str(), backupBaseName_.c_str());
  return true;
}

void StateBackup::loadReceived() {
  Status loaded = fail("nothing loaded");
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    takeOverReceived();
    loaded = loadState(backupBaseName_);
  }
  if (loaded) log_.info("Successfully loaded the file..");
}

void StateBackup::replaceReceived() {
  Status loaded = fail("nothing loaded");
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Only the received file itself may replace the state; an older generation is merged.
    if (takeOverReceived()) loaded = restore(backupBaseName_, true);
    if (!loaded) loaded = loadState(backupBaseName_);
  }
  if (loaded) log_.info("Successfully loaded the file..");
}

void StateBackup::removeAbsentConnections(const StateImage& image) {
  std::set<std::string> kept;
  for (const StoredConnection& c : image.connections) kept.insert(c.id);
  for (const auto& [id, peer] : peers_.listConnections()) {
    if (!kept.count(id)) peers_.removeConnection(id);
  }
}

void StateBackup::removeAbsentEntries(const StateImage& image) {
  std::map<FileId, std::set<Peer>> held;
  for (const StoredFile& file : image.files) {
    std::set<Peer>& peers = held[file.id];
    for (const Peer& p : file.peers) peers.insert(endpointsOnly(p));
    for (const StoredRange& range : file.ranges) {
      for (const Peer& p : range.peers) peers.insert(endpointsOnly(p));
    }
  }
  static const std::set<Peer> kNone;
  for (const FileId& fileId : contentMap_.fileIds()) {
    const auto found = held.find(fileId);
    const std::set<Peer>& keep = found == held.end() ? kNone : found->second;
    std::vector<Peer> gone;
    contentMap_.withEntry(fileId, [&](PeerMatchAlgo* algo) {
      if (!algo) return;
      for (const Peer& p : algo->getAllPeers()) {
        if (!keep.count(endpointsOnly(p))) gone.push_back(p);
      }
    });
    // Entries of connected peers are the peers' own to change (under their hold); what is
    // left here is entries that no connection lists any more.
    for (const Peer& p : gone) {
      contentMap_.removeUnlisted(fileId, p, [&, &peer = p] { return !peers_.isConnected(peer); });
    }
  }
}

}  // namespace tracker
