// LocalityFigures counts what the answers to queries achieve, per matching strategy: how
// far (great-circle) the handed-out peers are from the requester, how many share its country
// and its /24 and /16, and how many could not be placed (no location on either side: counted
// apart, never as distance 0). Recording is relaxed atomic additions into the calling
// thread's slot (PerThread), so handler threads neither lock nor share a line; a read sums
// the slots, each figure exact, taken one after another while others record.
//
// Owned by the composition root; handler threads record, the metrics and the dashboard read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/great_circle.h"
#include "base/per_thread.h"
#include "protocol/peer.h"

namespace tracker {

class GeoIndexCache;

class LocalityFigures {
 public:
  // Distance buckets: kDistanceBoundsKm, then the overflow bucket.
  static constexpr size_t kBuckets = kDistanceBuckets;
  // Strategy codes as the content map has them: 0 random, 1 network order, 2 geolocation
  // order (any other code orders at random).
  static constexpr int kStrategies = 3;

  // Measures one answered query in sampleEvery on each thread (1: every one).
  explicit LocalityFigures(int sampleEvery = 1) : sampleEvery_(sampleEvery < 1 ? 1 : sampleEvery) {}

  // A query of requester (its location: null or (0, 0) when unknown) was answered with
  // `peers` under `strategy`; the peers' countries come from geo's copy of the location table
  // (none: no peer counts as in the requester's country). Measured when it is this thread's
  // turn; no lock, no allocation for answers of up to 32 peers.
  void answered(int strategy, const Peer& requester, const GeoData* where, const std::vector<Peer>& peers,
                const GeoIndexCache* geo);

  // The measuring itself, with sameCountry[i] telling whether peers[i] is in the requester's
  // country. The requester itself, when listed, is left out.
  void record(int strategy, const Peer& requester, const GeoData* where, const std::vector<Peer>& peers,
              const bool* sameCountry);

  struct Reading {
    uint64_t answers = 0;
    uint64_t peers = 0;    // handed out, the requester itself not counted
    uint64_t unknown = 0;  // of those, without a distance (either side not placed)
    std::array<uint64_t, kBuckets> buckets{};  // per bucket, not cumulative
    double sumKm = 0;
    uint64_t sameCountry = 0;
    uint64_t samePrefix24 = 0;
    uint64_t samePrefix16 = 0;

    Reading& operator+=(const Reading& other);
  };
  Reading read(int strategy) const;
  // Over every strategy.
  Reading readAll() const;

  static const char* strategyName(int strategy);

 private:
  struct Slot {
    std::atomic<uint64_t> answers{0};
    std::atomic<uint64_t> peers{0};
    std::atomic<uint64_t> unknown{0};
    std::array<std::atomic<uint64_t>, kBuckets> buckets{};
    std::atomic<uint64_t> sumMetres{0};
    std::atomic<uint64_t> sameCountry{0};
    std::atomic<uint64_t> samePrefix24{0};
    std::atomic<uint64_t> samePrefix16{0};
  };

  const int sampleEvery_;
  PerThread<std::array<Slot, kStrategies>> slots_;  // a thread's slot: one Slot per strategy
};

}  // namespace tracker
