// The hot path allocates nothing once warmed up: this binary's operator new counts the
// allocations its calling thread makes while counting is on, and joins, heartbeats and queries
// of known peers (queries refused, or granted and answered with peers through a catalogue that
// grants everything), handled from their datagrams as a receiver hands them over, are counted
// after two rounds have warmed the buffers and the peer table up. The joins build their log
// lines and monitor notifications (echoed to the console, none connected) as the tracker does.
// An identifier longer than the string's own small buffer costs one copy, in the parsed
// message, and no more.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "db/catalogue_cache.h"
#include "peerservice/in_process_service.h"
#include "peerservice/locality_figures.h"
#include "peerservice/udp_socket.h"
#include "protocol/messages.h"
#include "support/udp_end.h"

namespace {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;

void* allocate(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (tCounting) ++tAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (tCounting) ++tAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace tracker {
namespace {

// Allocations on this thread while fn runs.
template <typename Fn>
long allocationsIn(Fn&& fn) {
  tAllocations = 0;
  tCounting = true;
  fn();
  tCounting = false;
  return tAllocations;
}

// Grants every file, with a url longer than a string's small buffer: an answer that copied
// it would allocate.
class GrantEverything : public QueryAccess {
 public:
  Grant grantAccess(const FileId&, const Endpoint&, const GeoData&) override {
    Grant g;
    g.allowed = true;
    g.url = url_;
    g.fileLength = 1000;
    g.encType = type_;
    return g;
  }

 private:
  const std::string url_ = "http://media.test/a-path-longer-than-a-small-string.mp4";
  const std::string type_ = "video/mp4; codecs=avc1";
};

struct AllocationCase {
  const char* name;
  bool batched;     // replies gathered as a receiver's batch, or sent one by one
  bool longIds;     // identifiers past the small-string buffer
  bool answered;    // queries granted and answered with peers, or refused
};

class HotPathAllocations : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(HotPathAllocations, RejoinsHeartbeatsAndQueriesAllocateNothingOnceWarm) {
  const bool batched = GetParam().batched;
  PeerServiceInProcess::Options o;
  o.algoType = 2;  // geolocation order, the default
  o.recordMonitor = false;
  GrantEverything grants;
  // Answers are measured for the locality figures too, as in the tracker by default.
  LocalityFigures locality;
  if (GetParam().answered) {
    o.adjust = [&](ServiceContext& ctx, ConnMgr::Options&) {
      ctx.catalogue = &grants;
      ctx.locality = &locality;
    };
  }
  PeerServiceInProcess service(o);
  RequestHandler& handler = service.connMgr().handler();
  UdpSocket socket;
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.bindAny(0));
  constexpr int kPeers = 40;
  // Each peer's replies reach a socket of its own.
  std::vector<std::unique_ptr<testutil::UdpEnd>> sinks;
  for (int i = 0; i < kPeers; ++i) sinks.push_back(std::make_unique<testutil::UdpEnd>("127.0.0.1"));
  auto drainAll = [&] {
    std::vector<testutil::Datagram> all;
    for (auto& s : sinks) {
      for (testutil::Datagram& d : s->drain(0)) all.push_back(std::move(d));
    }
    return all;
  };
  struct Datagrams {
    Datagram join, beat, query;
  };
  std::vector<Datagrams> peers(kPeers);
  auto datagram = [&](const Msg& m, const Endpoint& from) {
    Datagram d;
    d.bytes = m.encode();
    d.length = d.bytes.size();
    d.from = from;
    d.socket = socket.fd();
    return d;
  };
  for (int i = 0; i < kPeers; ++i) {
    const Endpoint from(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(sinks[i]->port()));
    const Endpoint claimed(htonl((10u << 24) | static_cast<uint32_t>(i + 1)), static_cast<uint16_t>(5000 + i));
    const Peer me(claimed, claimed, claimed);
    const std::string id = (GetParam().longIds ? "a-peer-identifier-longer-than-a-small-string-" : "p") + std::to_string(i);
    const std::vector<FileId> files = {PeerServiceInProcess::file(1 + i % 3), PeerServiceInProcess::file(4)};
    peers[i].join = datagram(JoinMsg(me, id, files), from);
    peers[i].beat = datagram(HeartBeatMsg(me, id), from);
    peers[i].query = datagram(QueryMsg(me, PeerServiceInProcess::file(4), id), from);
  }
  auto round = [&](Datagram Datagrams::*which) {
    if (batched) handler.beginBatch(socket.fd());
    for (int i = 0; i < kPeers; ++i) {
      handler.handleDatagram(peers[i].*which);
      if (batched && (i % 16) == 15) {  // a batch at a time, as a receiver sends them
        handler.endBatch();
        handler.beginBatch(socket.fd());
      }
    }
    if (batched) handler.endBatch();
  };
  // Warm: the peers are known, the buffers have grown to their sizes.
  for (Datagram Datagrams::*which : {&Datagrams::join, &Datagrams::beat, &Datagrams::query}) round(which);
  for (Datagram Datagrams::*which : {&Datagrams::join, &Datagrams::beat, &Datagrams::query}) round(which);

  const long perDatagram = GetParam().longIds ? 1 : 0;
  (void)drainAll();
  EXPECT_EQ(allocationsIn([&] { round(&Datagrams::join); }), perDatagram * kPeers) << "joins";
  EXPECT_EQ(drainAll().size(), static_cast<size_t>(kPeers)) << "join acknowledgements";
  EXPECT_EQ(allocationsIn([&] { round(&Datagrams::beat); }), perDatagram * kPeers) << "heartbeats";
  (void)drainAll();
  const uint64_t measuredBefore = locality.read(2).answers;
  EXPECT_EQ(allocationsIn([&] { round(&Datagrams::query); }), perDatagram * kPeers) << "queries";
  EXPECT_EQ(locality.read(2).answers - measuredBefore, GetParam().answered ? uint64_t{kPeers} : 0u);
  // The counted queries got their answers: granted with the file's 16 nearest peers, or refused.
  const std::vector<testutil::Datagram> answers = drainAll();
  ASSERT_EQ(answers.size(), static_cast<size_t>(kPeers));
  for (const testutil::Datagram& a : answers) {
    const std::unique_ptr<Msg> parsed = Msg::parsePeerSideMsg(a.payload.data());
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(parsed->getType(), static_cast<uint8_t>(MsgType::kResponse));
    const auto& response = static_cast<const ResponseMsg&>(*parsed);
    EXPECT_EQ(response.getStatusCode(), GetParam().answered ? 0 : 1);
    if (GetParam().answered) {
      EXPECT_EQ(response.getSenders().size(), 16u);
      EXPECT_EQ(response.getURL(), "http://media.test/a-path-longer-than-a-small-string.mp4");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, HotPathAllocations,
                         ::testing::Values(AllocationCase{"OneByOne", false, false, false},
                                           AllocationCase{"Batched", true, false, false},
                                           AllocationCase{"BatchedLongIds", true, true, false},
                                           AllocationCase{"AnsweredOneByOne", false, false, true},
                                           AllocationCase{"AnsweredBatched", true, false, true},
                                           AllocationCase{"AnsweredBatchedLongIds", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tracker
