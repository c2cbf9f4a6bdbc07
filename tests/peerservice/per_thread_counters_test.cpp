#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/per_thread.h"
#include "base/traffic_counters.h"
#include "peerservice/message_counters.h"
#include "support/test_util.h"

using namespace tracker;

namespace {

constexpr auto kQuery = static_cast<uint8_t>(MsgType::kQuery);

using testutil::countOf;

// The counters that every handler adds to on every datagram, each counted by more threads
// than there are slots (so some threads share one) while a reader sums them: nothing is lost,
// and no sum read meanwhile goes back or passes the final total.
TEST(PerThreadCounters, ThreadsCountingAtOnceLoseNothingAndReadersSeeNoMoreThanTheTotal) {
  testutil::TempDir dir;
  Logger quiet(dir.file("quiet.log"), 5);  // no STATS lines: the datagrams take no number
  Logger stats(dir.file("stats.log"), 0);  // STATS lines: each datagram numbered
  MessageCounters messages;
  TrafficCounters bytes(quiet);
  TrafficCounters datagrams(quiet);
  TrafficCounters numbered(stats);
  struct Case {
    const char* name;
    std::function<void(int thread)> add;
    std::function<uint64_t()> read;
    uint64_t each;  // what one add adds to the figure read
  };
  const Case cases[] = {
      {"received", [&](int) { messages.countReceived(kQuery); }, [&] { return messages.received(kQuery); }, 1},
      {"sent, a code the protocol does not define", [&](int) { messages.countSent(200); },
       [&] { return messages.sent(200); }, 1},
      {"unparsable", [&](int) { messages.countUnparsable(); }, [&] { return messages.unparsable(); }, 1},
      {"handling times", [&](int t) { messages.handlingHere(kQuery).record(std::chrono::microseconds(t * 37)); },
       [&] { return messages.handling(kQuery).count; }, 1},
      {"traffic bytes", [&](int t) { t % 2 ? bytes.addReceivedBytes(3) : bytes.addSentBytes(3); },
       [&] { return static_cast<uint64_t>(bytes.bytesReceived() + bytes.bytesSent()); }, 3},
      {"traffic datagrams", [&](int t) { t % 2 ? datagrams.addReceivedBytes(1) : datagrams.addSentBytes(1); },
       [&] { return datagrams.messageCount(); }, 1},
      {"numbered datagrams", [&](int) { numbered.addSentBytes(7); }, [&] { return numbered.messageCount(); }, 1},
  };
  constexpr int kThreads = PerThread<int>::kSlots + 8;
  constexpr int kEach = 2000;
  for (const Case& c : cases) {
    const uint64_t total = c.each * kThreads * kEach;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) c.add(t);
        running.fetch_sub(1);
      });
    }
    uint64_t last = 0;
    int reads = 0;
    while (running.load() > 0) {
      const uint64_t now = c.read();
      EXPECT_GE(now, last) << c.name;
      EXPECT_LE(now, total) << c.name;
      last = now;
      ++reads;
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(c.read(), total) << c.name << " (" << reads << " reads meanwhile)";
  }
  // Each numbered datagram's hundredth wrote its line.
  EXPECT_EQ(countOf(testutil::readFile(stats.fileName()), "Overhead | "), kThreads * kEach / 100);
  EXPECT_EQ(testutil::readFile(quiet.fileName()).find("Overhead | "), std::string::npos);
}

}  // namespace
