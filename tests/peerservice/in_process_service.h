// A peer service in process for the tests of this folder: a content map, a peer table and the
// request handler, with a media table that knows files 1 to the given count. Without sockets
// the test's threads call the handler and replies go nowhere (the send fails and is not
// counted); with handler threads it may serve sockets.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/logger.h"
#include "base/traffic_counters.h"
#include "content/content_map.h"
#include "content/content_test_util.h"
#include "db/records.h"
#include "peerservice/conn_mgr.h"
#include "protocol/messages.h"
#include "support/test_util.h"

namespace tracker {

class AlwaysPrimary : public TrackerRole {
 public:
  bool isPrimary() const override { return true; }
  int32_t getPrimaryIndex() const override { return 0; }
};

// Knows a set of files; a look-up costs the same however many there are.
class SetMedia : public MediaCatalog {
 public:
  void add(const FileId& id) { ids_.insert(id); }
  std::vector<MediaData> getMedia(const FileId& id) override {
    if (!mediaExists(id)) return {};
    return {{"http://media.test/" + id.toString(), 1000, "mp4", id.toString()}};
  }
  bool mediaExists(const FileId& id) override { return ids_.count(id) == 1; }

 private:
  std::unordered_set<FileId, FileIdHash> ids_;
};

class PeerServiceInProcess {
 public:
  struct Options {
    int algoType = 0;
    int handlers = 0;  // 0 when the test's own threads call the handler, more to serve sockets
    bool handleInReceivers = false;
    int knownFiles = 6;     // file(1) to file(knownFiles) are in the media table
    int logThreshold = 5;   // 5: nothing written; 0: every INFO line
    // False: monitor notifications are their log lines only, as with no monitor connected
    // (the recording one keeps every event, which allocates).
    bool recordMonitor = true;
    // Runs before the peer service is built, with the context filled in and its options set.
    std::function<void(ServiceContext&, ConnMgr::Options&)> adjust = nullptr;
  };

  explicit PeerServiceInProcess(int algoType, int handlers = 0, bool handleInReceivers = false)
      : PeerServiceInProcess(Options{algoType, handlers, handleInReceivers}) {}

  explicit PeerServiceInProcess(const Options& o)
      : log_(dir_.file("server.log"), o.logThreshold), traffic_(log_), loggingMonitor_(log_),
        content_(log_, media_, o.recordMonitor ? static_cast<MonitorEvents&>(monitor_) : loggingMonitor_, o.algoType) {
    std::FILE* null = std::fopen("/dev/null", "w");
    null_.reset(null);
    log_.setConsole(null);
    for (int n = 1; n <= o.knownFiles; ++n) media_.add(file(n));
    ctx_.log = &log_;
    ctx_.content = &content_;
    ctx_.role = &role_;
    ctx_.traffic = &traffic_;
    ctx_.stats = &stats_;
    ctx_.monitor = o.recordMonitor ? static_cast<MonitorEvents*>(&monitor_) : &loggingMonitor_;
    ConnMgr::Options options;
    options.numThreads = o.handlers;
    options.handleInReceivers = o.handleInReceivers;
    if (o.adjust) o.adjust(ctx_, options);
    connMgr_ = std::make_unique<ConnMgr>(ctx_, options);
  }

  // File n, for n up to 65535.
  static FileId file(int n) {
    uint8_t b[FileId::kSize] = {};
    b[0] = 0x0F;
    b[FileId::kSize - 2] = static_cast<uint8_t>(n >> 8);
    b[FileId::kSize - 1] = static_cast<uint8_t>(n);
    return FileId(b);
  }

  // Peer i from port slot: moves change the slot.
  static Peer peer(int i, int slot) {
    const Endpoint e(htonl((10u << 24) | static_cast<uint32_t>(i)), static_cast<uint16_t>(4000 + slot));
    return Peer(e, e, e);
  }

  void handle(Msg& m) {
    m.applySender(m.getReqPeer().getPublicEndpoint());
    m.setRemoteAddress(m.getReqPeer().getPublicEndpoint());
    connMgr_->handler().handleMsg(m, -1);
  }

  ConnMgr& connMgr() { return *connMgr_; }
  ContentMap& content() { return content_; }
  contenttest::RecordingMonitor& monitor() { return monitor_; }
  const std::string& logFile() const { return log_.fileName(); }
  Logger& log() { return log_; }
  std::string dir() const { return dir_.path(); }

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  testutil::TempDir dir_;
  Logger log_;
  std::unique_ptr<std::FILE, FileCloser> null_;
  TrafficCounters traffic_;
  SetMedia media_;
  contenttest::RecordingMonitor monitor_;
  LoggingMonitorEvents loggingMonitor_;
  ContentMap content_;
  AlwaysPrimary role_;
  PeerStatistics stats_;
  ServiceContext ctx_;
  std::unique_ptr<ConnMgr> connMgr_;
};

}  // namespace tracker
