#include "peerservice/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "peerservice/conn_mgr.h"
#include "peerservice/receiver.h"
#include "protocol/membership_msgs.h"
#include "support/process.h"

using namespace tracker;

namespace {

class Recorder : public DatagramProcessor {
 public:
  void handleDatagram(const Datagram& d) override {
    const int now = ++inside;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (blockMs) std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
    --inside;
    bytes += d.length;
    ++handled;
  }
  bool mayBlock(const Datagram& d) const override { return d.length == blockingLength; }
  std::atomic<int> handled{0};
  std::atomic<int> inside{0};
  std::atomic<int> most{0};  // the most handlers inside at once
  std::atomic<size_t> bytes{0};
  int blockMs = 0;
  size_t blockingLength = 0;  // datagrams of this length may block
};

// A LeaveAck datagram: a bare 40-byte header.
bool add(ThreadPool& pool) {
  const std::vector<uint8_t> d = LeaveAckMsg(Peer(), FileId()).encode();
  return pool.addWork(d.data(), d.size(), Endpoint(), -1);
}

TEST(ThreadPool, HandlersAreNamedByIndexAndHandleEveryMessage) {
  Recorder r;
  ThreadPool pool(3, 128, r);
  ASSERT_EQ(pool.handlers().size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.handlers()[i]->getName(), std::to_string(i));
  for (int i = 0; i < 50; ++i) {
    while (!add(pool)) std::this_thread::yield();  // more than may wait at once
  }
  EXPECT_TRUE(testutil::eventually(5000, [&] { return r.handled == 50; }));
  EXPECT_EQ(r.bytes, 50u * 40u);
}

TEST(ThreadPool, WithoutHandlersTheListFillsAndDropsTheRest) {
  Recorder r;
  ThreadPool pool(0, 5, r);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(add(pool), i < 5) << i;
  EXPECT_EQ(pool.waiting(), 5u);
  EXPECT_EQ(pool.dropped(), 4u);
  EXPECT_EQ(pool.waitForRoom(std::chrono::milliseconds(10)), 0u);
  ThreadPool none(0, 0, r);
  EXPECT_FALSE(add(none));
  EXPECT_EQ(none.waiting(), 0u);
}

// A receiver whose socket is dry handles what waits on its own thread, a share at a time,
// up to the first datagram that may block: that one, and all behind it, wait for a handler.
TEST(ThreadPool, ADryReceiverHandlesWhatWaitsUpToWhatMayBlock) {
  Recorder r;
  ThreadPool pool(0, 64, r);  // no handler: only the helping thread takes anything
  EXPECT_FALSE(pool.helpOnce());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(add(pool));
  int calls = 0;
  while (pool.helpOnce()) ++calls;
  EXPECT_EQ(r.handled, 20);
  EXPECT_EQ(calls, 3);  // 8, 8, 4: a handler's take at most
  EXPECT_EQ(pool.waiting(), 0u);
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(add(pool)) << "slot " << i << " came back";
  while (pool.helpOnce()) {
  }

  r.handled = 0;
  r.blockingLength = 41;
  const std::vector<uint8_t> slow(41, 0);
  ASSERT_TRUE(add(pool));
  ASSERT_TRUE(add(pool));
  ASSERT_TRUE(pool.addWork(slow.data(), slow.size(), Endpoint(), -1));
  ASSERT_TRUE(add(pool));
  EXPECT_TRUE(pool.helpOnce());
  EXPECT_EQ(r.handled, 2);
  EXPECT_FALSE(pool.helpOnce()) << "the list's head may block";
  EXPECT_EQ(pool.waiting(), 2u);
}

TEST(ThreadPool, HandlersWorkInParallel) {
  Recorder r;
  r.blockMs = 100;
  ThreadPool pool(8, 128, r);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(add(pool));
  ASSERT_TRUE(testutil::eventually(5000, [&] { return r.handled == 8; }));
  EXPECT_GT(r.most, 1);
}

// Handlers beyond the limit are not woken: a burst is worked off by the limit's worth of
// handlers, and none of it is left behind.
TEST(ThreadPool, RunningLimitBoundsTheHandlersWokenForABurst) {
  Recorder r;
  r.blockMs = 20;
  ThreadPool pool(8, 128, r, 2);
  ASSERT_TRUE(testutil::eventually(5000, [&] { return pool.sleeping() == 8; }));
  const std::vector<uint8_t> d = LeaveAckMsg(Peer(), FileId()).encode();
  std::vector<ThreadPool::Incoming> burst(12, ThreadPool::Incoming{d.data(), d.size(), Endpoint()});
  ASSERT_EQ(pool.addWork(burst.data(), burst.size(), -1), 12u);
  ASSERT_TRUE(testutil::eventually(5000, [&] { return r.handled == 12; }));
  EXPECT_EQ(r.most, 2);
}

// A quiet spell's datagram wakes the handler that went to sleep last, not the one asleep the
// longest: one warm thread then handles them all instead of each in turn.
TEST(ThreadPool, TheHandlerThatSleptLastIsWokenFirst) {
  struct Threads : DatagramProcessor {
    void handleDatagram(const Datagram&) override {
      std::lock_guard<std::mutex> guard(mutex);
      seen.insert(std::this_thread::get_id());
      ++handled;
    }
    std::mutex mutex;
    std::set<std::thread::id> seen;  // guarded by mutex
    int handled = 0;                 // guarded by mutex
  } threads;
  ThreadPool pool(6, 16, threads);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(testutil::eventually(5000, [&] { return pool.sleeping() == 6; })) << i;
    ASSERT_TRUE(add(pool));
    ASSERT_TRUE(testutil::eventually(5000, [&] {
      std::lock_guard<std::mutex> guard(threads.mutex);
      return threads.handled == i + 1;
    }));
  }
  std::lock_guard<std::mutex> guard(threads.mutex);
  EXPECT_EQ(threads.seen.size(), 1u);
}

// A receive batch is queued sender by sender, each sender's datagrams in the order they came,
// so that the handlers' takes and reply batches keep a sender's requests together.
TEST(ThreadPool, ABatchIsQueuedSenderBySenderInTheOrderEachSent) {
  const uint8_t bytes[8] = {};
  const Endpoint a(0x0100007f, 4000);
  const Endpoint b(0x0100007f, 3000);  // the same address from another port: another sender
  const Endpoint c(0x0200007f, 4000);
  const std::vector<Endpoint> from = {a, c, b, a, c, a, b};
  std::vector<ThreadPool::Incoming> batch;
  for (size_t i = 0; i < from.size(); ++i) batch.push_back({bytes + i, i, from[i]});  // length: its place
  std::vector<uint64_t> keys;
  std::vector<ThreadPool::Incoming> scratch;
  Receiver::groupBySender(batch, keys, scratch);

  ASSERT_EQ(batch.size(), from.size());
  auto sameSender = [](const ThreadPool::Incoming& x, const ThreadPool::Incoming& y) {
    return x.from.addr == y.from.addr && x.from.port == y.from.port;
  };
  size_t runs = 1;
  for (size_t i = 1; i < batch.size(); ++i) {
    if (sameSender(batch[i - 1], batch[i])) {
      EXPECT_LT(batch[i - 1].length, batch[i].length) << "a sender's datagrams keep their order";
    } else {
      ++runs;
    }
  }
  EXPECT_EQ(runs, 3u) << "one run per sender";
  for (const auto& in : batch) {
    EXPECT_EQ(in.data, bytes + in.length) << "each datagram keeps its bytes";
    EXPECT_TRUE(sameSender(in, {nullptr, 0, from[in.length]})) << "and its sender";
  }
}

// Without RUNNING_HANDLERS the handlers awake at once leave each receiver a processor, but
// never fall below two (one may wait on the database) or above the processors.
TEST(ThreadPool, DefaultRunningLimitLeavesTheReceiversTheirProcessors) {
  struct Case {
    int processors, receivers, running;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{2, 1, 2}, Case{2, 4, 2}, Case{4, 1, 3}, Case{7, 1, 6}, Case{7, 4, 3},
                        Case{7, 7, 2}, Case{15, 1, 14}, Case{8, 0, 8}, Case{0, 1, 1}}) {
    EXPECT_EQ(ConnMgr::defaultRunningHandlers(c.processors, c.receivers), c.running)
        << c.processors << " processors, " << c.receivers << " receivers";
  }
}

// A handler held in the middle of a datagram while the pool is stopped: stop() returns only
// after the handler finished it and ended, so the caller may then destroy what handlers use.
// The hold lets the handler go when stop() has returned, or after a bounded wait; a stop that
// waits for it returns only after that wait.
TEST(ThreadPool, StopWaitsForTheDatagramInHand) {
  struct Held : DatagramProcessor {
    void handleDatagram(const Datagram&) override {
      std::unique_lock<std::mutex> lock(m);
      entered = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopReturned; });
      finished = true;
    }
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool stopReturned = false;
    std::atomic<bool> finished{false};
  } held;
  ThreadPool pool(2, 16, held);
  ASSERT_TRUE(add(pool));
  {
    std::unique_lock<std::mutex> lock(held.m);
    ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.entered; }));
  }
  pool.stop();
  const bool finishedAtStop = held.finished;
  const int busyAtStop = pool.busy();
  {
    std::lock_guard<std::mutex> lock(held.m);
    held.stopReturned = true;
  }
  held.cv.notify_all();
  EXPECT_TRUE(finishedAtStop);
  EXPECT_EQ(busyAtStop, 0);
  for (const auto& h : pool.handlers()) EXPECT_FALSE(h->started()) << h->getName();  // joined
}

}  // namespace
