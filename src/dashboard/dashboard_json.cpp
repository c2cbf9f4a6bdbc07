/*
 * Builds the JSON texts for the dashboard out of figures passed in, and cuts long lists down
 * before they are sent. groupPlaces merges peers by place and its result goes to locationsJson;
 * TopFiles and topFiles pick the files with the most peers, one from a stream and the other from a
 * whole list. Fractional figures are rounded and a missing share or address becomes null. The text
 * functions keep no state and end in dump, which settles how bad text is handled.
 */
#include "dashboard/dashboard_json.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/tracker_list.h"

namespace tracker {

namespace {

using nlohmann::json;

// The replace handler turns invalid UTF-8 into the replacement character; the library's default
// would throw, and one odd file or city name would then cost the whole answer.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Enough digits for a plot or a map; fewer bytes on the wire.
double rounded(double x, double scale) { return std::round(x * scale) / scale; }

// Zero coordinates alone do not make a place unknown: an entry at 0, 0 that has a country still
// counts as located.
bool unknownPlace(const PlaceCount& p) {
  return p.city.empty() && p.region.empty() && p.country.empty() && p.latitude == 0 && p.longitude == 0;
}

json address(const std::optional<uint32_t>& a) { return a ? json(dottedAddress(*a)) : json(nullptr); }

json share(const std::optional<double>& x) { return x ? json(rounded(*x, 1e6)) : json(nullptr); }

// part / whole, nothing when whole is 0.
std::optional<double> shareOf(uint64_t part, uint64_t whole) {
  if (whole == 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(whole);
}

// Growth of a running total; one that went down (never expected) counts as still.
uint64_t grown(uint64_t now, uint64_t before) { return now > before ? now - before : 0; }

// The figures the locality panel shows of counts over some time.
json localityFigures(const LocalityCounts& l, uint64_t peerBytes, uint64_t originBytes) {
  // The three same-place shares divide by l.peers: 50 of 200 gives 0.25, and no peers gives null,
  // which tells "nothing counted" apart from a share of 0.
  return {{"answers", l.answers},
          {"peers", l.peers},
          {"unknownLocation", l.unknownLocation},
          {"distancePeers", l.distance},
          {"sameCountry", l.sameCountry},
          {"sameNetwork24", l.sameNetwork24},
          {"sameNetwork16", l.sameNetwork16},
          {"sameCountryShare", share(shareOf(l.sameCountry, l.peers))},
          {"sameNetwork24Share", share(shareOf(l.sameNetwork24, l.peers))},
          {"sameNetwork16Share", share(shareOf(l.sameNetwork16, l.peers))},
          {"peerBytes", peerBytes},
          {"originBytes", originBytes},
          {"offloadShare", share(offloadShare(peerBytes, originBytes))}};
}

template <typename Get>
json column(const std::vector<Sample>& samples, Get get) {
  // Starts as an array so that no samples gives [] and not null.
  json out = json::array();
  for (const Sample& s : samples) out.push_back(get(s));
  return out;
}

}  // namespace

// Places merge only when both coordinates and all three names are equal. Peers without a place are
// summed in unlocated and take no part in the groups or in the cut to maxGroups.
LocationsView groupPlaces(std::vector<PlaceCount> places, size_t maxGroups) {
  using Key = std::tuple<double, double, std::string, std::string, std::string>;
  std::map<Key, uint64_t> sums;
  LocationsView view;
  for (PlaceCount& p : places) {
    // A coordinate that is not a number would break the ordering of the groups.
    if (!std::isfinite(p.latitude)) p.latitude = 0;
    // Must run before the unknownPlace test: an entry with an infinite coordinate, a zero one and
    // no names then counts as unlocated.
    if (!std::isfinite(p.longitude)) p.longitude = 0;
    if (unknownPlace(p)) {
      view.unlocated += p.peers;
      continue;
    }
    // The names are moved into the key, so of p only the numbers may be used after this.
    sums[Key{p.latitude, p.longitude, std::move(p.city), std::move(p.region), std::move(p.country)}] += p.peers;
  }
  view.groups.reserve(sums.size());
  for (auto& [k, n] : sums) {
    PlaceCount g;
    std::tie(g.latitude, g.longitude, g.city, g.region, g.country) = k;
    g.peers = n;
    view.groups.push_back(std::move(g));
  }
  // Taken before the cut, because locationsJson derives the number of omitted groups from it.
  view.totalGroups = view.groups.size();
  // Group keys are distinct, so the tie-break on names and coordinates leaves no two groups equal,
  // and the same input gives the same order and the same cut.
  const auto larger = [](const PlaceCount& a, const PlaceCount& b) {
    if (a.peers != b.peers) return a.peers > b.peers;
    return std::tie(a.country, a.region, a.city, a.latitude, a.longitude) <
           std::tie(b.country, b.region, b.city, b.latitude, b.longitude);
  };
  std::sort(view.groups.begin(), view.groups.end(), larger);
  if (view.groups.size() > maxGroups) {
    // Sums the tail before resize drops it: groups of 5, 3, 2 and 1 peers with maxGroups 2 leave
    // omittedPeers at 3.
    for (size_t i = maxGroups; i < view.groups.size(); ++i) view.omittedPeers += view.groups[i].peers;
    view.groups.resize(maxGroups);
  }
  return view;
}

namespace {
// More peers first, then the smaller id. Used as a heap's ordering it puts the lowest-ranked kept
// file at the front, which is what TopFiles::add compares against.
bool ranksHigher(const FileCount& a, const FileCount& b) { return a.peers != b.peers ? a.peers > b.peers : a.id < b.id; }
}  // namespace

// Keeps at most n_ files, so memory does not grow with the number offered. seen_ counts the
// rejected ones too.
void TopFiles::add(const FileCount& f) {
  ++seen_;
  // With n_ at 0 the heap stays empty, and front() below would have nothing to return.
  if (n_ == 0) return;
  if (heap_.size() < n_) {
    heap_.push_back(f);
    std::push_heap(heap_.begin(), heap_.end(), ranksHigher);
  } else if (ranksHigher(f, heap_.front())) {
    // pop_heap moves the lowest-ranked file to the back, where it is overwritten. With n_ = 2 and
    // files of 5, 3 and then 4 peers, the 3 gives way to the 4.
    std::pop_heap(heap_.begin(), heap_.end(), ranksHigher);
    heap_.back() = f;
    std::push_heap(heap_.begin(), heap_.end(), ranksHigher);
  }
}

std::vector<FileCount> TopFiles::take() {
  std::vector<FileCount> out;
  // The swap leaves the heap empty for further adds; seen_ keeps its count.
  out.swap(heap_);
  std::sort(out.begin(), out.end(), ranksHigher);
  return out;
}

std::vector<FileCount> topFiles(std::vector<FileCount> files, size_t n) {
  const auto more = ranksHigher;
  if (files.size() > n) {
    // Orders only the first n, which is cheaper than a full sort; the rest is in no particular
    // order and is dropped.
    std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(n), files.end(), more);
    files.resize(n);
  } else {
    std::sort(files.begin(), files.end(), more);
  }
  return files;
}

std::string summaryJson(const DashboardFigures& f, const std::optional<WindowRates>& rates, int64_t nowSeconds) {
  // Without rates the default WindowRates figures are shown, so the fields are present either way.
  const WindowRates r = rates.value_or(WindowRates());
  // Uptime is held at 0 when the clock reads earlier than the start time, for example 90 against
  // 100.
  json j = {
      {"uptimeSeconds", std::max<int64_t>(0, nowSeconds - f.startTime)},
      {"startTime", f.startTime},
      {"files", f.files},
      {"peers", f.peers},
      {"updateCount", f.updateCount},
      {"peerSentMB", f.peerSentMB},
      {"peerReceivedMB", f.peerReceivedMB},
      {"remainderMB", f.remainderMB},
      {"primaryAddress", address(f.primaryAddress)},
      {"ownAddress", address(f.ownAddress)},
      {"rateWindowSeconds", rounded(r.seconds, 1000)},
      {"queriesPerSecond", rounded(r.queriesPerSecond, 1000)},
      {"joinsPerSecond", rounded(r.joinsPerSecond, 1000)},
      {"datagramsPerSecond", rounded(r.datagramsInPerSecond, 1000)},
      {"datagramsSentPerSecond", rounded(r.datagramsOutPerSecond, 1000)},
  };
  return dump(j);
}

std::string locationsJson(const LocationsView& view) {
  json groups = json::array();
  for (const PlaceCount& g : view.groups) {
    // Four decimals of a degree are about 11 m of latitude. Rounding comes after grouping, so two
    // groups may show the same coordinates.
    groups.push_back({{"latitude", rounded(g.latitude, 1e4)},
                      {"longitude", rounded(g.longitude, 1e4)},
                      {"city", g.city},
                      {"region", g.region},
                      {"country", g.country},
                      {"count", g.peers}});
  }
  // Starting from the omitted peers makes this the total before the cut: 3 omitted plus 5 and 3
  // shown gives 11.
  uint64_t located = view.omittedPeers;
  for (const PlaceCount& g : view.groups) located += g.peers;
  return dump({{"groups", std::move(groups)},
               {"totalGroups", view.totalGroups},
               {"locatedPeers", located},
               {"unlocatedPeers", view.unlocated},
               {"omittedGroups", view.totalGroups - view.groups.size()},
               {"omittedPeers", view.omittedPeers}});
}

std::string filesJson(const std::vector<FileRow>& rows, size_t totalFiles) {
  json files = json::array();
  for (const FileRow& r : rows) {
    files.push_back({{"id", r.count.id.toString()},
                     {"name", r.details.name},
                     {"peers", r.count.peers},
                     {"bytes", r.details.bytes}});
  }
  return dump({{"files", std::move(files)}, {"totalFiles", totalFiles}});
}

std::string timeseriesJson(const std::vector<Sample>& samples, int64_t intervalMs) {
  // One array per figure instead of one object per sample; the same index in each array means the
  // same sample, so a missing offload share is sent as null and not left out.
  json j = {
      {"intervalMs", intervalMs},
      {"time", column(samples, [](const Sample& s) { return s.timeMs; })},
      {"peers", column(samples, [](const Sample& s) { return s.totals.peers; })},
      {"files", column(samples, [](const Sample& s) { return s.totals.files; })},
      {"joinsPerSecond", column(samples, [](const Sample& s) { return rounded(s.joinsPerSecond, 1000); })},
      {"queriesPerSecond", column(samples, [](const Sample& s) { return rounded(s.queriesPerSecond, 1000); })},
      {"updatesPerSecond", column(samples, [](const Sample& s) { return rounded(s.updatesPerSecond, 1000); })},
      {"sentMBPerSecond", column(samples, [](const Sample& s) { return rounded(s.sentMBPerSecond, 1e6); })},
      {"receivedMBPerSecond", column(samples, [](const Sample& s) { return rounded(s.receivedMBPerSecond, 1e6); })},
      {"offloadShare", column(samples, [](const Sample& s) { return share(s.offloadShare); })},
  };
  return dump(j);
}

std::string localityJson(const std::optional<SampleRing::Span>& span, const DashboardCounters& now,
                         const std::string& strategy) {
  LocalityCounts l;
  uint64_t peerBytes = 0, originBytes = 0;
  // The counters are running totals, so a window's figure is the last sample minus the first: 1500
  // after 1200 gives 300. grown keeps the unsigned subtraction from wrapping.
  if (span) {
    const DashboardCounters& a = span->from.totals;
    const DashboardCounters& b = span->last.totals;
    l.answers = grown(b.locality.answers, a.locality.answers);
    l.peers = grown(b.locality.peers, a.locality.peers);
    l.unknownLocation = grown(b.locality.unknownLocation, a.locality.unknownLocation);
    for (size_t i = 0; i < l.distance.size(); ++i) l.distance[i] = grown(b.locality.distance[i], a.locality.distance[i]);
    l.sameCountry = grown(b.locality.sameCountry, a.locality.sameCountry);
    l.sameNetwork24 = grown(b.locality.sameNetwork24, a.locality.sameNetwork24);
    l.sameNetwork16 = grown(b.locality.sameNetwork16, a.locality.sameNetwork16);
    peerBytes = grown(b.peerReceivedBytes, a.peerReceivedBytes);
    originBytes = grown(b.originBytes, a.originBytes);
  }
  json j = localityFigures(l, peerBytes, originBytes);
  j["strategy"] = strategy;
  j["windowSeconds"] = span ? rounded(span->seconds(), 1000) : 0.0;
  j["distanceBoundsKm"] = kDistanceBoundsKm;
  // The same figures from the running totals themselves, so they are there even when no span is
  // given.
  j["sinceStart"] = localityFigures(now.locality, now.peerReceivedBytes, now.originBytes);
  return dump(j);
}

}  // namespace tracker
