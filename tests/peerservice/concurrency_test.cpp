// Many handler threads on overlapping peers and files at once, in process: joins, queries,
// updates, heartbeats, moves and leaves racing each other and the timeout sweep. Afterwards
// the peer table and the content map must agree; the sanitizer builds check the memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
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
#include "peerservice/in_process_service.h"

namespace tracker {
namespace {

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

// Each connection's list of files names exactly the files that hold its endpoints (every peer
// of these tests has endpoints of its own).
void expectListsMatchTheMap(PeerServiceInProcess& service) {
  std::map<std::string, std::set<FileId>> held;  // by the endpoints' text
  for (const auto& [file, peers] : service.content().snapshot()) {
    for (const Peer& p : peers) held[p.publicEndpoint.toString()].insert(file);
  }
  for (const auto& [id, peer] : service.connMgr().listConnections()) {
    std::set<FileId> listed;
    EXPECT_TRUE(service.connMgr().withConnected(peer, [&](const Peer&, PeerFiles& files) {
      for (const FileId& f : service.content().fileIdsOf(files)) listed.insert(f);
    })) << id;
    EXPECT_EQ(listed, held[peer.publicEndpoint.toString()]) << id;
  }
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
  expectListsMatchTheMap(service);
}

// Peers held in many files each leave, time out and move while others join, update and
// query: the lists the leaves, time-outs and moves work from stay in step with the map.
TEST_P(PeerServiceConcurrency, PeersInManyFilesLeaveTimeOutAndMove) {
  constexpr int kFiles = 2000;
  PeerServiceInProcess service(PeerServiceInProcess::Options{GetParam(), 0, false, kFiles, 5});
  constexpr int kPeers = 48;
  constexpr int kThreads = 8;
  constexpr int kOps = 1000;
  std::atomic<bool> sweeping{true};
  std::thread sweeper([&] {
    while (sweeping) {
      service.connMgr().removeTimedOut(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> handlers;
  for (int t = 0; t < kThreads; ++t) {
    handlers.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(100 + t));
      auto anyFile = [&] { return PeerServiceInProcess::file(1 + static_cast<int>(random() % (kFiles + 1))); };
      for (int k = 0; k < kOps; ++k) {
        const int i = static_cast<int>(random() % kPeers);
        const Peer from = PeerServiceInProcess::peer(i, static_cast<int>(random() % 2));
        const std::string id = "peer" + std::to_string(i);
        switch (random() % 5) {
          case 0: {
            std::vector<FileId> files;
            for (int n = 0; n < 16; ++n) files.push_back(anyFile());
            JoinMsg m(from, id, files);
            service.handle(m);
            break;
          }
          case 1: {
            UpdateMsg m(from, anyFile(), id, {}, 1, 1000);
            service.handle(m);
            break;
          }
          case 2: {
            LeaveMsg m(from, id);
            service.handle(m);
            break;
          }
          case 3: {
            HeartBeatMsg m(from, id);  // a move when the slot differs
            service.handle(m);
            break;
          }
          default: {
            QueryMsg m(from, anyFile(), id);
            service.handle(m);
            break;
          }
        }
      }
    });
  }
  for (auto& h : handlers) h.join();
  sweeping = false;
  sweeper.join();
  expectConsistent(service);
  expectListsMatchTheMap(service);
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
// once. Every query is answered exactly once; the sanitizer builds watch the handoffs. With a
// pool of no handlers, only receivers whose socket ran dry handle what waits in it.
struct SocketsCase {
  const char* name;
  int handlers;
  bool handleInReceivers;
};
class PeerServiceSockets : public ::testing::TestWithParam<SocketsCase> {};

TEST_P(PeerServiceSockets, ReceiversAndHandlersAnswerEveryQuery) {
  PeerServiceInProcess service(0, GetParam().handlers, GetParam().handleInReceivers);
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
        if (!end.receive(5000)) break;  // one unanswered is a failure already: no need to wait out the rest
        ++answered;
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

// A receiver that helps the pool must not wait on the database: of the peers' messages, only a
// location update (a database write) is left to the handlers.
TEST(ReceiverHelp, OnlyALocationUpdateIsLeftToTheHandlers) {
  PeerServiceInProcess service(0);
  const Peer me = PeerServiceInProcess::peer(1, 1);
  const FileId f = PeerServiceInProcess::file(1);
  const std::vector<std::pair<std::vector<uint8_t>, bool>> cases = {
      {UpdateIPGeoLocMsg(me, "city", "region", "country", 1.5f, 2.5f).encode(), true},
      {JoinMsg(me, "p", {f}).encode(), false},
      {QueryMsg(me, f, "p").encode(), false},
      {HeartBeatMsg(me, "p").encode(), false},
      {UpdateMsg(me, f, "p", {}, 0, 10).encode(), false},
      {LeaveMsg(me, "p").encode(), false},
  };
  for (const auto& [bytes, leftToHandlers] : cases) {
    Datagram d;
    d.bytes = bytes;
    d.length = bytes.size();
    EXPECT_EQ(service.connMgr().handler().mayBlock(d), leftToHandlers) << "type " << int{bytes[0]};
  }
}

INSTANTIATE_TEST_SUITE_P(PoolOrReceivers, PeerServiceSockets,
                         ::testing::Values(SocketsCase{"HandledInPool", 4, false},
                                           SocketsCase{"HandledInReceivers", 4, true},
                                           SocketsCase{"HandledByReceiversHelpingAnEmptyPool", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tracker
