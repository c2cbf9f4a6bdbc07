// Datagrams that name no peer: the acknowledgements and ResponseMsg (which only the tracker
// sends) and UpdateIPGeoLocMsg. None of them may create, hold or move a connection: under one
// shared empty id, senders from two addresses would turn each other into moves and pile up
// on one hold.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "peerservice/in_process_service.h"
#include "support/test_util.h"

namespace tracker {
namespace {

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// One datagram of each id-less type from a sender.
std::vector<std::unique_ptr<Msg>> idLess(const Peer& from) {
  std::vector<std::unique_ptr<Msg>> m;
  m.push_back(std::make_unique<JoinAckMsg>(from, from.getPublicEndpoint(), "c", "r", "k", 0));
  m.push_back(std::make_unique<ResponseMsg>(from, PeerServiceInProcess::file(1), 1));
  m.push_back(std::make_unique<StatAckMsg>(from, 7u));
  m.push_back(std::make_unique<LeaveAckMsg>(from, FileId()));
  m.push_back(std::make_unique<UpdateIPGeoLocMsg_Ack>(from, uint8_t{1}, "a", "b", "c"));
  m.push_back(std::make_unique<UpdateIPGeoLocMsg>(from, "Paris", "11", "FR", 48.85f, 2.35f));
  return m;
}

TEST(IdLessDatagrams, CreateMoveAndTouchNoConnection) {
  PeerServiceInProcess service({.logThreshold = 0});
  const Peer member = PeerServiceInProcess::peer(1, 0);
  JoinMsg join(member, "member", {PeerServiceInProcess::file(1)});
  service.handle(join);
  // Two addresses alternating, as in a flood that made every other datagram a move.
  constexpr int kRounds = 8;
  for (int k = 0; k < kRounds; ++k) {
    for (auto& m : idLess(PeerServiceInProcess::peer(100 + k % 2, 0))) service.handle(*m);
  }
  ConnMgr& mgr = service.connMgr();
  const auto listed = mgr.listConnections();
  EXPECT_EQ(listed.size(), 1u);
  for (const auto& [id, peer] : listed) EXPECT_EQ(id, "member") << peer.toString();
  EXPECT_EQ(mgr.messages().notForTracker(), 5u * kRounds);
  const std::string log = testutil::readFile(service.logFile());
  EXPECT_EQ(countOf(log, "Peer details have changed"), 0u);
  EXPECT_EQ(countOf(log, "Adding an active client"), 1u);
  // Each location update is handled and answered (failure: no location cache here).
  EXPECT_EQ(countOf(log, "Sent UpdateIPGeoLocMsg_Ack to: "), static_cast<size_t>(kRounds));
  size_t peerEvents = 0;
  for (const auto& e : service.monitor().events) peerEvents += e.kind.rfind("peer", 0) == 0;
  EXPECT_EQ(peerEvents, 1u);  // the member's arrival
  EXPECT_EQ(service.content().entryCount(), 1);  // the member in its file
}

// With the empty id's hold taken elsewhere, id-less datagrams are still handled at once.
TEST(IdLessDatagrams, TakeNoHold) {
  PeerServiceInProcess service(0);
  std::future<void> handled;
  {
    PeerTable::Hold hold = service.connMgr().table().hold("");
    handled = std::async(std::launch::async, [&] {
      for (auto& m : idLess(PeerServiceInProcess::peer(100, 0))) service.handle(*m);
    });
    EXPECT_EQ(handled.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  handled.get();
}

// Location updates beyond the bound in a minute from one address are dropped and counted;
// another address has a bound of its own.
TEST(IdLessDatagrams, LocationUpdatesPerAddressAreBounded) {
  PeerServiceInProcess service({.logThreshold = 0, .adjust = [](ServiceContext&, ConnMgr::Options& o) {
                                  o.maxLocationUpdatesPerAddress = 3;
                                }});
  // The bound counts per minute of the clock: a run that straddles a minute is run again
  // from fresh addresses.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint64_t droppedBefore = service.connMgr().locationUpdatesDropped();
    const int64_t minute = nowMillis() / 60000;
    for (int k = 0; k < 5; ++k) {
      UpdateIPGeoLocMsg m(PeerServiceInProcess::peer(200 + 2 * attempt, k), "Paris", "11", "FR", 48.85f, 2.35f);
      service.handle(m);
    }
    for (int k = 0; k < 2; ++k) {
      UpdateIPGeoLocMsg m(PeerServiceInProcess::peer(201 + 2 * attempt, k), "Lyon", "ARA", "FR", 45.76f, 4.84f);
      service.handle(m);
    }
    if (nowMillis() / 60000 != minute) continue;
    EXPECT_EQ(service.connMgr().locationUpdatesDropped() - droppedBefore, 2u);
    EXPECT_EQ(countOf(testutil::readFile(service.logFile()), "Sent UpdateIPGeoLocMsg_Ack to: "), 5u + 7u * attempt);
    EXPECT_EQ(countOf(testutil::readFile(service.logFile()), "location updates: more than 3 a minute from one address"), 1u);
    return;
  }
  FAIL() << "every attempt straddled a minute";
}

}  // namespace
}  // namespace tracker
