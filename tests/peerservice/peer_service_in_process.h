// A peer service in process for the peer service's tests. Without sockets, the test's threads
// call the handler and replies go nowhere (the send fails and is not counted); with handler
// threads (or receivers that handle) it may serve sockets the test opens.
#pragma once

#include <arpa/inet.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/traffic_counters.h"
#include "content/content_map.h"
#include "content/content_test_util.h"
#include "peerservice/conn_mgr.h"
#include "protocol/messages.h"
#include "support/test_util.h"

namespace tracker {

class AlwaysPrimary : public TrackerRole {
 public:
  bool isPrimary() const override { return true; }
  int32_t getPrimaryIndex() const override { return 0; }
};

class PeerServiceInProcess {
 public:
  struct Setup {
    int algoType = 0;
    int handlers = 0;  // 0 when the test's own threads call the handler, more to serve sockets
    bool handleInReceivers = false;
    int logThreshold = 5;  // DEBUG_LEVEL of the server log; 5 writes nothing
    // Runs before the peer service is built: the context is filled in, the options at their defaults.
    std::function<void(ServiceContext&, ConnMgr::Options&)> adjust = nullptr;
  };

  explicit PeerServiceInProcess(int algoType, int handlers = 0, bool handleInReceivers = false)
      : PeerServiceInProcess(Setup{algoType, handlers, handleInReceivers}) {}

  explicit PeerServiceInProcess(const Setup& setup)
      : log_(dir_.file("server.log"), setup.logThreshold),
        traffic_(log_),
        content_(std::make_unique<ContentMap>(log_, media_, monitor_, setup.algoType)) {
    log_.setConsole(null_.get());
    ctx_.log = &log_;
    ctx_.content = content_.get();
    ctx_.role = &role_;
    ctx_.traffic = &traffic_;
    ctx_.stats = &stats_;
    ctx_.monitor = &monitor_;
    ConnMgr::Options options;
    options.numThreads = setup.handlers;
    options.handleInReceivers = setup.handleInReceivers;
    if (setup.adjust) setup.adjust(ctx_, options);
    connMgr_ = std::make_unique<ConnMgr>(ctx_, options);
  }

  static FileId file(int n) { return contenttest::fileIdOf(0x0F, static_cast<uint8_t>(n)); }

  // Peer i from port slot: moves change the slot.
  static Peer peer(int i, int slot) {
    const Endpoint e(htonl((10u << 24) | static_cast<uint32_t>(i)), static_cast<uint16_t>(4000 + slot));
    return Peer(e, e, e);
  }

  // Handles the message as if it came from its peer's public endpoint.
  void handle(Msg& m) { handleFrom(m, m.getReqPeer().getPublicEndpoint()); }
  void handleFrom(Msg& m, const Endpoint& from) {
    m.applySender(from);
    m.setRemoteAddress(from);
    connMgr_->handler().handleMsg(m, -1);
  }

  ConnMgr& connMgr() { return *connMgr_; }
  ContentMap& content() { return *content_; }
  // What the tracker does when it stops, once the peer service has stopped.
  void destroyContent() {
    content_.reset();
    ctx_.content = nullptr;
  }
  PeerStatistics& stats() { return stats_; }
  contenttest::RecordingMonitor& monitor() { return monitor_; }
  std::string logText() const { return testutil::readFile(log_.fileName()); }

 private:
  testutil::TempDir dir_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> null_{std::fopen("/dev/null", "w"), &std::fclose};
  Logger log_;
  TrafficCounters traffic_;
  contenttest::KnownMedia media_{{file(1), file(2), file(3), file(4), file(5), file(6)}};
  contenttest::RecordingMonitor monitor_;
  std::unique_ptr<ContentMap> content_;
  AlwaysPrimary role_;
  PeerStatistics stats_;
  ServiceContext ctx_;
  std::unique_ptr<ConnMgr> connMgr_;
};

}  // namespace tracker
