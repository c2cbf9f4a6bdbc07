/*
 * Gathers the dashboard's numbers from the tracker's live parts and copies them into the
 * dashboard's own structures. Nothing is kept between calls, so a call reads its sources anew. The
 * values in one result are read one after another while the tracker works on, so they can lie
 * slightly apart in time.
 */
#include "app/dashboard_source.h"

#include "app/file_traffic.h"
#include "app/server.h"
#include "db/catalogue_cache.h"
#include "matching/peer_match_algo.h"
#include "monitor/monitor_source.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/locality_figures.h"
#include "protocol/msg.h"

namespace tracker {

std::string fileNameOfUrl(const std::string& url) {
  // "a/film.mp4" gives "film.mp4", "film.mp4" stays whole, and a URL that ends in '/' gives an
  // empty name.
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

DashboardCounters TrackerDashboardSource::counters() {
  DashboardCounters c;
  const MessageCounters& m = peers_.messages();
  c.peers = peers_.table().size();
  const int32_t files = server_.fileCount();
  // The count is signed, and casting -1 straight to uint64_t would give 18446744073709551615, so a
  // negative count becomes 0.
  c.files = files > 0 ? static_cast<uint64_t>(files) : 0;
  c.joins = m.received(static_cast<uint8_t>(MsgType::kJoin));
  c.queries = m.received(static_cast<uint8_t>(MsgType::kQuery));
  c.updates = m.received(static_cast<uint8_t>(MsgType::kUpdate));
  // The sum covers every value a type byte can take, so types without a name count too. The loop
  // variable must be wider than a byte: a uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int type = 0; type < 256; ++type) {
    c.datagramsIn += m.received(static_cast<uint8_t>(type));
    c.datagramsOut += m.sent(static_cast<uint8_t>(type));
  }
  c.peerSentBytes = traffic_.sentBytes();
  c.peerReceivedBytes = traffic_.receivedBytes();
  c.originBytes = traffic_.originBytes();
  const LocalityFigures::Reading l = locality_.readAll();
  c.locality.answers = l.answers;
  c.locality.peers = l.peers;
  c.locality.unknownLocation = l.unknown;
  c.locality.distance = l.buckets;
  c.locality.sameCountry = l.sameCountry;
  c.locality.sameNetwork24 = l.samePrefix24;
  c.locality.sameNetwork16 = l.samePrefix16;
  return c;
}

DashboardFigures TrackerDashboardSource::figures() {
  const MonitorFigures m = monitor_.figures();
  DashboardFigures f;
  f.startTime = m.startTime;
  f.files = m.fileCount;
  f.peers = m.peerCount;
  f.updateCount = static_cast<int64_t>(m.updateCount);
  f.peerSentMB = static_cast<int64_t>(m.peerSentMB);
  f.peerReceivedMB = static_cast<int64_t>(m.peerReceivedMB);
  f.remainderMB = static_cast<int64_t>(m.remainderMB);
  // A standalone tracker's list holds only itself, so both are its own address.
  if (!server_.trackers().empty()) {
    f.primaryAddress = m.primaryAddress;
    f.ownAddress = m.ownAddress;
  }
  return f;
}

std::vector<PlaceCount> TrackerDashboardSource::places() {
  std::vector<PlaceCount> out;
  for (const auto& [where, count] : peers_.table().locationCounts()) {
    PlaceCount p;
    // An entry without a location is still added, with its place fields left at their defaults, so
    // its peers are not lost from the sum.
    if (where) {
      p.city = where->city;
      p.region = where->region;
      p.country = where->country;
      p.latitude = where->latitude;
      p.longitude = where->longitude;
    }
    p.peers = count;
    out.push_back(std::move(p));
  }
  return out;
}

void TrackerDashboardSource::eachFile(const std::function<void(const FileCount&)>& fn) {
  // fn runs under one shard's mutex at a time; the dashboard's fn only ranks the file.
  server_.contentMap().forEachFile([&](const FileId& id, PeerMatchAlgo& algo) {
    const int32_t peers = algo.getPeerCount();
    if (peers > 0) fn(FileCount{id, static_cast<uint64_t>(peers)});
  });
}

FileDetails TrackerDashboardSource::details(const FileId& id) {
  FileDetails d;
  const std::vector<MediaData> rows = catalogue_.getMedia(id);
  // A name needs exactly one matching row; with none or several it keeps its default.
  if (rows.size() == 1) d.name = fileNameOfUrl(rows.front().url);
  d.bytes = traffic_.receivedBytes(id);
  return d;
}

std::string TrackerDashboardSource::strategy() { return LocalityFigures::strategyName(server_.algoType()); }

}  // namespace tracker
