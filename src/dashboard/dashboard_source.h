// What the dashboard needs of the running tracker, as plain values: counters for the
// one-second samples, the monitor's main figures, the live peers counted by place and the
// files counted by holders. The composition root implements it over the tracker's own
// objects; tests give a small fake.
//
// Called from the dashboard's sampler thread (counters) and from the HTTP threads (the
// rest), several at once: implementations take copies under the tracker's own short locks
// and never hold one of them while the dashboard works on the copy.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/great_circle.h"
#include "protocol/peer.h"

namespace tracker {

// What the answers to queries achieved, as running totals over the peers handed out (the
// requester itself not counted).
struct LocalityCounts {
  uint64_t answers = 0;          // answered queries measured
  uint64_t peers = 0;            // peers handed out in them
  uint64_t unknownLocation = 0;  // of those, without a distance: either side has no location
  // Peers per distance bucket: one per bound of kDistanceBoundsKm, then the overflow bucket.
  std::array<uint64_t, kDistanceBuckets> distance{};
  uint64_t sameCountry = 0;
  uint64_t sameNetwork24 = 0;  // sharing the requester's /24
  uint64_t sameNetwork16 = 0;  // sharing the requester's /16
};

// Running totals since the tracker started, read once a second.
struct DashboardCounters {
  uint64_t peers = 0;
  uint64_t files = 0;
  uint64_t joins = 0;          // join datagrams received
  uint64_t queries = 0;        // query datagrams received
  uint64_t updates = 0;        // update (traffic report) datagrams received
  uint64_t datagramsIn = 0;    // peer datagrams received and parsed, all types
  uint64_t datagramsOut = 0;   // peer datagrams sent, all types
  uint64_t peerSentBytes = 0;      // data bytes peers reported sending to other peers
  uint64_t peerReceivedBytes = 0;  // data bytes peers reported receiving from other peers
  uint64_t originBytes = 0;        // bytes finished downloads took from the origin
  LocalityCounts locality;
};

// The figures of the monitor's main data.
struct DashboardFigures {
  int64_t startTime = 0;  // seconds since 1970
  int64_t files = 0;
  int64_t peers = 0;
  int64_t updateCount = 0;
  int64_t peerSentMB = 0;
  int64_t peerReceivedMB = 0;
  int64_t remainderMB = 0;
  // Host-order IPv4 numbers from the tracker list; nothing when the tracker runs alone.
  std::optional<uint32_t> primaryAddress;
  std::optional<uint32_t> ownAddress;
};

// Live peers at one place. The same place may come more than once (the dashboard adds
// them up); a place without texts and coordinates stands for the peers of unknown place.
struct PlaceCount {
  std::string city;
  std::string region;
  std::string country;
  double latitude = 0;
  double longitude = 0;
  uint64_t peers = 0;
};

struct FileCount {
  FileId id;
  uint64_t peers = 0;
};

// What the top-files table shows of a file besides its count.
struct FileDetails {
  std::string name;    // from the media URL; empty when the catalogue has no single row
  uint64_t bytes = 0;  // data bytes that traffic reports of this file said peers received
};

class DashboardSource {
 public:
  virtual ~DashboardSource() = default;
  // Cheap: counters and sizes only, no walk.
  virtual DashboardCounters counters() = 0;
  virtual DashboardFigures figures() = 0;
  // One walk over the peer table.
  virtual std::vector<PlaceCount> places() = 0;
  // One walk over the content map: fn gets every file with at least one holder, nothing is
  // copied. By default over files().
  virtual void eachFile(const std::function<void(const FileCount&)>& fn);
  // Every file with at least one holder, copied: for small sources (tests' fakes).
  virtual std::vector<FileCount> files() { return {}; }
  virtual FileDetails details(const FileId& id) = 0;
  // The matching strategy's name (random, network, geolocation); empty when not known.
  virtual std::string strategy() { return ""; }
};

}  // namespace tracker
