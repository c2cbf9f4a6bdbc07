// Replies that leave together: the datagrams of one batch reach each its own destination, in
// the order they were added, and one the kernel refuses (port 0 is refused at once) loses none
// of the others — first in the batch, in the middle, last, or several in a row. Those to one
// destination leave one after the other, so that its receiver is woken once for them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "peerservice/in_process_service.h"
#include "peerservice/udp_socket.h"
#include "protocol/messages.h"
#include "support/udp_end.h"

namespace tracker {
namespace {

struct RefusedCase {
  const char* name;
  std::set<size_t> refused;  // positions in the batch sent to port 0
};

class SendBatchRefusals : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SendBatchRefusals, EveryOtherDatagramReachesItsOwnDestinationInOrder) {
  constexpr size_t kCount = 12;
  testutil::UdpEnd ends[3] = {testutil::UdpEnd("127.0.0.1"), testutil::UdpEnd("127.0.0.1"),
                              testutil::UdpEnd("127.0.0.1")};
  UdpSocket socket;
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.bindAny(0));
  SendBatch batch(kCount);
  std::vector<std::string> expected[3];
  for (size_t i = 0; i < kCount; ++i) {
    const bool refused = GetParam().refused.count(i) == 1;
    const size_t to = i % 3;
    const std::string text = "reply " + std::to_string(i);
    const Endpoint destination(htonl(INADDR_LOOPBACK), refused ? uint16_t{0} : ends[to].port());
    uint8_t* slot = batch.add(text.size(), destination);
    ASSERT_NE(slot, nullptr);
    std::copy(text.begin(), text.end(), slot);
    if (!refused) expected[to].push_back(text);
  }
  EXPECT_TRUE(batch.full());
  EXPECT_EQ(batch.add(1, Endpoint(htonl(INADDR_LOOPBACK), ends[0].port())), nullptr);

  std::vector<size_t> told;
  std::set<size_t> failed;
  batch.send(socket.fd(), [&](size_t i, bool ok) {
    told.push_back(i);
    if (!ok) failed.insert(i);
  });
  std::vector<size_t> everyOne(kCount);
  for (size_t i = 0; i < kCount; ++i) everyOne[i] = i;
  EXPECT_EQ(told, everyOne);  // each one told once, in order
  EXPECT_EQ(failed, GetParam().refused);
  EXPECT_EQ(batch.size(), 0u);
  for (size_t to = 0; to < 3; ++to) {
    std::vector<std::string> got;
    for (const auto& d : ends[to].drain(20)) got.emplace_back(d.payload.begin(), d.payload.end());
    EXPECT_EQ(got, expected[to]) << "destination " << to;
  }
}

INSTANTIATE_TEST_SUITE_P(Positions, SendBatchRefusals,
                         ::testing::Values(RefusedCase{"None", {}}, RefusedCase{"First", {0}},
                                           RefusedCase{"Middle", {5}}, RefusedCase{"Last", {11}},
                                           RefusedCase{"SeveralInARow", {3, 4, 5}},
                                           RefusedCase{"AllButOne", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One socket on all local addresses receives what is sent to three loopback addresses at its
// port: its queue shows the order in which the batch sent them.
TEST(SendBatchOrder, DatagramsToOneDestinationLeaveTogether) {
  constexpr size_t kAddresses = 3;
  constexpr size_t kCount = 12;
  testutil::UdpEnd end("0.0.0.0");
  UdpSocket socket;
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.bindAny(0));
  SendBatch batch(kCount);
  for (size_t i = 0; i < kCount; ++i) {  // to 127.0.0.1, .2, .3, .1, .2, ...
    const Endpoint to(htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i % kAddresses)), end.port());
    uint8_t* slot = batch.add(1, to);
    ASSERT_NE(slot, nullptr);
    *slot = static_cast<uint8_t>(i);
  }
  batch.send(socket.fd(), [](size_t, bool ok) { EXPECT_TRUE(ok); });
  std::vector<int> order;
  for (const auto& d : end.drain(20)) order.push_back(d.payload.at(0));
  // .1's datagrams in the order added, then .2's, then .3's.
  EXPECT_EQ(order, (std::vector<int>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
}

// The peer service's own batch: joins and queries of three senders handled as one receive
// batch, plus a sender the kernel refuses to answer. Each sender hears its own replies, in
// the order its datagrams came; the refused replies are neither counted as sent nor lose
// the others, and each leaves its usual failure line.
TEST(ReplyBatch, RepliesOfOneBatchReachTheirSendersInOrder) {
  PeerServiceInProcess::Options o;
  o.logThreshold = 0;  // the failure line is a message-level line
  PeerServiceInProcess service(o);
  ConnMgr& mgr = service.connMgr();
  UdpSocket socket;
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.bindAny(0));
  testutil::UdpEnd ends[3] = {testutil::UdpEnd("127.0.0.1"), testutil::UdpEnd("127.0.0.1"),
                              testutil::UdpEnd("127.0.0.1")};
  const Endpoint refused(htonl(INADDR_LOOPBACK), 0);
  auto datagram = [&](const Msg& m, const Endpoint& from) {
    Datagram d;
    d.bytes = m.encode();
    d.length = d.bytes.size();
    d.from = from;
    d.socket = socket.fd();
    return d;
  };
  std::vector<Datagram> batch;
  std::vector<Endpoint> senders;
  for (int s = 0; s < 4; ++s) {
    const Endpoint e = s < 3 ? Endpoint(htonl(INADDR_LOOPBACK), ends[s].port()) : refused;
    senders.push_back(e);
    const Peer me(e, e, e);
    batch.push_back(datagram(JoinMsg(me, "sender" + std::to_string(s), {PeerServiceInProcess::file(1)}), e));
  }
  // Queries for files 1..5, the senders interleaved; a reply names the file it answers.
  for (int k = 1; k <= 5; ++k) {
    for (int s = 0; s < 4; ++s) {
      const Peer me(senders[s], senders[s], senders[s]);
      batch.push_back(datagram(QueryMsg(me, PeerServiceInProcess::file(k), "sender" + std::to_string(s)), senders[s]));
    }
  }
  RequestHandler& handler = mgr.handler();
  handler.beginBatch(socket.fd());
  for (const Datagram& d : batch) handler.handleDatagram(d);
  // Nothing leaves before the batch is done.
  for (auto& end : ends) EXPECT_FALSE(end.receive(0).has_value());
  handler.endBatch();

  for (int s = 0; s < 3; ++s) {
    std::vector<uint8_t> types;
    std::vector<FileId> files;
    for (const auto& d : ends[s].drain(20)) {
      ASSERT_TRUE(Msg::checkDatagram(d.payload.data(), static_cast<int>(d.payload.size())));
      auto m = Msg::parsePeerSideMsg(d.payload.data());
      ASSERT_TRUE(m);
      types.push_back(m->getType());
      if (m->getType() == static_cast<uint8_t>(MsgType::kResponse)) files.push_back(m->getReqmedia());
    }
    ASSERT_EQ(types.size(), 6u) << "sender " << s;
    EXPECT_EQ(types[0], static_cast<uint8_t>(MsgType::kJoinAck));
    const std::vector<FileId> inOrder = {PeerServiceInProcess::file(1), PeerServiceInProcess::file(2),
                                         PeerServiceInProcess::file(3), PeerServiceInProcess::file(4),
                                         PeerServiceInProcess::file(5)};
    EXPECT_EQ(files, inOrder) << "sender " << s;
  }
  EXPECT_EQ(mgr.messages().sent(static_cast<uint8_t>(MsgType::kJoinAck)), 3u);
  EXPECT_EQ(mgr.messages().sent(static_cast<uint8_t>(MsgType::kResponse)), 15u);

  std::ifstream in(service.logFile());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t failures = 0;
  for (size_t at = log.find("Unable to send a message to client "); at != std::string::npos;
       at = log.find("Unable to send a message to client ", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 6u);  // the refused sender's acknowledgement and five responses
}

// Outside a batch, and through another socket than the batch's, a reply leaves at once.
TEST(ReplyBatch, RepliesOutsideTheBatchLeaveAtOnce) {
  PeerServiceInProcess service(0);
  UdpSocket batched;
  UdpSocket other;
  for (UdpSocket* s : {&batched, &other}) {
    ASSERT_TRUE(s->create());
    ASSERT_TRUE(s->bindAny(0));
  }
  testutil::UdpEnd end("127.0.0.1");
  const Endpoint e(htonl(INADDR_LOOPBACK), end.port());
  const Peer me(e, e, e);
  const HeartBeatMsg beat(me, me);
  ConnMgr& mgr = service.connMgr();
  mgr.sendMsg(beat, e, nullptr, batched.fd());
  EXPECT_TRUE(end.receive(1000).has_value());
  mgr.startReplies(batched.fd());
  mgr.sendMsg(beat, e, nullptr, other.fd());
  EXPECT_TRUE(end.receive(1000).has_value());
  mgr.sendMsg(beat, e, nullptr, batched.fd());
  EXPECT_FALSE(end.receive(0).has_value());
  mgr.sendReplies();
  EXPECT_TRUE(end.receive(1000).has_value());
  mgr.sendMsg(beat, e, nullptr, batched.fd());
  EXPECT_TRUE(end.receive(1000).has_value());
}

// A batch's console echoes reach the console writer when the batch ends, in the order of its
// messages and the same as when each message is handled on its own: handed over once a batch,
// not once a message, they lose nothing and keep their order.
TEST(ReplyBatch, EchoesOfOneBatchLeaveTogetherAsTheMessagesWouldOneByOne) {
  testutil::TempDir dir;
  testutil::UdpEnd end("127.0.0.1");  // the joins' replies, both runs
  auto consoleOf = [&](bool batched) {
    const std::string name = dir.file(batched ? "batched.txt" : "one-by-one.txt");
    std::FILE* console = std::fopen(name.c_str(), "w");
    std::string text;
    {
      PeerServiceInProcess service(0);
      service.log().setConsole(console);
      service.log().startConsoleWriter(1000);
      UdpSocket socket;
      EXPECT_TRUE(socket.create());
      EXPECT_TRUE(socket.bindAny(0));
      RequestHandler& handler = service.connMgr().handler();
      if (batched) handler.beginBatch(socket.fd());
      for (int s = 0; s < 4; ++s) {
        const Endpoint e(htonl((10u << 24) | static_cast<uint32_t>(s + 1)), static_cast<uint16_t>(end.port()));
        const Peer me(e, e, e);
        const JoinMsg join(me, "sender" + std::to_string(s),
                           {PeerServiceInProcess::file(1 + s % 2), PeerServiceInProcess::file(3)});
        Datagram d;
        d.bytes = join.encode();
        d.length = d.bytes.size();
        d.from = Endpoint(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(end.port()));
        d.socket = socket.fd();
        handler.handleDatagram(d);
      }
      service.log().flushConsole();
      if (batched) {
        std::ifstream in(name);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "")
            << "echoed before the batch ended";
        handler.endBatch();
      }
      service.log().flushConsole();
      std::ifstream in(name);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::fclose(console);
    return text;
  };
  const std::string oneByOne = consoleOf(false);
  EXPECT_NE(oneByOne.find("Added a new peer "), std::string::npos);
  EXPECT_EQ(consoleOf(true), oneByOne);
}

}  // namespace
}  // namespace tracker
