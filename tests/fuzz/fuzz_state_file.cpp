// The state backup file on restore. The first input byte chooses the path: odd, the bytes
// are a body that gets its correct digest appended, so the decoder and the merge into the
// peer table and content map run; even, the bytes are the whole file as found on disk, so
// the digest check has to turn them away. Every input also goes through decodeStateBody
// directly.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/logger.h"
#include "content/content_map.h"
#include "content/md5_digest.h"
#include "content/peer_directory.h"
#include "content/state_file.h"
#include "content/state_format.h"
#include "db/records.h"
#include "monitor/monitor_events.h"

namespace {

using namespace tracker;

class AnyMedia : public MediaCatalog {
 public:
  std::vector<MediaData> getMedia(const FileId&) override { return {}; }
  bool mediaExists(const FileId&) override { return true; }
};

class QuietMonitor : public MonitorEvents {
  void onPeerAdded(const Peer&, std::string_view) override {}
  void onPeerRemoved(const Peer&, std::string_view) override {}
  void onFileAdded(const Peer&, const FileId&, std::string_view, std::string_view) override {}
  void onFileRemoved(const Peer&, const FileId&, std::string_view, std::string_view) override {}
};

class TablePeers : public PeerDirectory {
 public:
  std::vector<std::pair<std::string, Peer>> listConnections() override {
    return {connections_.begin(), connections_.end()};
  }
  Peer registerPeer(const Peer& peer, const std::string& id) override { return connections_[id] = peer; }
  std::optional<Peer> findConnected(const Peer& peer) override {
    for (const auto& [id, p] : connections_) {
      if (p == peer) return p;
    }
    return std::nullopt;
  }
  bool withConnected(const Peer& peer, const std::function<void(const Peer&, PeerFiles&)>& fn) override {
    for (const auto& [id, p] : connections_) {
      if (p == peer) {
        fn(p, files_[id]);
        return true;
      }
    }
    return false;
  }

 private:
  std::map<std::string, Peer> connections_;
  std::map<std::string, PeerFiles> files_;
};

struct Workspace {
  Workspace() {
    // Memory-backed when the machine has it: the file is written and read on every input.
    char shm[] = "/dev/shm/fuzz-state.XXXXXX";
    char tmp[] = "/tmp/fuzz-state.XXXXXX";
    const char* made = mkdtemp(shm);
    dir = made ? made : mkdtemp(tmp);
    log = std::make_unique<Logger>(dir + "/server.log", 5);  // threshold 5: writes nothing
    file = dir + "/database";
  }
  ~Workspace() {
    log.reset();
    std::remove((dir + "/server.log").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
  std::string file;
  std::unique_ptr<Logger> log;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Workspace ws;
  StateImage image;
  (void)decodeStateBody(data, size, image);
  if (size == 0) return 0;

  std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    const auto digest = Md5Digest::of(content.data(), content.size());
    content.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  if (FILE* f = std::fopen(ws.file.c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  AnyMedia media;
  QuietMonitor monitor;
  TablePeers peers;
  ContentMap map(*ws.log, media, monitor, 2);
  StateBackup backup(*ws.log, map, peers, monitor, ws.file);
  (void)backup.restore(ws.file);
  std::remove(ws.file.c_str());
  return 0;
}
