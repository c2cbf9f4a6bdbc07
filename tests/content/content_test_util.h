// In-test stand-ins for the parts the content map and the state backup talk to: a small
// media table, a monitor that records what it is told, a peer table kept in a map, and a
// reader for the lines of a log file.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "content/content_map.h"
#include "content/peer_directory.h"
#include "db/records.h"
#include "monitor/monitor_events.h"
#include "protocol/peer.h"
#include "support/test_util.h"

namespace contenttest {

using tracker::FileId;
using tracker::Peer;

inline FileId fileIdOf(uint8_t first, uint8_t last = 0) {
  uint8_t b[FileId::kSize] = {};
  b[0] = first;
  b[FileId::kSize - 1] = last;
  return FileId(b);
}

inline Peer peerAt(const std::string& ip, uint16_t port = 4000, float lat = 0, float lon = 0) {
  const tracker::Endpoint e = tracker::Endpoint::fromDotted(ip, port);
  Peer p(e, e, e);
  p.location.latitude = lat;
  p.location.longitude = lon;
  return p;
}

class KnownMedia : public tracker::MediaCatalog {
 public:
  explicit KnownMedia(std::vector<FileId> ids = {}) : ids_(std::move(ids)) {}
  void add(const FileId& id) { ids_.push_back(id); }
  std::vector<tracker::MediaData> getMedia(const FileId& id) override {
    std::vector<tracker::MediaData> rows;
    for (const auto& known : ids_) {
      if (known == id) rows.push_back({"http://media.test/" + id.toString(), 1000, "mp4", id.toString()});
    }
    return rows;
  }
  bool mediaExists(const FileId& id) override { return std::count(ids_.begin(), ids_.end(), id) == 1; }

 private:
  std::vector<FileId> ids_;
};

struct MonitorEvent {
  std::string kind;  // "fileAdded", "fileRemoved", "peerAdded", "peerRemoved"
  Peer peer;
  FileId fileId;
  bool operator==(const MonitorEvent& o) const {
    return kind == o.kind && peer == o.peer && fileId == o.fileId;
  }
};

// Records every notification; the peer service calls it from many threads at once.
class RecordingMonitor : public tracker::MonitorEvents {
 public:
  std::vector<MonitorEvent> events;  // read it once the threads are done

 private:
  void onPeerAdded(const Peer& p, std::string_view text) override { record({"peerAdded", p, FileId()}, text, p); }
  void onPeerRemoved(const Peer& p, std::string_view text) override { record({"peerRemoved", p, FileId()}, text, p); }
  void onFileAdded(const Peer& p, const FileId& f, std::string_view fileText, std::string_view text) override {
    record({"fileAdded", p, f}, text, p, fileText, f);
  }
  void onFileRemoved(const Peer& p, const FileId& f, std::string_view fileText, std::string_view text) override {
    record({"fileRemoved", p, f}, text, p, fileText, f);
  }
  // The texts a caller passes must be the ones the notification would make itself.
  void record(MonitorEvent e, std::string_view peerText, const Peer& p, std::string_view fileText = {},
              const FileId& f = FileId()) {
    if (peerText != p.toString()) ADD_FAILURE() << e.kind << ": peer text " << peerText << " for " << p.toString();
    if (e.kind.rfind("file", 0) == 0 && fileText != f.toString()) {
      ADD_FAILURE() << e.kind << ": file text " << fileText << " for " << f.toString();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    events.push_back(std::move(e));
  }
  std::mutex mutex_;
};

// A peer table as a map from identifier to the connection's peer and its list of files.
class MapPeerDirectory : public tracker::PeerDirectory {
 public:
  std::vector<std::pair<std::string, Peer>> listConnections() override {
    return {connections.begin(), connections.end()};
  }
  Peer registerPeer(const Peer& peer, const std::string& id) override {
    auto it = connections.find(id);
    if (it == connections.end()) return connections.emplace(id, peer).first->second;
    if (!(it->second == peer)) {
      Peer updated = peer;
      updated.location = it->second.location;
      it->second = updated;
    }
    return it->second;
  }
  std::optional<Peer> findConnected(const Peer& peer) override {
    for (const auto& [id, p] : connections) {
      if (p == peer) return p;
    }
    return std::nullopt;
  }
  bool withConnected(const Peer& peer, const std::function<void(const Peer&, tracker::PeerFiles&)>& fn) override {
    for (const auto& [id, p] : connections) {
      if (p == peer) {
        fn(p, files[id]);
        return true;
      }
    }
    return false;
  }
  // Forgets the connection and its list; its entries stay in the map, no longer listed.
  void removeConnection(const std::string& id) override {
    if (connections.erase(id)) removed.push_back(id);
    files.erase(id);
  }
  // The list of the connected peer with these endpoints; for a peer not connected, one list
  // shared by all such peers.
  tracker::PeerFiles& filesOf(const Peer& peer) {
    for (const auto& [id, p] : connections) {
      if (p == peer) return files[id];
    }
    return unlisted;
  }
  std::map<std::string, Peer> connections;
  std::map<std::string, tracker::PeerFiles> files;
  tracker::PeerFiles unlisted;
  std::vector<std::string> removed;  // ids removed through removeConnection, in order
};

// The peers the map holds for a file (none for a file without an entry).
inline std::vector<Peer> filePeers(tracker::ContentMap& map, const FileId& id) {
  std::vector<Peer> out;
  map.withEntry(id, [&](tracker::PeerMatchAlgo* algo) {
    if (algo) out = algo->getAllPeers();
  });
  return out;
}

// The strategy name of a file's entry, empty without one.
inline std::string strategyName(tracker::ContentMap& map, const FileId& id) {
  std::string name;
  map.withEntry(id, [&](tracker::PeerMatchAlgo* algo) {
    if (algo) name = algo->getName();
  });
  return name;
}

struct LogLine {
  std::string level;
  std::string text;
};

// The entries of a log file: "<ms>|<LEVEL>|<text>" each followed by an empty line.
inline std::vector<LogLine> readLog(const std::string& path) {
  std::vector<LogLine> lines;
  const std::string content = testutil::readFile(path);
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    const size_t a = line.find('|');
    const size_t b = a == std::string::npos ? a : line.find('|', a + 1);
    if (b != std::string::npos) lines.push_back({line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return lines;
}

// Texts of the lines of one level, or of all lines when no level is given.
inline std::vector<std::string> logTexts(const std::string& path, const std::string& level = "") {
  std::vector<std::string> out;
  for (const auto& l : readLog(path)) {
    if (level.empty() || l.level == level) out.push_back(l.text);
  }
  return out;
}

inline size_t countStartingWith(const std::vector<std::string>& texts, const std::string& prefix) {
  return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

}  // namespace contenttest
