// The hot path allocates nothing once warmed up: this binary's operator new counts the
// allocations its calling thread makes while counting is on, and heartbeats and queries of
// known peers (queries refused, as the in-process service has no catalogue), handled from
// their datagrams as a receiver hands them over, are counted after
// two rounds have warmed the buffers and the peer table up. An identifier longer than the
// string's own small buffer costs one copy, in the parsed message, and no more.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "peerservice/in_process_service.h"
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

struct AllocationCase {
  const char* name;
  bool batched;     // replies gathered as a receiver's batch, or sent one by one
  bool longIds;     // identifiers past the small-string buffer
};

class HotPathAllocations : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(HotPathAllocations, HeartbeatsAndQueriesAllocateNothingOnceWarm) {
  const bool batched = GetParam().batched;
  PeerServiceInProcess::Options o;
  o.algoType = 2;  // geolocation order, the default
  PeerServiceInProcess service(o);
  RequestHandler& handler = service.connMgr().handler();
  UdpSocket socket;
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.bindAny(0));
  testutil::UdpEnd sink("127.0.0.1");  // every reply goes here, drained between rounds

  constexpr int kPeers = 40;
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
    // One address, a port each: the replies all reach the sink's address.
    const Endpoint e(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(sink.port()));
    const Endpoint claimed(htonl((10u << 24) | static_cast<uint32_t>(i + 1)), static_cast<uint16_t>(5000 + i));
    const Peer me(claimed, claimed, claimed);
    const std::string id = (GetParam().longIds ? "a-peer-identifier-longer-than-a-small-string-" : "p") + std::to_string(i);
    const std::vector<FileId> files = {PeerServiceInProcess::file(1 + i % 3), PeerServiceInProcess::file(4)};
    peers[i].join = datagram(JoinMsg(me, id, files), Endpoint(e.addr, static_cast<uint16_t>(20000 + i)));
    peers[i].beat = datagram(HeartBeatMsg(me, id), Endpoint(e.addr, static_cast<uint16_t>(20000 + i)));
    peers[i].query = datagram(QueryMsg(me, PeerServiceInProcess::file(4), id), Endpoint(e.addr, static_cast<uint16_t>(20000 + i)));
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
  EXPECT_EQ(allocationsIn([&] { round(&Datagrams::beat); }), perDatagram * kPeers) << "heartbeats";
  EXPECT_EQ(allocationsIn([&] { round(&Datagrams::query); }), perDatagram * kPeers) << "queries";
  (void)sink.drain(0);
}

INSTANTIATE_TEST_SUITE_P(Replies, HotPathAllocations,
                         ::testing::Values(AllocationCase{"OneByOne", false, false}, AllocationCase{"Batched", true, false},
                                           AllocationCase{"BatchedLongIds", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tracker
