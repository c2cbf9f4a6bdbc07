// Many handler threads on overlapping peers and files at once, in process: joins, queries,
// updates, heartbeats, moves and leaves racing each other and the timeout sweep. Afterwards
// the peer table and the content map must agree; the sanitizer builds check the memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "base/logger.h"
#include "base/traffic_counters.h"
#include "content/content_map.h"
#include "content/content_test_util.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/udp_socket.h"
#include "protocol/messages.h"
#include "support/test_util.h"
#include "support/udp_end.h"

namespace tracker {
namespace {

class AlwaysPrimary : public TrackerRole {
 public:
  bool isPrimary() const override { return true; }
  int32_t getPrimaryIndex() const override { return 0; }
};

// A peer service in process. Without sockets, the test's threads call the handler and replies
// go nowhere (the send fails and is not counted); with handler threads it may serve sockets.
class PeerServiceInProcess {
 public:
  // handlers: 0 when the test's own threads call the handler, more to serve sockets.
  explicit PeerServiceInProcess(int algoType, int handlers = 0, bool handleInReceivers = false)
      : log_(dir_.file("server.log"), 5), traffic_(log_), content_(log_, media_, monitor_, algoType) {
    std::FILE* null = std::fopen("/dev/null", "w");
    null_.reset(null);
    log_.setConsole(null);
    ctx_.log = &log_;
    ctx_.content = &content_;
    ctx_.role = &role_;
    ctx_.traffic = &traffic_;
    ctx_.stats = &stats_;
    ctx_.monitor = &monitor_;
    ConnMgr::Options options;
    options.numThreads = handlers;
    options.handleInReceivers = handleInReceivers;
    connMgr_ = std::make_unique<ConnMgr>(ctx_, options);
  }

  static FileId file(int n) { return contenttest::fileIdOf(0x0F, static_cast<uint8_t>(n)); }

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

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  testutil::TempDir dir_;
  Logger log_;
  std::unique_ptr<std::FILE, FileCloser> null_;
  TrafficCounters traffic_;
  contenttest::KnownMedia media_{{file(1), file(2), file(3), file(4), file(5), file(6)}};
  contenttest::RecordingMonitor monitor_;
  ContentMap content_;
  AlwaysPrimary role_;
  PeerStatistics stats_;
  ServiceContext ctx_;
  std::unique_ptr<ConnMgr> connMgr_;
};

// Every peer of every file is a live connection (same three endpoints), and the counts agree.
void expectConsistent(PeerServiceInProcess& service) {
  ConnMgr& mgr = service.connMgr();
  const auto listed = mgr.listConnections();
  EXPECT_EQ(listed.size(), mgr.table().size());
  std::set<std::string> ids;
  for (const auto& [id, p] : listed) EXPECT_TRUE(ids.insert(id).second) << id;
  int64_t entries = 0;
  const auto files = service.content().snapshot();
  EXPECT_EQ(static_cast<int32_t>(files.size()), service.content().fileCount());
  for (const auto& [file, peers] : files) {
    entries += static_cast<int64_t>(peers.size());
    for (const Peer& p : peers) EXPECT_TRUE(mgr.findConnected(p)) << file.toString() << " " << p.toString();
  }
  EXPECT_EQ(entries, service.content().entryCount());
}

class PeerServiceConcurrency : public ::testing::TestWithParam<int> {};

TEST_P(PeerServiceConcurrency, RacingMessagesLeaveTableAndMapInStep) {
  PeerServiceInProcess service(GetParam());
  constexpr int kPeers = 40;
  constexpr int kThreads = 8;
  constexpr int kOps = 3000;
  std::atomic<bool> sweeping{true};
  std::thread sweeper([&] {
    while (sweeping) {
      service.connMgr().removeTimedOut(0);  // every peer not in hand is "silent"
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> handlers;
  for (int t = 0; t < kThreads; ++t) {
    handlers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int k = 0; k < kOps; ++k) {
        const int i = static_cast<int>(random() % kPeers);
        const Peer from = PeerServiceInProcess::peer(i, static_cast<int>(random() % 3));
        const std::string id = "peer" + std::to_string(i);
        const FileId f = PeerServiceInProcess::file(1 + static_cast<int>(random() % 7));  // file 7 is unknown
        switch (random() % 6) {
          case 0: {
            JoinMsg m(from, id, {f, PeerServiceInProcess::file(1 + static_cast<int>(random() % 6))});
            service.handle(m);
            break;
          }
          case 1: {
            UpdateMsg m(from, f, id, {}, static_cast<uint8_t>(random() % 3), 1000);
            service.handle(m);
            break;
          }
          case 2: {
            LeaveMsg m(from, id);
            service.handle(m);
            break;
          }
          case 3: {
            HeartBeatMsg m(from, id);
            service.handle(m);
            break;
          }
          case 4: {
            QueryMsg m(from, f, id);
            service.handle(m);
            (void)service.content().getPeers(from, f);
            break;
          }
          default:
            (void)service.connMgr().listConnections();
            (void)service.content().snapshot();
            break;
        }
      }
    });
  }
  for (auto& h : handlers) h.join();
  sweeping = false;
  sweeper.join();
  expectConsistent(service);
}

INSTANTIATE_TEST_SUITE_P(EveryStrategy, PeerServiceConcurrency, ::testing::Values(0, 1, 2));

// The sweep and a handler race for one silent peer, over and over: the peer is either in
// hand (and stays) or swept (and a later message brings it back); never freed under a handler.
TEST(PeerServiceSweep, NeverFreesAPeerInHand) {
  PeerServiceInProcess service(1);
  const Peer p = PeerServiceInProcess::peer(1, 0);
  std::atomic<bool> running{true};
  std::thread sweeper([&] {
    while (running) service.connMgr().removeTimedOut(0);
  });
  for (int k = 0; k < 20000; ++k) {
    if (k % 2) {
      HeartBeatMsg m(p, "silent");
      service.handle(m);
    } else {
      UpdateMsg m(p, PeerServiceInProcess::file(1), "silent", {}, 0, 10);
      service.handle(m);
    }
  }
  running = false;
  sweeper.join();
  expectConsistent(service);
}

// The receive path with its threads: two receivers on sockets that share a port, handing to
// the handler pool or handling what they read themselves, and clients on loopback querying at
// once. Every query is answered exactly once; the sanitizer builds watch the handoffs.
class PeerServiceSockets : public ::testing::TestWithParam<bool> {};

TEST_P(PeerServiceSockets, ReceiversAndHandlersAnswerEveryQuery) {
  PeerServiceInProcess service(0, 4, GetParam());
  UdpSocket first;
  UdpSocket second;
  for (UdpSocket* s : {&first, &second}) {
    ASSERT_TRUE(s->create());
    ASSERT_TRUE(s->shareport());
    ASSERT_TRUE(s->bindAny(s == &first ? 0 : first.localPort()));
  }
  service.connMgr().startReceiving({&first, &second});
  const uint16_t port = static_cast<uint16_t>(first.localPort());

  constexpr int kClients = 6;
  constexpr int kQueries = 300;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      testutil::UdpEnd end("127.0.0.1");
      const Endpoint self(htonl(INADDR_LOOPBACK), end.port());
      const Peer me(self, self, self);
      const std::string id = "client" + std::to_string(c);
      JoinMsg join(me, id, {PeerServiceInProcess::file(1)});
      end.send("127.0.0.1", port, join.encode());
      (void)end.drain(200);  // its acknowledgement
      for (int k = 0; k < kQueries; ++k) {
        end.send("127.0.0.1", port, QueryMsg(me, PeerServiceInProcess::file(1 + k % 6), id).encode());
        if (end.receive(5000)) ++answered;
      }
      EXPECT_TRUE(end.drain(50).empty()) << id;
    });
  }
  for (auto& t : clients) t.join();
  service.connMgr().stop();
  EXPECT_EQ(answered, kClients * kQueries);
  EXPECT_EQ(service.connMgr().datagramsRejected(), 0u);
  expectConsistent(service);
}

INSTANTIATE_TEST_SUITE_P(PoolOrReceivers, PeerServiceSockets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HandledInReceivers" : "HandledInPool"; });

}  // namespace
}  // namespace tracker
