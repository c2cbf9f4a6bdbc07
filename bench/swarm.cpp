// What each matching strategy buys in a swarm: the real tracker, over loopback, serves a
// population of simulated peers with churn, once per strategy (random, network order,
// geolocation order) on the same seed, and the simulator measures how far the peers it was
// handed are, how often they share the requester's country or /16, and what share of the
// bytes they delivered instead of the origin.
//
// The peers: each has an address of its own in 127.1.0.0 - 127.254.255.255 (one socket per
// peer, so the tracker's per-address bounds stay at their defaults and apply as in the
// field), drawn uniformly over the addresses the location table places, so that a city holds
// peers in proportion to its address space. Its location is the table's, found by the
// tracker's own index code. The files: the catalogue's first --files entries, drawn with Zipf
// popularity (exponent --zipf).
//
// One tick of the swarm, in three rounds that each wait for every answer before the next:
//   1. membership: online peers leave with probability 1/--session (mean session length in
//      ticks); offline ones join with the same probability (half are online at tick 0),
//      announcing the files they kept (at most --cache, the most recent);
//   2. queries: every online peer starts a download with probability --download-rate, of a
//      Zipf-drawn file it does not hold, and asks the tracker for its peers;
//   3. reports: each downloader "downloads" (below) and reports the traffic with an update
//      (status 1, one record per peer used) followed by a heartbeat; other online peers send
//      a heartbeat every --heartbeat ticks.
// Who joins, leaves and downloads what is drawn from the seed alone, never from an answer,
// so every strategy meets the very same swarm. (The tracker acknowledges a leave before it
// takes the peer off its files, so a query of the next round may still be handed a peer
// that just left: such peers are skipped and counted as "not holding".)
//
// The download model: the first --use peers of the answer that hold the file (the requester
// itself left out) serve it together with the origin, each at a rate that falls with
// distance, u = 0.25 / (1 + d / 500 km) of the origin's rate (the round trip bounds a
// transfer's throughput); every source delivers bytes in proportion to its rate. So peers next
// door take half of a file off the origin, peers an ocean away a few per cent.
//
// Prints per strategy: the offload share (peer bytes of all bytes), median and p90 distance
// to the peers used, same-country and same-/16 shares of the peers used, queries answered, and
// the tracker's CPU time per 1000 messages; writes swarm-distances.csv (distance distribution
// per strategy) and swarm-distances.svg (their cumulative plot) into --out.
//
// Usage: build/bench_swarm [options]
//   --peers N (4000)  --files N (400)  --zipf S (0.9)  --ticks N (60)  --seed N (1)
//   --session N (20)  --download-rate P (0.25)  --cache N (10)  --use N (4)  --heartbeat N (4)
//   --locations generated|demo|BLOCKS.csv,LOCATIONS.csv   the location table: the generated
//                     one (default, --cities N cities, 3000), the demo catalogue's, or a pair
//                     of files in the format geoimport loads
//   --write-table DIR  only write the generated table (blocks.csv, locations.csv) into DIR
//   --strategies LIST  RANDOM,NETWORK,GEOLOCATION (all three)
//   --out DIR (.)  --client-threads N (8)  --time-limit S (per strategy, 300)
//   --tracker PATH  --db-dir DIR
// Bounded: --ticks rounds of at most one message per peer each (two for a downloader's
// report), every round time-limited, every strategy's run stopped at --time-limit.
#include <sys/resource.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/great_circle.h"
#include "base/logger.h"
#include "db/dbmgr.h"
#include "db/geo_import.h"
#include "db/geo_index.h"
#include "db/sql_script.h"
#include "load/bench_env.h"
#include "load/load_client.h"
#include "load/load_socket.h"
#include "load/location_table.h"
#include "load/peer_population.h"
#include "protocol/messages.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace benchload {
namespace {

using tracker::Endpoint;
using tracker::FileId;
using tracker::MsgType;
using tracker::Peer;

struct Options {
  long peers = 4000;
  long files = 400;
  double zipf = 0.9;
  int ticks = 60;
  unsigned seed = 1;
  int session = 20;
  double downloadRate = 0.25;
  int cache = 10;
  int use = 4;
  int heartbeat = 4;
  int cities = 3000;
  std::string locations = "generated";
  std::string writeTable;
  std::vector<std::string> strategies = {"RANDOM", "NETWORK", "GEOLOCATION"};
  std::string out = ".";
  int clientThreads = 8;
  int timeLimitS = 300;
  std::string trackerPath;
  std::string dbDir;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  o.trackerPath = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tracker").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value (see the header of bench/swarm.cpp)\n", a.c_str());
      return std::nullopt;
    }
    const std::string v = argv[++i];
    char* end = nullptr;
    const double x = std::strtod(v.c_str(), &end);
    const bool number = !v.empty() && *end == '\0';
    auto within = [&](double low, double high) {
      if (number && x >= low && x <= high) return true;
      std::fprintf(stderr, "%s must be %g..%g\n", a.c_str(), low, high);
      return false;
    };
    if (a == "--peers") { if (!within(2, 60000)) return std::nullopt; o.peers = static_cast<long>(x); }
    else if (a == "--files") { if (!within(1, 1000000)) return std::nullopt; o.files = static_cast<long>(x); }
    else if (a == "--zipf") { if (!within(0, 3)) return std::nullopt; o.zipf = x; }
    else if (a == "--ticks") { if (!within(1, 10000)) return std::nullopt; o.ticks = static_cast<int>(x); }
    else if (a == "--seed") { if (!within(0, 4294967295.0)) return std::nullopt; o.seed = static_cast<unsigned>(x); }
    else if (a == "--session") { if (!within(1, 100000)) return std::nullopt; o.session = static_cast<int>(x); }
    else if (a == "--download-rate") { if (!within(0, 1)) return std::nullopt; o.downloadRate = x; }
    else if (a == "--cache") { if (!within(0, 100)) return std::nullopt; o.cache = static_cast<int>(x); }
    else if (a == "--use") { if (!within(1, 16)) return std::nullopt; o.use = static_cast<int>(x); }
    else if (a == "--heartbeat") { if (!within(1, 1000)) return std::nullopt; o.heartbeat = static_cast<int>(x); }
    else if (a == "--cities") { if (!within(1, 100000)) return std::nullopt; o.cities = static_cast<int>(x); }
    else if (a == "--client-threads") { if (!within(1, 64)) return std::nullopt; o.clientThreads = static_cast<int>(x); }
    else if (a == "--time-limit") { if (!within(1, 3600)) return std::nullopt; o.timeLimitS = static_cast<int>(x); }
    else if (a == "--locations") o.locations = v;
    else if (a == "--write-table") o.writeTable = v;
    else if (a == "--out") o.out = v;
    else if (a == "--tracker") o.trackerPath = v;
    else if (a == "--db-dir") o.dbDir = v;
    else if (a == "--strategies") {
      o.strategies.clear();
      std::stringstream list(v);
      for (std::string s; std::getline(list, s, ',');) {
        if (s != "RANDOM" && s != "NETWORK" && s != "GEOLOCATION") {
          std::fprintf(stderr, "--strategies takes RANDOM, NETWORK and GEOLOCATION\n");
          return std::nullopt;
        }
        o.strategies.push_back(s);
      }
    } else {
      std::fprintf(stderr, "unknown option %s (see the header of bench/swarm.cpp)\n", a.c_str());
      return std::nullopt;
    }
  }
  return o;
}

// One simulated peer: its own address and socket, its place, the files it holds.
struct SimPeer {
  uint32_t address = 0;  // host order
  std::shared_ptr<const tracker::GeoData> place;
  bool online = false;
  // Files held, least recently fetched first: while online every file it announced or
  // fetched (the tracker lists it for all of them); at a leave cut to the newest --cache.
  std::vector<long> files;
  bool holds(long f) const { return std::find(files.begin(), files.end(), f) != files.end(); }
};

// The location table into the database, as chosen by --locations.
void loadLocations(const Options& o, testutil::TestDatabase& db) {
  if (o.locations == "demo") {
    for (const std::string& s : tracker::SqlScript::splitFile(std::string(TRACKER_SOURCE_DIR) + "/sql/demo.sql")) {
      if (s.find("geo_city_lite") != std::string::npos) db.exec(s);
    }
    return;
  }
  std::string blocks, locations;
  testutil::TempDir dir;
  if (o.locations == "generated") {
    blocks = dir.file("blocks.csv");
    locations = dir.file("locations.csv");
    const LocationTableSize size = writeLocationTable({o.cities, o.seed, 127}, blocks, locations);
    std::printf("generated location table: %zu cities, %zu ranges over 127.1.0.0 - 127.254.255.255\n", size.cities,
                size.ranges);
  } else {
    const size_t comma = o.locations.find(',');
    if (comma == std::string::npos) throw std::runtime_error("--locations takes generated, demo or BLOCKS,LOCATIONS");
    blocks = o.locations.substr(0, comma);
    locations = o.locations.substr(comma + 1);
  }
  const auto counts = tracker::GeoImporter(db.dsn()).run(blocks, locations);
  std::printf("imported %zu ranges and %zu locations\n", counts.blocks, counts.locations);
}

// Peers at addresses drawn over 127.1.0.0 - 127.254.255.255 that the table places (the
// tracker's own index, from the same database); never a .0 or .255 host.
std::vector<SimPeer> placePeers(const Options& o, const testutil::TestDatabase& db) {
  testutil::TempDir dir;
  tracker::Logger logger(dir.file("server.log"), 4);
  tracker::DBMgr mgr(logger, db.dsn());
  tracker::GeoIndexBuilder builder;
  if (!mgr.loadGeoIndex(builder).ok()) throw std::runtime_error("cannot read the location table");
  const tracker::GeoIndex index = std::move(builder).build();
  std::mt19937_64 rng(o.seed * 2654435761u + 17);
  std::uniform_int_distribution<uint32_t> address((127u << 24) | (1u << 16), (127u << 24) | 0xfeffffu);
  std::vector<SimPeer> peers;
  std::unordered_map<uint32_t, bool> taken;
  for (long tries = 0; static_cast<long>(peers.size()) < o.peers; ++tries) {
    if (tries > o.peers * 1000) throw std::runtime_error("the location table places too few addresses of 127.0.0.0/8");
    const uint32_t a = address(rng);
    if ((a & 0xff) == 0 || (a & 0xff) == 0xff || taken.count(a)) continue;
    const tracker::GeoLookup found = index.lookup(a);
    if (found.kind != tracker::GeoLookup::kOne) continue;
    taken[a] = true;
    SimPeer p;
    p.address = a;
    p.place = found.location;
    peers.push_back(std::move(p));
  }
  return peers;
}

// Popularity: file f (from 0) is drawn with weight 1 / (f + 1)^s.
class Zipf {
 public:
  Zipf(long files, double s) : cumulative_(static_cast<size_t>(files)) {
    double sum = 0;
    for (long f = 0; f < files; ++f) cumulative_[static_cast<size_t>(f)] = sum += 1.0 / std::pow(f + 1.0, s);
  }
  long draw(std::mt19937_64& rng) const {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u(rng));
    return std::min(static_cast<long>(cumulative_.size()) - 1, static_cast<long>(it - cumulative_.begin()));
  }

 private:
  std::vector<double> cumulative_;
};

// What one strategy achieved.
struct Figures {
  std::string strategy;
  long downloads = 0;
  long downloadsServed = 0;  // with at least one peer used
  long peersUsed = 0;
  long sameCountry = 0;
  long samePrefix16 = 0;
  long notHolding = 0;  // returned peers that the simulation does not know to hold the file
  double peerBytes = 0;
  double allBytes = 0;
  long queries = 0;
  long answered = 0;
  long refused = 0;
  long messages = 0;
  long lost = 0;
  double trackerCpuS = 0;
  double seconds = 0;
  int ticks = 0;
  std::vector<double> distancesKm;  // one per peer used

  double offload() const { return allBytes > 0 ? peerBytes / allBytes : 0; }
  double share(long n) const { return peersUsed > 0 ? static_cast<double>(n) / static_cast<double>(peersUsed) : 0; }
  double cpuPer1000() const { return messages > 0 ? trackerCpuS * 1e6 / static_cast<double>(messages) : 0; }
};

// A request answered by a reply of type `reply` carrying `file`.
Request request(std::vector<uint8_t> datagram, MsgType reply, const FileId& file = FileId()) {
  Request r;
  r.datagram = std::move(datagram);
  r.replyType = static_cast<uint8_t>(reply);
  r.file = file;
  return r;
}

// The per-socket requests of one round and the reply each socket got.
class Round {
 public:
  explicit Round(size_t sockets) : queues_(sockets), next_(sockets), replies_(sockets) {}
  void add(size_t socket, Request r) { queues_[socket].push_back(std::move(r)); }
  RequestSource source() {
    return [this](int s, Request& out) {
      const auto i = static_cast<size_t>(s);
      if (next_[i] >= queues_[i].size()) return false;
      out = queues_[i][next_[i]++];
      return true;
    };
  }
  ReplySink sink() {
    return [this](int s, const uint8_t* d, size_t n) { replies_[static_cast<size_t>(s)].assign(d, d + n); };
  }
  const std::vector<uint8_t>& reply(size_t socket) const { return replies_[socket]; }
  long requests() const {
    long n = 0;
    for (const auto& q : queues_) n += static_cast<long>(q.size());
    return n;
  }

 private:
  std::vector<std::vector<Request>> queues_;
  std::vector<size_t> next_;
  std::vector<std::vector<uint8_t>> replies_;
};

class Swarm {
 public:
  // lengths: the catalogue's file_length of each file.
  Swarm(const Options& o, std::vector<SimPeer> peers, const std::vector<std::unique_ptr<LoadSocket>>& sockets,
        std::vector<uint32_t> lengths)
      : o_(o), initial_(std::move(peers)), sockets_(sockets), zipf_(o.files, o.zipf), lengths_(std::move(lengths)) {
    for (size_t p = 0; p < sockets_.size(); ++p) {
      const Endpoint& e = sockets_[p]->local();
      byEndpoint_[key(e)] = p;
    }
  }

  Figures run(const std::string& strategy, const std::string& dsn, const InterruptWatch& interrupt) {
    Figures f;
    f.strategy = strategy;
    std::vector<SimPeer> peers = initial_;
    // The schedule's generator: the same draws for every strategy.
    std::mt19937_64 rng(o_.seed);
    TrackerProcess t(o_.trackerPath, dsn, "PEER_MATCH_ALGO=" + strategy + "\n", "", "", true);
    LoadClient client(sockets_, o_.clientThreads);
    if (!waitUntilServing(t, client)) throw std::runtime_error("the tracker did not answer: " + t.stderrTail());
    const auto start = Clock::now();
    const double cpuBefore = cpuSecondsOf(t.pid());
    const double leave = 1.0 / o_.session;
    std::bernoulli_distribution leaves(leave), joins(leave), initiallyOnline(0.5), downloads(o_.downloadRate);
    // A swarm that has run for a while: every peer kept some files from earlier sessions.
    std::uniform_int_distribution<int> kept(0, o_.cache);
    for (SimPeer& peer : peers) {
      for (int k = kept(rng); k > 0; --k) {
        const long file = zipf_.draw(rng);
        if (!peer.holds(file)) peer.files.push_back(file);
      }
    }
    std::vector<long> want(peers.size(), -1);
    for (int tick = 0; tick < o_.ticks; ++tick) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      if (elapsed > o_.timeLimitS || interrupt.interrupted()) break;
      RunLimits limits;
      limits.timeoutMs = 2000;
      limits.timeLimitS = std::max(5, o_.timeLimitS - static_cast<int>(elapsed));
      limits.maxRequests = 1L << 40;
      limits.interrupted = &interrupt.flag();

      Round membership(peers.size());
      for (size_t p = 0; p < peers.size(); ++p) {
        SimPeer& peer = peers[p];
        const bool change = tick == 0 ? initiallyOnline(rng) : peer.online ? leaves(rng) : joins(rng);
        if (!change) continue;
        if (peer.online) {
          membership.add(p, request(tracker::LeaveMsg(record(p), id(p)).encode(), MsgType::kLeaveAck));
          peer.online = false;
          if (static_cast<int>(peer.files.size()) > o_.cache) {
            peer.files.erase(peer.files.begin(), peer.files.end() - o_.cache);
          }
        } else {
          std::vector<FileId> held;
          for (long file : peer.files) held.push_back(catalogueFile(file));
          if (held.size() > tracker::JoinMsg::kMaxPreloaded) held.erase(held.begin(), held.end() - tracker::JoinMsg::kMaxPreloaded);
          membership.add(p, request(tracker::JoinMsg(record(p), id(p), held).encode(), MsgType::kJoinAck));
          peer.online = true;
        }
      }
      account(f, client.run(t.endpoint(), membership.source(), limits));

      Round queries(peers.size());
      for (size_t p = 0; p < peers.size(); ++p) {
        want[p] = -1;
        if (!peers[p].online || !downloads(rng)) continue;
        long file = -1;
        for (int attempt = 0; attempt < 8 && file < 0; ++attempt) {
          const long candidate = zipf_.draw(rng);
          if (!peers[p].holds(candidate)) file = candidate;
        }
        if (file < 0) continue;
        want[p] = file;
        const FileId fid = catalogueFile(file);
        queries.add(p, request(tracker::QueryMsg(record(p), fid, id(p)).encode(), MsgType::kResponse, fid));
      }
      const RunResult asked = client.run(t.endpoint(), queries.source(), limits, queries.sink());
      account(f, asked);
      f.queries += asked.sent;
      f.answered += asked.granted;
      f.refused += asked.refused;

      Round reports(peers.size());
      for (size_t p = 0; p < peers.size(); ++p) {
        if (!peers[p].online) continue;
        const Request beat = request(tracker::HeartBeatMsg(record(p), id(p)).encode(), MsgType::kHeartBeat);
        if (want[p] < 0) {
          if ((tick + static_cast<int>(p)) % o_.heartbeat == 0) reports.add(p, beat);
          continue;
        }
        Request update;
        update.datagram = download(f, peers, p, want[p], queries.reply(p)).encode();
        update.expectsReply = false;
        reports.add(p, std::move(update));
        // Answered only once the update before it has been handled: the round's end then
        // means every report is in.
        reports.add(p, beat);
        peers[p].files.push_back(want[p]);
      }
      account(f, client.run(t.endpoint(), reports.source(), limits));
      if (!t.running()) throw std::runtime_error("the tracker ended during the run: " + t.stderrTail());
      f.ticks = tick + 1;
    }
    f.trackerCpuS = cpuSecondsOf(t.pid()) - cpuBefore;
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return f;
  }

 private:
  static uint64_t key(const Endpoint& e) { return static_cast<uint64_t>(ntohl(e.addr)) << 16 | e.port; }

  std::string id(size_t p) const { return "swarm-" + std::to_string(p); }
  Peer record(size_t p) const {
    const Endpoint pub = sockets_[p]->local();
    return Peer(pub, pub, pub);
  }

  bool waitUntilServing(TrackerProcess& t, LoadClient& client) {
    for (int attempt = 0; attempt < 20 && t.running(); ++attempt) {
      Round once(sockets_.size());
      once.add(0, request(tracker::HeartBeatMsg(record(0), id(0)).encode(), MsgType::kHeartBeat));
      RunLimits limits;
      limits.timeoutMs = 1000;
      limits.timeLimitS = 2;
      if (client.run(t.endpoint(), once.source(), limits).replies == 1) return true;
    }
    return false;
  }

  static void account(Figures& f, const RunResult& r) {
    f.messages += r.sent;
    f.lost += r.lost;
  }

  // Peer p's download of `file` after the tracker answered `reply`: the bytes each peer used
  // delivered, as the update that reports them.
  tracker::UpdateMsg download(Figures& f, const std::vector<SimPeer>& peers, size_t p, long file,
                              const std::vector<uint8_t>& reply) {
    constexpr double kPeerRate = 0.25;     // of the origin's rate, next door
    constexpr double kHalfRateKm = 500.0;  // distance at which a peer's rate halves
    const SimPeer& me = peers[p];
    std::vector<size_t> used;
    if (!reply.empty() && reply[0] == static_cast<uint8_t>(MsgType::kResponse)) {
      if (auto msg = tracker::Msg::parsePeerSideMsg(reply.data())) {
        const auto& response = static_cast<const tracker::ResponseMsg&>(*msg);
        for (const Peer& s : response.getSenders()) {
          if (static_cast<int>(used.size()) >= o_.use) break;
          const auto it = byEndpoint_.find(key(s.getPublicEndpoint()));
          if (it == byEndpoint_.end() || it->second == p) continue;
          if (!peers[it->second].online || !peers[it->second].holds(file)) {
            ++f.notHolding;
            continue;
          }
          used.push_back(it->second);
        }
      }
    }
    const uint32_t length = fileLength(file);
    std::vector<double> rates;
    double sum = 1.0;  // the origin
    for (size_t q : used) {
      const tracker::GeoData& a = *me.place;
      const tracker::GeoData& b = *peers[q].place;
      const double km = tracker::greatCircleKm(a.latitude, a.longitude, b.latitude, b.longitude);
      f.distancesKm.push_back(km);
      f.sameCountry += a.country == b.country;
      f.samePrefix16 += (me.address >> 16) == (peers[q].address >> 16);
      rates.push_back(kPeerRate / (1.0 + km / kHalfRateKm));
      sum += rates.back();
    }
    std::vector<tracker::TrafficStats> stats;
    for (size_t i = 0; i < used.size(); ++i) {
      const auto bytes = static_cast<uint32_t>(static_cast<double>(length) * rates[i] / sum);
      f.peerBytes += bytes;
      stats.emplace_back(record(used[i]), 1000, 0, 0, 0, 0, 0, 1, 0, bytes);
    }
    ++f.downloads;
    f.downloadsServed += !used.empty();
    f.peersUsed += static_cast<long>(used.size());
    f.allBytes += length;
    return tracker::UpdateMsg(record(p), catalogueFile(file), id(p), stats, 1, length);
  }

  uint32_t fileLength(long file) const { return lengths_[static_cast<size_t>(file)]; }

  const Options& o_;
  const std::vector<SimPeer> initial_;
  const std::vector<std::unique_ptr<LoadSocket>>& sockets_;
  Zipf zipf_;
  const std::vector<uint32_t> lengths_;
  std::unordered_map<uint64_t, size_t> byEndpoint_;
};

double quantile(std::vector<double> v, double q) { return percentile(std::move(v), q); }

// Bin edges of the distance distribution, in km.
const std::vector<double> kEdges = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20100};

void writeCsv(const std::string& path, const std::vector<Figures>& all) {
  std::ofstream out(path);
  out << "strategy,up_to_km,peers_used,cumulative_share\n";
  for (const Figures& f : all) {
    std::vector<double> d = f.distancesKm;
    std::sort(d.begin(), d.end());
    size_t below = 0;
    for (double edge : kEdges) {
      const size_t upTo = static_cast<size_t>(std::upper_bound(d.begin(), d.end(), edge) - d.begin());
      char line[128];
      std::snprintf(line, sizeof line, "%s,%g,%zu,%.4f\n", f.strategy.c_str(), edge, upTo - below,
                    d.empty() ? 0.0 : static_cast<double>(upTo) / static_cast<double>(d.size()));
      out << line;
      below = upTo;
    }
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// The cumulative distributions on a logarithmic distance axis (1 km to 20000 km; closer
// peers, the same city's, count at 1 km).
void writeSvg(const std::string& path, const std::vector<Figures>& all, const Options& o) {
  constexpr double kW = 720, kH = 420, kLeft = 70, kRight = 20, kTop = 40, kBottom = 60;
  const double plotW = kW - kLeft - kRight, plotH = kH - kTop - kBottom;
  const double lo = 0, hi = std::log10(20000.0);
  auto x = [&](double km) { return kLeft + (std::log10(std::max(1.0, km)) - lo) / (hi - lo) * plotW; };
  auto y = [&](double share) { return kTop + (1 - share) * plotH; };
  const char* colours[] = {"#d62728", "#1f77b4", "#2ca02c"};
  std::ostringstream s;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                kW, kH, kW, kH);
  s << buf;
  std::snprintf(buf, sizeof buf,
                "<text x=\"%.0f\" y=\"22\" font-size=\"14\">Distance to the peers used: %ld peers, %ld files, "
                "%d ticks, seed %u</text>\n",
                kLeft, o.peers, o.files, o.ticks, o.seed);
  s << buf;
  for (double km : {1.0, 10.0, 100.0, 1000.0, 10000.0}) {
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%g</text>\n",
                  x(km), kTop, x(km), kTop + plotH, x(km), kTop + plotH + 16, km);
    s << buf;
  }
  for (double share : {0.0, 0.25, 0.5, 0.75, 1.0}) {
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.0f %%</text>\n",
                  kLeft, y(share), kLeft + plotW, y(share), kLeft - 6, y(share) + 4, share * 100);
    s << buf;
  }
  std::snprintf(buf, sizeof buf,
                "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#333\"/>\n"
                "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">great-circle distance, km (log scale; 1 km and "
                "closer at the left edge)</text>\n"
                "<text transform=\"translate(16 %.1f) rotate(-90)\" text-anchor=\"middle\">share of peers used within "
                "the distance</text>\n",
                kLeft, kTop, plotW, plotH, kLeft + plotW / 2, kH - 18, kTop + plotH / 2);
  s << buf;
  for (size_t k = 0; k < all.size(); ++k) {
    std::vector<double> d = all[k].distancesKm;
    std::sort(d.begin(), d.end());
    const char* colour = colours[k % 3];
    std::string points;
    for (int i = 0; i <= 200 && !d.empty(); ++i) {
      const double km = std::pow(10.0, lo + (hi - lo) * i / 200.0);
      const double share = static_cast<double>(std::upper_bound(d.begin(), d.end(), km) - d.begin()) /
                           static_cast<double>(d.size());
      std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x(km), y(share));
      points += buf;
    }
    s << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"" << points << "\"/>\n";
    std::snprintf(buf, sizeof buf,
                  "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n"
                  "<text x=\"%.1f\" y=\"%.1f\">%s: median %.0f km, offload %.0f %%</text>\n",
                  kLeft + 12, kTop + 18 + 18.0 * static_cast<double>(k), kLeft + 36,
                  kTop + 18 + 18.0 * static_cast<double>(k), colour, kLeft + 42,
                  kTop + 22 + 18.0 * static_cast<double>(k), all[k].strategy.c_str(), quantile(d, 0.5),
                  all[k].offload() * 100);
    s << buf;
  }
  s << "</svg>\n";
  std::ofstream out(path);
  out << s.str();
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// One socket a peer: more descriptors than the usual soft limit of 1024.
void raiseDescriptorLimit(long needed) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  const rlim_t want = static_cast<rlim_t>(needed + 256);
  if (r.rlim_cur < want) {
    r.rlim_cur = std::min(r.rlim_max, want);
    setrlimit(RLIMIT_NOFILE, &r);
  }
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < want) {
    throw std::runtime_error("--peers " + std::to_string(needed) + " needs " + std::to_string(want) +
                             " descriptors, the limit is " + std::to_string(r.rlim_cur));
  }
}

int run(const Options& o, const InterruptWatch& interrupt) {
  if (!o.writeTable.empty()) {
    std::filesystem::create_directories(o.writeTable);
    const LocationTableSize size = writeLocationTable({o.cities, o.seed, 127}, o.writeTable + "/blocks.csv",
                                                      o.writeTable + "/locations.csv");
    std::printf("wrote %s/blocks.csv (%zu ranges) and %s/locations.csv (%zu cities)\n", o.writeTable.c_str(),
                size.ranges, o.writeTable.c_str(), size.cities);
    return 0;
  }
  if (access(o.trackerPath.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no tracker binary at %s (use --tracker PATH)\n", o.trackerPath.c_str());
    return 1;
  }
  std::printf("swarm: %ld peers, %ld files (Zipf %.2f), %d ticks, mean session %d ticks, download rate %.2f, cache %d, "
              "%d peers used per download, seed %u\n",
              o.peers, o.files, o.zipf, o.ticks, o.session, o.downloadRate, o.cache, o.use, o.seed);
  raiseDescriptorLimit(o.peers);
  DatabaseServer server(o.dbDir);
  testutil::TestDatabase db(server.dsn());
  fillMedia(db, o.files, o.seed);
  loadLocations(o, db);
  std::vector<SimPeer> peers = placePeers(o, db);
  std::vector<std::unique_ptr<LoadSocket>> sockets;
  for (const SimPeer& p : peers) sockets.push_back(std::make_unique<LoadSocket>(Endpoint(htonl(p.address), 0, AF_INET)));
  std::vector<uint32_t> lengths;
  for (long f = 0; f < o.files; ++f) {
    lengths.push_back(static_cast<uint32_t>(
        db.queryNumber("SELECT `file_length` FROM `media` WHERE `id` = '" + catalogueFile(f).toString() + "'")));
  }
  Swarm swarm(o, std::move(peers), sockets, std::move(lengths));

  std::vector<Figures> all;
  for (const std::string& strategy : o.strategies) {
    all.push_back(swarm.run(strategy, db.dsn(), interrupt));
    const Figures& f = all.back();
    std::printf("%-12s %d ticks in %.1f s: %ld downloads (%ld served by peers), %ld messages (%ld lost), %ld of %ld "
                "queries answered, %.2f peers used per download, %ld returned peers not holding (gone)\n",
                f.strategy.c_str(), f.ticks, f.seconds, f.downloads, f.downloadsServed, f.messages, f.lost, f.answered,
                f.queries, f.downloads ? static_cast<double>(f.peersUsed) / static_cast<double>(f.downloads) : 0,
                f.notHolding);
    std::fflush(stdout);
    if (interrupt.interrupted()) return 1;
  }

  std::printf("\n%-12s %8s %10s %10s %9s %9s %18s %14s\n", "strategy", "offload", "median km", "p90 km", "country",
              "same /16", "queries answered", "CPU ms/1000");
  for (const Figures& f : all) {
    std::printf("%-12s %7.1f%% %10.0f %10.0f %8.1f%% %8.1f%% %9ld of %-6ld %14.1f\n", f.strategy.c_str(),
                f.offload() * 100, quantile(f.distancesKm, 0.5), quantile(f.distancesKm, 0.9),
                f.share(f.sameCountry) * 100, f.share(f.samePrefix16) * 100, f.answered, f.queries, f.cpuPer1000());
  }
  const auto find = [&](const char* name) -> const Figures* {
    for (const Figures& f : all) {
      if (f.strategy == name) return &f;
    }
    return nullptr;
  };
  const Figures* random = find("RANDOM");
  const Figures* network = find("NETWORK");
  const Figures* geo = find("GEOLOCATION");
  if (random && geo && quantile(random->distancesKm, 0.5) > 0) {
    std::printf("geolocation order's median distance / random's: %.3f (target at most 0.25)\n",
                quantile(geo->distancesKm, 0.5) / quantile(random->distancesKm, 0.5));
  }
  if (random && network && random->share(random->samePrefix16) > 0) {
    std::printf("network order's same-/16 share / random's: %.1f (target at least 5)\n",
                network->share(network->samePrefix16) / random->share(random->samePrefix16));
  }
  std::filesystem::create_directories(o.out);
  writeCsv(o.out + "/swarm-distances.csv", all);
  writeSvg(o.out + "/swarm-distances.svg", all, o);
  std::printf("wrote %s/swarm-distances.csv and %s/swarm-distances.svg\n", o.out.c_str(), o.out.c_str());
  return 0;
}

}  // namespace
}  // namespace benchload

int main(int argc, char** argv) {
  const auto options = benchload::parseOptions(argc, argv);
  if (!options) return 2;
  benchload::InterruptWatch interrupt;
  try {
    return benchload::run(*options, interrupt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_swarm: %s\n", e.what());
    return 1;
  }
}
