// GeoIndex is an immutable in-memory copy of the IPv4 location table: the address space cut
// into sorted segments, each saying which location an address in it resolves to (none, one,
// or several overlapping ones). A lookup is one binary search; no range is a heap object,
// and every address of one location shares that location's texts.
//
// An address resolves as the database join would: one row for every range that contains it
// times every location row of that range's locid. Exactly one row is a location; none or
// several are not (the caller logs them). Built by GeoIndexBuilder, then only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

// What a lookup found for an address.
struct GeoLookup {
  enum Kind { kNone, kOne, kSeveral };
  Kind kind = kNone;
  std::shared_ptr<const GeoData> location;  // set for kOne
};

class GeoIndex {
 public:
  GeoIndex() = default;

  // ipNumber: the address as a host-order number (first octet most significant).
  GeoLookup lookup(uint32_t ipNumber) const;
  // The one location of the address, or null (none or several); valid as long as the index,
  // and no reference count is touched.
  const GeoData* find(uint32_t ipNumber) const;

  size_t segments() const { return segments_.size(); }
  size_t locations() const { return locations_.size(); }
  size_t ranges() const { return ranges_; }
  size_t memoryBytes() const;

 private:
  friend class GeoIndexBuilder;
  static constexpr uint32_t kNoLocation = 0xFFFFFFFFu;
  static constexpr uint32_t kSeveralLocations = 0xFFFFFFFEu;

  struct Segment {
    uint32_t start;  // the segment runs to the next segment's start (or the end of the space)
    uint32_t value;  // an index into locations_, or kNoLocation, or kSeveralLocations
  };

  // The value of the segment that holds the address (segments_ not empty).
  uint32_t valueOf(uint32_t ipNumber) const;
  // Fills firstOfPrefix_ from segments_.
  void indexPrefixes();

  std::vector<Segment> segments_;  // sorted by start; the first starts at 0
  // For each top 16-bit prefix, the index of the segment holding its first address: a lookup
  // then searches only the few segments of its /16, which keeps it within a cache line or two
  // instead of some twenty cache misses over the whole array.
  std::vector<uint32_t> firstOfPrefix_;
  std::vector<std::shared_ptr<const GeoData>> locations_;
  size_t ranges_ = 0;
};

// Collects the location rows and the ranges, then cuts the address space.
class GeoIndexBuilder {
 public:
  // One row of the location table.
  void addLocation(int64_t locid, GeoData location);
  // One range, both ends inclusive, of the ranges table.
  void addRange(uint32_t startIpNumber, uint32_t endIpNumber, int64_t locid);
  GeoIndex build() &&;

 private:
  struct Range {
    uint32_t start;
    uint32_t end;
    int64_t locid;
  };
  std::unordered_map<int64_t, std::vector<uint32_t>> locationRows_;  // locid -> indexes into locations
  std::vector<std::shared_ptr<const GeoData>> locations_;
  std::vector<Range> ranges_;
};

}  // namespace tracker
