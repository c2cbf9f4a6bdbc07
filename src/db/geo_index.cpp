#include "db/geo_index.h"

#include <algorithm>

namespace tracker {

uint32_t GeoIndex::valueOf(uint32_t ipNumber) const {
  const uint32_t prefix = ipNumber >> 16;
  // Every segment that starts at or below the address lies at or before the one holding the
  // next prefix's first address.
  const auto first = segments_.begin() + firstOfPrefix_[prefix];
  const auto last = prefix + 1 < firstOfPrefix_.size() ? segments_.begin() + firstOfPrefix_[prefix + 1] + 1
                                                       : segments_.end();
  auto it = std::upper_bound(first + 1, last, ipNumber, [](uint32_t ip, const Segment& s) { return ip < s.start; });
  return std::prev(it)->value;
}

const GeoData* GeoIndex::find(uint32_t ipNumber) const {
  if (segments_.empty()) return nullptr;
  const uint32_t value = valueOf(ipNumber);
  return value == kNoLocation || value == kSeveralLocations ? nullptr : locations_[value].get();
}

GeoLookup GeoIndex::lookup(uint32_t ipNumber) const {
  if (segments_.empty()) return {};
  const uint32_t value = valueOf(ipNumber);
  if (value == kNoLocation) return {};
  if (value == kSeveralLocations) return {GeoLookup::kSeveral, nullptr};
  return {GeoLookup::kOne, locations_[value]};
}

void GeoIndex::indexPrefixes() {
  constexpr size_t kPrefixes = size_t{1} << 16;
  firstOfPrefix_.assign(kPrefixes, 0);
  size_t s = 0;
  for (size_t p = 0; p < kPrefixes; ++p) {
    const auto start = static_cast<uint32_t>(p << 16);
    while (s + 1 < segments_.size() && segments_[s + 1].start <= start) ++s;
    firstOfPrefix_[p] = static_cast<uint32_t>(s);
  }
}

size_t GeoIndex::memoryBytes() const {
  size_t bytes = sizeof(*this) + segments_.capacity() * sizeof(Segment) + firstOfPrefix_.capacity() * sizeof(uint32_t) +
                 locations_.capacity() * sizeof(std::shared_ptr<const GeoData>);
  for (const auto& l : locations_) {
    // The object, its control block, and the texts that do not fit in place.
    bytes += sizeof(GeoData) + 16;
    for (const std::string* s : {&l->country, &l->region, &l->city, &l->postalcode, &l->dmacode, &l->areacode}) {
      if (s->capacity() > 15) bytes += s->capacity() + 1;
    }
  }
  return bytes;
}

void GeoIndexBuilder::addLocation(int64_t locid, GeoData location) {
  locationRows_[locid].push_back(static_cast<uint32_t>(locations_.size()));
  locations_.push_back(std::make_shared<const GeoData>(std::move(location)));
}

void GeoIndexBuilder::addRange(uint32_t startIpNumber, uint32_t endIpNumber, int64_t locid) {
  if (startIpNumber > endIpNumber) return;  // contains no address
  ranges_.push_back({startIpNumber, endIpNumber, locid});
}

GeoIndex GeoIndexBuilder::build() && {
  GeoIndex index;
  index.ranges_ = ranges_.size();
  // A sweep over the range ends: between two consecutive ends the set of containing ranges
  // is fixed, and so is the answer. Only its row count and, for a count of one, the location
  // are needed: the sum of the locations of the one-row ranges is that location then.
  struct Event {
    uint64_t at;   // where the change applies; end + 1 may be 2^32
    int32_t rows;  // rows the range adds (negative at its end)
    int64_t location;  // its single location index times the sign, for one-row ranges
  };
  std::vector<Event> events;
  events.reserve(ranges_.size() * 2);
  for (const Range& r : ranges_) {
    auto it = locationRows_.find(r.locid);
    if (it == locationRows_.end()) continue;  // no location row: the join yields nothing
    const int32_t rows = static_cast<int32_t>(it->second.size());
    const int64_t single = rows == 1 ? static_cast<int64_t>(it->second.front()) : 0;
    events.push_back({r.start, rows, single});
    events.push_back({uint64_t{r.end} + 1, -rows, -single});
  }
  ranges_.clear();
  ranges_.shrink_to_fit();
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

  auto valueOf = [](int64_t rows, int64_t location) {
    if (rows == 0) return GeoIndex::kNoLocation;
    if (rows > 1) return GeoIndex::kSeveralLocations;
    return static_cast<uint32_t>(location);
  };
  std::vector<GeoIndex::Segment>& out = index.segments_;
  out.push_back({0, GeoIndex::kNoLocation});
  int64_t rows = 0;
  int64_t location = 0;
  for (size_t i = 0; i < events.size();) {
    const uint64_t at = events[i].at;
    for (; i < events.size() && events[i].at == at; ++i) {
      rows += events[i].rows;
      location += events[i].location;
    }
    if (at > 0xFFFFFFFFull) break;
    const uint32_t value = valueOf(rows, location);
    if (out.back().start == at) {
      out.back().value = value;
    } else {
      out.push_back({static_cast<uint32_t>(at), value});
    }
  }
  // Neighbours with the same answer become one segment.
  size_t kept = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    if (kept == 0 || out[kept - 1].value != out[k].value) out[kept++] = out[k];
  }
  out.resize(kept);
  index.segments_.shrink_to_fit();
  index.indexPrefixes();
  index.locations_ = std::move(locations_);
  return index;
}

}  // namespace tracker
