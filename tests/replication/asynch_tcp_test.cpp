/*
 * Runs AsynchTCP channels over loopback, in listening and connecting mode, against each other and
 * against plain sockets. A listening channel starts pending and becomes connected in the
 * background once the expected host arrives. Traffic is allowed only after the owner sets it to
 * established, and an error or timeout turns it broken. The tests follow these steps through
 * getStatus and the text in the captured log, so the wording of log messages is part of what they
 * check. Since connections complete in the background, those states are polled for rather than
 * read once.
 */
#include "replication/asynch_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "replication_test_support.h"

namespace {

using tracker::AsynchTCP;
using tracker::ChannelOptions;

class AsynchTCPTest : public ::testing::Test {
 protected:
  ChannelOptions options(const std::string& local = "127.0.0.1", int64_t downTimeoutMs = 5000) {
    ChannelOptions o;
    o.localAddress = local;
    o.downTimeoutMs = downTimeoutMs;
    // The channel keeps logging through this pointer up to its destructor, so the captured log
    // must outlive it.
    o.log = &captured.log();
    return o;
  }

  // A listening and a connecting channel joined on loopback, both taken over.
  void makePair(int64_t downTimeoutMs = 5000) {
    port = reptest::freePortBase(1) + 1;
    // The listener comes first because its port is open when the constructor returns. A connector
    // started earlier could be refused and would turn broken for good.
    listener = std::make_unique<AsynchTCP>(AsynchTCP::kListenMode, "127.0.0.1", port, options("127.0.0.1", downTimeoutMs));
    connector = std::make_unique<AsynchTCP>(AsynchTCP::kConnectMode, "127.0.0.1", port, options("127.0.0.1", downTimeoutMs));
    ASSERT_TRUE(reptest::waitUntil([&] {
      return listener->getStatus() == AsynchTCP::kConnected && connector->getStatus() == AsynchTCP::kConnected;
    }));
    // Plays the part of the handler that takes a channel over. Until this is set, both sides
    // refuse to send or receive.
    listener->setStatus(AsynchTCP::kEstablished);
    connector->setStatus(AsynchTCP::kEstablished);
  }

  // Member order matters: the log file lives in dir, and the channels write to captured. Members
  // are destroyed in reverse, so the channels go first and the directory last.
  testutil::TempDir dir;
  reptest::CapturedLog captured{dir.file("repl.log")};
  int port = 0;
  std::unique_ptr<AsynchTCP> listener;
  std::unique_ptr<AsynchTCP> connector;
};

TEST_F(AsynchTCPTest, ConnectToTrackerThatIsNotRunningBreaks) {
  const int port = reptest::unusedPort();
  AsynchTCP channel(AsynchTCP::kConnectMode, "127.0.0.1", port, options());
  // The refusal is found in the background, so the status has to be polled.
  ASSERT_TRUE(reptest::waitUntil([&] { return channel.getStatus() == AsynchTCP::kBroken; }));
  EXPECT_TRUE(captured.contains("AsynchTCP::do_connect(): connecting to tracker 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(captured.contains("AsynchTCP::do_connect(): error in connect(): ip_addr=127.0.0.1, err=" +
                                std::to_string(ECONNREFUSED)));
}

TEST_F(AsynchTCPTest, ListenOnPortInUseBreaksAndKeepsListenSocketUntilDestroyed) {
  const int port = reptest::freePortBase(1) + 1;
  tracker::UniqueFd occupant = reptest::tcpListen("127.0.0.1", port);
  ASSERT_TRUE(occupant.valid());
  {
    AsynchTCP channel(AsynchTCP::kListenMode, "127.0.0.2", port, options());
    // No waiting is needed: binding happens inside the constructor, so a failure shows at once.
    EXPECT_EQ(channel.getStatus(), AsynchTCP::kBroken);
    EXPECT_TRUE(captured.contains("AsynchTCP::do_listen(): error in bind(): err=" + std::to_string(EADDRINUSE)));
    EXPECT_FALSE(captured.contains("closed listen_sock"));
  }
  // The inner scope has ended the channel, and only now may the log report the listen socket as
  // closed.
  EXPECT_TRUE(captured.contains("AsynchTCP::~AsynchTCP(): closed listen_sock successfully"));
}

TEST_F(AsynchTCPTest, ReceivesAreLimitedToOneBuffer) {
  makePair();
  // Exactly the limit of 10240 bytes, which must still arrive in one block.
  const std::string data = reptest::sampleContent(AsynchTCP::kTempBuffSize, 1);
  ASSERT_TRUE(connector->syncSend(data.data(), data.size()).ok());
  auto block = listener->syncReceive(AsynchTCP::kTempBuffSize);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(std::string(block->data, block->length), data);
  EXPECT_EQ(listener->getStatus(), AsynchTCP::kEstablished);

  // One byte more is refused outright, and the misuse breaks the channel although the connection
  // itself is sound.
  EXPECT_FALSE(listener->syncReceive(AsynchTCP::kTempBuffSize + 1).ok());
  EXPECT_EQ(listener->getStatus(), AsynchTCP::kBroken);
  EXPECT_TRUE(captured.contains(
      "AsynchTCP::synch_receive(): WEIRED!!! it must be already known that we can not read more than "
      "(TEMP_BUFF_SIZE=)10240 bytes in one call\n"));
}

TEST_F(AsynchTCPTest, AsynchReceiveOnIdleChannelReturnsNothingAndKeepsStatus) {
  makePair();
  // Having no data is a success with length 0, not an error. Callers must tell the two apart by
  // the length.
  auto block = connector->asyncReceive(1);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->length, 0u);
  EXPECT_EQ(connector->getStatus(), AsynchTCP::kEstablished);

  const char k = 'k';
  ASSERT_TRUE(listener->syncSend(&k, 1).ok());
  // The byte may not have arrived at the first try, so empty results are simply retried.
  ASSERT_TRUE(reptest::waitUntil([&] {
    auto b = connector->asyncReceive(1);
    return b && b->length == 1 && b->data[0] == 'k';
  }));
}

TEST_F(AsynchTCPTest, OtherSideClosedBreaksTheChannel) {
  makePair();
  listener.reset();
  for (auto receive : {&AsynchTCP::syncReceive, &AsynchTCP::asyncReceive}) {
    SCOPED_TRACE(receive == &AsynchTCP::syncReceive ? "synch" : "asynch");
    // The first round leaves the channel broken. Without this reset the second would fail on the
    // status check and never reach recv().
    connector->setStatus(AsynchTCP::kEstablished);
    // The close may take a moment to arrive, and until then asyncReceive can succeed with nothing.
    ASSERT_TRUE(reptest::waitUntil([&] { return !((*connector).*receive)(1).ok(); }));
    EXPECT_EQ(connector->getStatus(), AsynchTCP::kBroken);
  }
  EXPECT_TRUE(captured.contains("AsynchTCP::synch_receive(): error in recv(): socket is already closed, ip_addr=127.0.0.1\n"));
  EXPECT_TRUE(captured.contains("AsynchTCP::asynch_receive(): error in recv(): socket is already closed, ip_addr=127.0.0.1\n"));
  // A broken channel refuses further traffic without touching the socket.
  const char k = 'k';
  EXPECT_FALSE(connector->syncSend(&k, 1).ok());
  EXPECT_TRUE(captured.contains("AsynchTCP::synch_send(): connection is not established\n"));
}

TEST_F(AsynchTCPTest, TrafficIsRefusedBeforeTheHandlerTakesTheChannelOver) {
  port = reptest::freePortBase(1) + 1;
  AsynchTCP a(AsynchTCP::kListenMode, "127.0.0.1", port, options());
  AsynchTCP b(AsynchTCP::kConnectMode, "127.0.0.1", port, options());
  // Only the listening side is awaited. The other may still be connecting, but it is not
  // established in either state.
  ASSERT_TRUE(reptest::waitUntil([&] { return a.getStatus() == AsynchTCP::kConnected; }));
  const char k = 'k';
  EXPECT_FALSE(b.syncSend(&k, 1).ok());
  EXPECT_FALSE(a.syncReceive(1).ok());
  EXPECT_FALSE(a.asyncReceive(1).ok());
  // A refusal leaves the status alone, unlike a failure on an established channel, so the handler
  // can still take the channel over.
  EXPECT_EQ(a.getStatus(), AsynchTCP::kConnected);
  // One send and two receives were refused, and each logs the message once.
  EXPECT_EQ(captured.count("connection is not established"), 3u);
}

TEST_F(AsynchTCPTest, LargeSendWaitsForTheReceiverWithoutLosingBytes) {
  makePair();
  const std::string data = reptest::sampleContent(3 * 1024 * 1024 + 17, 2);  // far beyond socket buffers
  // Sending needs its own thread: syncSend blocks once the socket buffers are full, and this
  // thread has to drain them.
  std::thread sender([&] { EXPECT_TRUE(connector->syncSend(data.data(), data.size()).ok()); });
  std::string got;
  while (got.size() < data.size()) {
    // Never asks for more than the limit or than is left, as waiting for bytes that are not coming
    // would time out. With full blocks, 3145745 bytes take 307 receives of 10240 and a last one of
    // 2065.
    auto block = listener->syncReceive(std::min(AsynchTCP::kTempBuffSize, data.size() - got.size()));
    ASSERT_TRUE(block.ok());
    got.append(block->data, block->length);
  }
  sender.join();
  // Compared as a bool so that a mismatch does not print two strings of 3 MB.
  EXPECT_TRUE(got == data);
}

TEST_F(AsynchTCPTest, UnexpectedHostIsRejectedAndTheExpectedOneAccepted) {
  port = reptest::freePortBase(1) + 1;
  AsynchTCP channel(AsynchTCP::kListenMode, "127.0.0.2", port, options());
  ASSERT_EQ(channel.getStatus(), AsynchTCP::kPending);

  // The connect itself succeeds because the kernel completes the handshake before the channel sees
  // the address. The rejection shows only as a close, which the next read returns as empty.
  tracker::UniqueFd stranger = reptest::tcpConnect("127.0.0.3", "127.0.0.1", port);
  ASSERT_TRUE(stranger.valid());
  EXPECT_EQ(reptest::receiveBytes(stranger.get(), 1), "");  // closed by the channel
  EXPECT_TRUE(captured.waitFor("rejected a connection on port " + std::to_string(port) + " from host 127.0.0.3"));
  // A rejected host must not use up the channel, which goes on waiting for the expected one.
  EXPECT_EQ(channel.getStatus(), AsynchTCP::kPending);

  tracker::UniqueFd expected = reptest::tcpConnect("127.0.0.2", "127.0.0.1", port);
  ASSERT_TRUE(expected.valid());
  ASSERT_TRUE(reptest::waitUntil([&] { return channel.getStatus() == AsynchTCP::kConnected; }));
  EXPECT_TRUE(captured.contains("AsynchTCP::do_listen(): accepted a connection on port " + std::to_string(port) +
                                " from host 127.0.0.2\n"));
}

TEST_F(AsynchTCPTest, ConnectingSideUsesItsOwnAddress) {
  port = reptest::freePortBase(1) + 1;
  AsynchTCP listening(AsynchTCP::kListenMode, "127.0.0.5", port, options("127.0.0.1"));
  AsynchTCP connecting(AsynchTCP::kConnectMode, "127.0.0.1", port, options("127.0.0.5"));
  ASSERT_TRUE(reptest::waitUntil([&] {
    return listening.getStatus() == AsynchTCP::kConnected && connecting.getStatus() == AsynchTCP::kConnected;
  }));
  EXPECT_TRUE(captured.contains("from host 127.0.0.5\n"));
}

TEST_F(AsynchTCPTest, ReceiveGivesUpWhenThePeerStallsMidTransfer) {
  makePair(/*downTimeoutMs=*/300);
  ASSERT_TRUE(connector->syncSend("ab", 2).ok());
  // Two of the four bytes are there, but a partial block is not handed out: the call waits for the
  // rest, times out after 300 ms and breaks the channel.
  EXPECT_FALSE(listener->syncReceive(4).ok());
  EXPECT_EQ(listener->getStatus(), AsynchTCP::kBroken);
  EXPECT_TRUE(captured.contains("AsynchTCP::synch_receive(): error in recv(): timed out after 300 ms"));
}

TEST_F(AsynchTCPTest, SendGivesUpWhenThePeerStopsReading) {
  makePair(/*downTimeoutMs=*/300);
  const std::string data(32 * 1024 * 1024, 'z');  // more than both socket buffers hold
  // Nobody reads on the listener, so the send stalls when the buffers are full and must end by the
  // timeout instead of hanging.
  EXPECT_FALSE(connector->syncSend(data.data(), data.size()).ok());
  EXPECT_EQ(connector->getStatus(), AsynchTCP::kBroken);
  EXPECT_TRUE(captured.contains("AsynchTCP::synch_send(): error in send(): timed out after 300 ms"));
}

TEST_F(AsynchTCPTest, DestroyingAPendingChannelAbandonsTheAccept) {
  port = reptest::freePortBase(1) + 1;
  auto channel = std::make_unique<AsynchTCP>(AsynchTCP::kListenMode, "127.0.0.2", port, options());
  ASSERT_EQ(channel->getStatus(), AsynchTCP::kPending);
  // No host ever connects, so the destructor has to end the waiting accept by itself. If it did
  // not, this line would hang.
  channel.reset();
  EXPECT_TRUE(captured.contains("AsynchTCP::~AsynchTCP(): closed listen_sock successfully"));
  // The port is free again at once for the replacement channel.
  AsynchTCP again(AsynchTCP::kListenMode, "127.0.0.2", port, options());
  // Pending proves that the bind worked; a port still held would have made the channel broken
  // straight away.
  EXPECT_EQ(again.getStatus(), AsynchTCP::kPending);
}

// The handler replaces a broken channel on every poll while the other tracker is down: each
// channel's named locks must go with it, or the process-wide registry grows without bound.
TEST_F(AsynchTCPTest, RecreatingAChannelTenThousandTimesKeepsTheLockRegistryBounded) {
  // A port held by a bound socket that never listens: every connect is refused, no other
  // program can start listening there meanwhile, and the kernel never picks it as a source
  // port (which would let a connect to it succeed by connecting to itself).
  tracker::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  // The port stays 0, so bind picks a free one, and getsockname then reads back which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int deadPort = ntohs(sa.sin_port);
  auto make = [&] { return std::make_unique<AsynchTCP>(AsynchTCP::kConnectMode, "127.0.0.1", deadPort, options()); };
  auto channel = make();
  // Counted with one channel alive. The loop also ends with one alive, so the two sizes can be
  // compared directly.
  const size_t before = openutils::lockRegistrySize();
  for (int i = 0; i < 10000; ++i) {
    // A refused connect fails within microseconds; poll finely so the loop stays short.
    for (int spin = 0; spin < 100000 && channel->getStatus() != AsynchTCP::kBroken; ++spin) {
      // The bound of 100000 rounds allows at least two seconds per channel before the assertion
      // below fails.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ASSERT_EQ(channel->getStatus(), AsynchTCP::kBroken);
    // Destroys the old channel before the new one is built. Assigning alone would build first and
    // have two alive for a moment.
    channel.reset();
    channel = make();
  }
  EXPECT_EQ(openutils::lockRegistrySize(), before);
  // The name is made from the object's address, so it is taken while the channel still exists and
  // looked up again after it is gone.
  const std::string sock = openutils::objectLockName(channel.get(), "-sock");
  EXPECT_TRUE(openutils::lockExists(sock));
  channel.reset();
  EXPECT_FALSE(openutils::lockExists(sock));
  // A channel holds two registered locks, the "-sock" one among them, and both must go with it.
  EXPECT_EQ(openutils::lockRegistrySize(), before - 2);
}

}  // namespace
