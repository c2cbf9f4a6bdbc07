// The parts of the scale run that need no sockets, measured in process on the tracker's own
// objects: a peer table and content map filled with `peers` peers of `perPeer` files each over
// `files` files, then a state save (its time, its size, and the query latency while it runs
// against the latency without it), a restore of that file into a fresh table and map, and the
// time-out sweep of every peer (with the query latency meanwhile).
#pragma once

#include <cstdint>
#include <string>

namespace benchload {

struct ScaleInProcess {
  double fillSeconds = 0;
  double saveSeconds = 0;
  uint64_t fileBytes = 0;
  double restoreSeconds = 0;
  double sweepSeconds = 0;
  long swept = 0;
  // Query latency (one content map look-up and answer), 99th percentile in ms.
  double queryP99Plain = 0;
  double queryP99DuringSave = 0;
  double queryP99DuringSweep = 0;
  // A monitor client's full snapshot, produced as the monitor connection produces it (pages
  // of the content map and the peer table) and encoded, with the query latency meanwhile.
  double snapshotSeconds = 0;
  uint64_t snapshotBytes = 0;     // encoded messages, headers included
  uint64_t snapshotMessages = 0;
  double snapshotPeakMb = 0;      // growth of the peak resident size while it runs
  double queryP99DuringSnapshot = 0;
  // The dashboard's walk over the content map (top 100 files) and its peak growth.
  double dashboardSeconds = 0;
  double dashboardPeakMb = 0;
  // The saved state file sent to a backup over a loopback replication channel, the way the
  // replication handler sends it (header, pieces of its buffer size), and written there.
  double transferSeconds = 0;
  bool transferOk = false;
  bool ok = false;
};

// The handler's own time per message, on one thread, in process (no sockets, nothing sent):
// `peers` peers sharing 32 public endpoints as the load over UDP does join `perPeer` random
// files each among `files`, then queries for random files and heartbeats go round the peers,
// then every peer leaves. In microseconds per message; what grows with the size of the tables
// shows here without the network's share.
struct HandlerCosts {
  double join = 0;
  double query = 0;
  double heartbeat = 0;
  double leave = 0;
  // A join's parts: the same joins with the INFO lines not echoed (the difference is what
  // their texts cost), a re-join of a known peer that holds its files already, and the
  // content map's inserts of a join's files alone (no log line, no connection, no reply).
  double joinQuiet = 0;
  double rejoinQuiet = 0;
  double inserts = 0;
};
HandlerCosts handlerCostsInProcess(long peers, long files, int perPeer, int algoType, long messages,
                                   const std::string& dir);

ScaleInProcess measureInProcess(long peers, long files, int perPeer, int algoType, const std::string& dir);

// Resident memory growth in bytes while `peers` peers, each on an endpoint of its own, join
// `perPeer` files each, spread evenly over `files`, in process (the benchmark's own heap).
double memoryGrowthInProcess(long peers, long files, int perPeer, int algoType, const std::string& dir);

}  // namespace benchload
