#include "peerservice/locality_figures.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace tracker;

namespace {

Peer at(const char* address, float latitude, float longitude) {
  Peer p(inet_addr(address), 4000);
  p.location.latitude = latitude;
  p.location.longitude = longitude;
  return p;
}

// The requester in Rome; the answer lists the requester itself, a peer in its /24 in Rome,
// one in Paris (other /16) and one the table does not place.
struct Answer {
  Peer requester = at("10.1.2.3", 41.9f, 12.5f);
  std::vector<Peer> peers{requester, at("10.1.2.9", 41.9f, 12.5f), at("10.7.0.1", 48.8566f, 2.3522f),
                          at("10.1.9.9", 0, 0)};
  bool sameCountry[4] = {true, true, false, true};
};

// Handler threads record at once into the same strategy: every figure is the exact sum, so
// nothing is lost between threads that share a slot or not (and the sanitizer sees no race).
TEST(LocalityFigures, ThreadsRecordingAtOnceLoseNothing) {
  LocalityFigures figures;
  const Answer a;
  constexpr int kThreads = 24;  // more than the slots: some threads share one
  constexpr int kAnswers = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAnswers; ++i) figures.record(2, a.requester, &a.requester.location, a.peers, a.sameCountry);
    });
  }
  for (std::thread& t : threads) t.join();

  const uint64_t n = uint64_t{kThreads} * kAnswers;
  const LocalityFigures::Reading r = figures.read(2);
  EXPECT_EQ(r.answers, n);
  EXPECT_EQ(r.peers, 3 * n);  // the requester itself is left out
  EXPECT_EQ(r.unknown, n);
  EXPECT_EQ(r.sameCountry, 2 * n);
  EXPECT_EQ(r.samePrefix24, n);
  EXPECT_EQ(r.samePrefix16, 2 * n);
  EXPECT_EQ(r.buckets[0], n);  // Rome itself: 0 km, in the first bucket
  EXPECT_EQ(r.buckets[9], n);  // Paris: about 1106 km, in (1000, 2500]
  uint64_t distances = 0;
  for (uint64_t b : r.buckets) distances += b;
  EXPECT_EQ(distances, 2 * n);
  EXPECT_NEAR(r.sumKm / static_cast<double>(n), 1106, 5);
  EXPECT_EQ(figures.read(0).answers, 0u);
  EXPECT_EQ(figures.read(1).answers, 0u);
  EXPECT_EQ(figures.readAll().peers, 3 * n);
}

// With a sample of N, each thread measures one answer in N; without a location copy no peer
// counts as in the requester's country; a strategy code the matching does not know is random.
TEST(LocalityFigures, ASampleOfNMeasuresOneAnswerInNOnEachThread) {
  const Answer a;
  const struct {
    int sample;
    int answers;
    uint64_t measured;
  } cases[] = {{1, 7, 7}, {3, 9, 3}, {3, 8, 2}, {0, 5, 5}, {1000, 999, 0}};
  for (const auto& c : cases) {
    LocalityFigures figures(c.sample);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < c.answers; ++i) figures.answered(7, a.requester, &a.requester.location, a.peers, nullptr);
      });
    }
    for (std::thread& t : threads) t.join();
    const LocalityFigures::Reading r = figures.read(0);
    EXPECT_EQ(r.answers, 2 * c.measured) << c.sample << " " << c.answers;
    EXPECT_EQ(r.peers, 3 * 2 * c.measured) << c.sample;
    EXPECT_EQ(r.sameCountry, 0u) << c.sample;
  }
}

}  // namespace
