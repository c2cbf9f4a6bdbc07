// Stopping the peer service while a handler is in the middle of a datagram: the stop returns
// only once that datagram is done, so what the handlers use (the content map above all) can
// be destroyed right after it, as the tracker does when it stops. A hook holds the handler
// until the stop has returned or a bounded wait is over; a stop that does not wait returns
// while the handler is still held, and the sanitizer build then sees the handler use the
// content map that the test destroyed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "peerservice/in_process_service.h"
#include "peerservice/udp_socket.h"
#include "support/udp_end.h"

namespace tracker {
namespace {

// Holds the handler that reports an update until released or until the wait runs out.
class HoldingListener : public UpdateListener {
 public:
  void updateReported(const UpdateMsg&) override {
    std::unique_lock<std::mutex> lock(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return released_; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

class PeerServiceStop : public ::testing::TestWithParam<bool> {};

TEST_P(PeerServiceStop, WaitsForTheDatagramInHandBeforeWhatItUsesGoes) {
  testutil::TempDir dir;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> null(std::fopen("/dev/null", "w"), &std::fclose);
  Logger log(dir.file("server.log"), 5);
  log.setConsole(null.get());
  TrafficCounters traffic(log);
  const FileId file = PeerServiceInProcess::file(1);
  SetMedia media;
  media.add(file);
  contenttest::RecordingMonitor monitor;
  auto content = std::make_unique<ContentMap>(log, media, monitor, 0);
  AlwaysPrimary role;
  PeerStatistics stats;
  HoldingListener listener;
  ServiceContext ctx;
  ctx.log = &log;
  ctx.content = content.get();
  ctx.role = &role;
  ctx.traffic = &traffic;
  ctx.stats = &stats;
  ctx.updates = &listener;
  ConnMgr::Options options;
  options.numThreads = 4;
  options.handleInReceivers = GetParam();
  ConnMgr connMgr(ctx, options);
  UdpSocket socket;
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.bindAny(0));
  connMgr.startReceiving({&socket});

  testutil::UdpEnd end("127.0.0.1");
  const Endpoint self(htonl(INADDR_LOOPBACK), end.port());
  const Peer me(self, self, self);
  // The update is reported to the listener before the peer is added to the file.
  end.send("127.0.0.1", static_cast<uint16_t>(socket.localPort()), UpdateMsg(me, file, "held", {}, 2, 1000).encode());
  ASSERT_TRUE(listener.waitEntered());

  connMgr.stop();
  const int busyAtStop = connMgr.pool().busy();
  const int64_t entriesAtStop = content->entryCount();
  // What the tracker does next when it stops: the handlers' objects go.
  content.reset();
  listener.release();
  EXPECT_EQ(busyAtStop, 0);
  EXPECT_EQ(entriesAtStop, 1);  // the held update was finished, to the file
  EXPECT_EQ(stats.updateCount.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(PoolOrReceivers, PeerServiceStop, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HandledInReceivers" : "HandledInPool"; });

}  // namespace
}  // namespace tracker
