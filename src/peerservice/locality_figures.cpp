/*
 * Turns answered queries into figures, per strategy, on how near the handed-out peers are. On a
 * sampled turn, answered finds out which peers share the requester's country and hands the flags
 * to record, which tallies the answer in local variables and then adds the totals to the calling
 * thread's slot. Reading goes the other way: read sums one strategy over the slots of the threads,
 * and readAll adds up the strategies.
 */
#include "peerservice/locality_figures.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "db/geo_index_cache.h"

namespace tracker {

namespace {

// A location of exactly (0, 0) is what a peer the table does not place carries.
bool placed(const GeoData* g) { return g && (g->latitude != 0 || g->longitude != 0); }

// One call in `every` on this thread is true.
bool thisThreadsTurn(int every) {
  // With every = 3, successive calls on a thread give false, false, true, and then the count
  // starts over.
  if (every <= 1) return true;
  thread_local int count = 0;
  if (++count < every) return false;
  count = 0;
  return true;
}

}  // namespace

// Codes other than 1 and 2 read as random, in line with record, which counts unknown codes under
// strategy 0.
const char* LocalityFigures::strategyName(int strategy) {
  switch (strategy) {
    case 1:
      return "network";
    case 2:
      return "geolocation";
    default:
      return "random";
  }
}

void LocalityFigures::answered(int strategy, const Peer& requester, const GeoData* where,
                               const std::vector<Peer>& peers, const GeoIndexCache* geo) {
  if (!thisThreadsTurn(sampleEvery_)) return;
  // Answers hold at most 16 peers; the arrays stay on the stack for those.
  constexpr size_t kOnStack = 32;
  uint32_t ipsOnStack[kOnStack];
  bool sameOnStack[kOnStack];
  std::unique_ptr<uint32_t[]> ipsOnHeap;
  std::unique_ptr<bool[]> sameOnHeap;
  uint32_t* ips = ipsOnStack;
  bool* same = sameOnStack;
  if (peers.size() > kOnStack) {
    ipsOnHeap = std::make_unique<uint32_t[]>(peers.size());
    sameOnHeap = std::make_unique<bool[]>(peers.size());
    ips = ipsOnHeap.get();
    same = sameOnHeap.get();
  }
  // The entries of a file carry coordinates, not countries: those come from the location copy.
  if (geo && where) {
    for (size_t i = 0; i < peers.size(); ++i) ips[i] = peers[i].getPublicEndpoint().ipNumber();
    geo->inCountry(where->country, ips, peers.size(), same);
  } else {
    // The arrays start uninitialised, so without a country lookup the flags must be cleared before
    // record reads them.
    std::fill(same, same + peers.size(), false);
  }
  record(strategy, requester, where, peers, same);
}

void LocalityFigures::record(int strategy, const Peer& requester, const GeoData* where,
                             const std::vector<Peer>& peers, const bool* sameCountry) {
  // Folding unknown codes into 0 also keeps the index below inside the slot's array.
  if (strategy < 0 || strategy >= kStrategies) strategy = 0;
  Slot& s = slots_.mine()[static_cast<size_t>(strategy)];
  const Endpoint self = requester.getPublicEndpoint();
  const uint32_t selfIp = self.ipNumber();
  const bool selfPlaced = placed(where);
  uint64_t counted = 0, unknown = 0, country = 0, net24 = 0, net16 = 0;
  double sumKm = 0;
  // Counted here first: an answer's peers fall into few buckets, each then one addition.
  std::array<uint32_t, kBuckets> buckets{};
  // For a requester without a place the origin is only a filler: the loop then counts each peer as
  // unknown and never asks for a distance.
  const GreatCircleFrom from(selfPlaced ? where->latitude : 0, selfPlaced ? where->longitude : 0);
  for (size_t i = 0; i < peers.size(); ++i) {
    const Endpoint e = peers[i].getPublicEndpoint();
    if (e == self) continue;
    ++counted;
    const uint32_t ip = e.ipNumber();
    // Dropping the low 8 bits leaves the /24: 0x0A010203 and 0x0A0102C8 both become 0x0A0102. A
    // peer that matches here matches the /16 on the next line too, so the /16 figure includes the
    // /24 one.
    net24 += (ip >> 8) == (selfIp >> 8);
    net16 += (ip >> 16) == (selfIp >> 16);
    country += sameCountry[i];
    // Such a peer has already been counted for prefix and country and is left out of the distances
    // only. The buckets of an answer plus its unknown therefore add up to its peers.
    if (!selfPlaced || !placed(&peers[i].location)) {
      ++unknown;
      continue;
    }
    const double km = from.km(peers[i].location.latitude, peers[i].location.longitude);
    // lower_bound finds the first bound not below km, so a bound belongs to its own bucket: were
    // the first two bounds 10 and 50, 10 km would fall in bucket 0 and 10.1 km in bucket 1. A
    // distance beyond the last bound gets the index after it, the overflow bucket.
    ++buckets[static_cast<size_t>(std::lower_bound(kDistanceBoundsKm.begin(), kDistanceBoundsKm.end(), km) -
                                  kDistanceBoundsKm.begin())];
    sumKm += km;
  }
  constexpr auto relaxed = std::memory_order_relaxed;
  s.answers.fetch_add(1, relaxed);
  // An answer that was empty or listed only the requester still counts as an answer, but has
  // nothing more to add.
  if (counted == 0) return;
  for (size_t b = 0; b < kBuckets; ++b) {
    if (buckets[b]) s.buckets[b].fetch_add(buckets[b], relaxed);
  }
  s.peers.fetch_add(counted, relaxed);
  if (unknown) s.unknown.fetch_add(unknown, relaxed);
  // Metres as whole numbers: an atomic integer sum, exact over any number of additions.
  if (sumKm > 0) s.sumMetres.fetch_add(static_cast<uint64_t>(std::llround(sumKm * 1000.0)), relaxed);
  if (country) s.sameCountry.fetch_add(country, relaxed);
  if (net24) s.samePrefix24.fetch_add(net24, relaxed);
  if (net16) s.samePrefix16.fetch_add(net16, relaxed);
}

LocalityFigures::Reading& LocalityFigures::Reading::operator+=(const Reading& o) {
  answers += o.answers;
  peers += o.peers;
  unknown += o.unknown;
  for (size_t b = 0; b < kBuckets; ++b) buckets[b] += o.buckets[b];
  sumKm += o.sumKm;
  sameCountry += o.sameCountry;
  samePrefix24 += o.samePrefix24;
  samePrefix16 += o.samePrefix16;
  return *this;
}

LocalityFigures::Reading LocalityFigures::read(int strategy) const {
  Reading r;
  // Unlike record, this does not fold an unknown code into 0; it returns an empty reading.
  if (strategy < 0 || strategy >= kStrategies) return r;
  uint64_t metres = 0;
  slots_.forEach([&](const std::array<Slot, kStrategies>& thread) {
    const Slot& s = thread[static_cast<size_t>(strategy)];
    constexpr auto relaxed = std::memory_order_relaxed;
    r.answers += s.answers.load(relaxed);
    r.peers += s.peers.load(relaxed);
    r.unknown += s.unknown.load(relaxed);
    for (size_t b = 0; b < kBuckets; ++b) r.buckets[b] += s.buckets[b].load(relaxed);
    metres += s.sumMetres.load(relaxed);
    r.sameCountry += s.sameCountry.load(relaxed);
    r.samePrefix24 += s.samePrefix24.load(relaxed);
    r.samePrefix16 += s.samePrefix16.load(relaxed);
  });
  // Back to kilometres: an answer's sum of 12.3456 km was stored as 12346 m and reads as 12.346.
  r.sumKm = static_cast<double>(metres) / 1000.0;
  return r;
}

LocalityFigures::Reading LocalityFigures::readAll() const {
  Reading r;
  for (int s = 0; s < kStrategies; ++s) r += read(s);
  return r;
}

}  // namespace tracker
