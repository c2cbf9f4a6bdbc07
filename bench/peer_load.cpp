// The peer service under load: how many joins and queries a second the real tracker answers,
// next to a bare single-thread recvfrom/sendto responder on the same machine in the same run,
// with the latency, the server threads that run, the tracker's CPU time per 1000 replies and
// the bare responder's (the user and system time of its threads over its run, to set beside
// the tracker's), the share of the machine that a shared host took meanwhile (steal), and the
// tracker's memory for large peer populations.
//
// All on loopback: a private MariaDB instance (scripts/db.sh in a temporary directory, or
// --db-dir) with a seeded catalogue in one open group and four location ranges; the tracker
// binary in a temporary directory; a closed-loop load of --sockets sockets with --window
// requests outstanding on each, from --client-threads threads. Every run stops after its
// request count or its wall-time limit.
//
// Usage: build/bench_peer_load [options]
//   --dashboard-poll N  also run the queries while N (1 or 2) dashboard pages poll the API
//                       every 2 s: --dashboard-rounds (3) rounds of a run with and a run
//                       without them, in alternating order; prints the median rates and ratio
//   --sockets N         load sockets (32)            --window N       outstanding per socket (4)
//   --peers N           peers that join (20000)      --files N        files they use (2000)
//   --files-per-peer N  files each announces (3)     --queries N      queries per run (400000)
//   --receivers LIST    RECEIVE_THREADS values, one tracker run each (1,4)
//   --threads N         NUM_THREADS (tracker default)  --client-threads N (one a socket, 64 at most)
//   --running-handlers N  RUNNING_HANDLERS (tracker default: one per processor the receivers leave)
//   --algo NAME         RANDOM, NETWORK or GEOLOCATION (GEOLOCATION)
//   --timeout-ms N      per-request time-out (2000)  --time-limit S   per run (60)
//   --mem-peers N       peers for the one-file memory figure (1000000)
//   --mem-files N       files the memory runs spread over evenly (100000)
//   --mem-multi N       peers for the ten-file memory figure (100000)
//   --server-cpus N     processors for the tracker and the bare responder; the load client gets
//                       the others (half of them, rounded down; 0: no split, all share all)
//   --client-ceiling N  also run the responder on N threads, one SO_REUSEPORT socket each: what
//                       the load client itself can take
//   --handle-in-receivers  runs the trackers with HANDLE_IN_RECEIVERS=1 (each receiver handles
//                       what it reads; try --receivers 1,4,7 with it)
//   --skip-mem, --skip-load (memory figures only), --skip-ceiling, --tracker PATH, --db-dir DIR, --seed N
//   --locality-rounds N instead of the runs above: N rounds of two fresh trackers, one with the
//                       locality figures off (LOCALITY_SAMPLE=0) and one with them on every
//                       answer (--locality-sample N: on one in N, e.g. the default 4), in
//                       alternating order; joins then one query run each;
//                       prints the median query rates, their ratio and the CPU per 1000 queries;
//                       then, in process, the time one measured answer of 16 peers takes (country
//                       look-ups in the loaded location copy included) against that CPU per query
//   --scale             instead of the runs above: the same closed loop at 20000 peers over 2000
//                       files, 1000000 over 100000 and 1000000 over 1000000 (--files-per-peer
//                       each, 3 by default): joins, queries, heartbeats and leaves a second with
//                       the tracker's CPU time per 1000 of each; then, in process on the
//                       tracker's own objects, the state save (time, size, query p99 during it
//                       and without it), its restore, and the time-out sweep of every peer;
//                       --scale-max N caps the peers of the sizes (for a quick look); the in-process
//                       part also sends the state file to a backup over a loopback replication
//                       channel and times a monitor's full snapshot and the dashboard's file walk
//   --scale-in-process  only that in-process part of --scale, for the same sizes
//   --scale-sizes LIST  PEERS/FILES,... instead of the three standard sizes (e.g.
//                       20000/2000,1000000/1000000); the first is the one the others are
//                       compared with
//   --scale-skip-in-process  --scale without its in-process part (the rates only)
//   --scale-min-joins N  a size of fewer peers joins and leaves again, round after round, until
//                       N joins and N leaves were measured (200000; 1: once, as before)
//   --scale-handler-costs  only the handler's own time per join, query, heartbeat and leave at
//                       each scale size, in process on one thread (no sockets): how the cost
//                       of a message grows with the tables, without the network's share; and
//                       a join's parts: without echoing its INFO lines, a re-join, the
//                       content map's inserts alone
//   --mem-in-process    only the memory figures, in process with an endpoint of its own for
//                       every peer (--mem-peers, --mem-files, --mem-multi as above)
// No figure is judged: it measures, it does not assert.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/processors.h"
#include "load/bench_env.h"
#include "load/load_client.h"
#include "load/peer_population.h"
#include "load/scale_in_process.h"
#include "base/config.h"
#include "base/logger.h"
#include "db/dbmgr.h"
#include "db/geo_index_cache.h"
#include "db/password_hash.h"
#include "peerservice/locality_figures.h"
#include "protocol/messages.h"
#include "support/test_db.h"
#include "support/tracker_fixture.h"

namespace benchload {
namespace {

struct Options {
  int sockets = 32;
  int window = 4;
  long peers = 20000;
  long files = 2000;
  int filesPerPeer = 3;
  long queries = 400000;
  std::vector<int> receivers = {1, 4};
  int threads = 0;
  int runningHandlers = 0;
  int clientThreads = 0;  // 0: one a socket
  std::string algo = "GEOLOCATION";
  int timeoutMs = 2000;
  int timeLimitS = 60;
  long memPeers = 1000000;
  long memFiles = 100000;
  long memMulti = 100000;
  bool skipMem = false;
  bool skipCeiling = false;
  int clientCeilingThreads = 0;
  bool handleInReceivers = false;
  bool skipLoad = false;
  std::string trackerPath;
  std::string dbDir;
  unsigned seed = 1;
  int dashboardPollers = 0;
  int dashboardRounds = 3;
  int serverCpus = -1;  // -1: half of the processors
  ProcessorSplit split;
  bool scale = false;
  bool memInProcess = false;
  int localityRounds = 0;
  int localitySample = 1;
  long scaleMax = 1000000;
  bool scaleInProcess = false;
  bool scaleSkipInProcess = false;
  bool handlerCosts = false;
  long scaleMinJoins = 200000;
  std::vector<std::pair<long, long>> scaleSizes;  // empty: the three standard sizes
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  o.trackerPath = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tracker").string();
  auto number = [&](int& i, long low, long high) -> std::optional<long> {
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || v < low || v > high) {
      std::fprintf(stderr, "%s must be %ld..%ld\n", argv[i - 1], low, high);
      return std::nullopt;
    }
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::optional<long> v;
    auto take = [&](long low, long high) { return (v = number(i, low, high)).has_value(); };
    if (a == "--sockets" && take(1, 1000)) o.sockets = static_cast<int>(*v);
    else if (a == "--window" && take(1, 64)) o.window = static_cast<int>(*v);
    else if (a == "--peers" && take(1, 10000000)) o.peers = *v;
    else if (a == "--files" && take(1, 1000000)) o.files = *v;
    else if (a == "--files-per-peer" && take(0, tracker::JoinMsg::kMaxPreloaded)) o.filesPerPeer = static_cast<int>(*v);
    else if (a == "--queries" && take(1, 100000000)) o.queries = *v;
    else if (a == "--threads" && take(1, 1024)) o.threads = static_cast<int>(*v);
    else if (a == "--running-handlers" && take(1, 1024)) o.runningHandlers = static_cast<int>(*v);
    else if (a == "--client-threads" && take(1, 64)) o.clientThreads = static_cast<int>(*v);
    else if (a == "--timeout-ms" && take(1, 60000)) o.timeoutMs = static_cast<int>(*v);
    else if (a == "--time-limit" && take(1, 3600)) o.timeLimitS = static_cast<int>(*v);
    else if (a == "--mem-peers" && take(1, 10000000)) o.memPeers = *v;
    else if (a == "--mem-files" && take(1, 1000000)) o.memFiles = *v;
    else if (a == "--mem-multi" && take(1, 10000000)) o.memMulti = *v;
    else if (a == "--seed" && take(0, 0xffffffffL)) o.seed = static_cast<unsigned>(*v);
    else if (a == "--dashboard-poll" && take(0, 2)) o.dashboardPollers = static_cast<int>(*v);
    else if (a == "--dashboard-rounds" && take(1, 50)) o.dashboardRounds = static_cast<int>(*v);
    else if (a == "--server-cpus" && take(0, CPU_SETSIZE)) o.serverCpus = static_cast<int>(*v);
    else if (a == "--client-ceiling" && take(1, 64)) o.clientCeilingThreads = static_cast<int>(*v);
    else if (a == "--algo" && i + 1 < argc) o.algo = argv[++i];
    else if (a == "--tracker" && i + 1 < argc) o.trackerPath = argv[++i];
    else if (a == "--db-dir" && i + 1 < argc) o.dbDir = argv[++i];
    else if (a == "--receivers" && i + 1 < argc) {
      o.receivers.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) o.receivers.push_back(std::max(1, std::atoi(item.c_str())));
    } else if (a == "--skip-mem") o.skipMem = true;
    else if (a == "--handle-in-receivers") o.handleInReceivers = true;
    else if (a == "--skip-ceiling") o.skipCeiling = true;
    else if (a == "--skip-load") o.skipLoad = true;
    else if (a == "--scale") o.scale = true;
    else if (a == "--mem-in-process") o.memInProcess = true;
    else if (a == "--scale-in-process") o.scale = o.scaleInProcess = true;
    else if (a == "--locality-rounds" && take(1, 50)) o.localityRounds = static_cast<int>(*v);
    else if (a == "--locality-sample" && take(1, 1000)) o.localitySample = static_cast<int>(*v);
    else if (a == "--scale-max" && take(1000, 10000000)) o.scaleMax = *v;
    else if (a == "--scale-skip-in-process") o.scaleSkipInProcess = true;
    else if (a == "--scale-handler-costs") o.handlerCosts = true;
    else if (a == "--scale-min-joins" && take(1, 100000000)) o.scaleMinJoins = *v;
    else if (a == "--scale-sizes" && i + 1 < argc) {
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) {
        const size_t slash = item.find('/');
        const long peers = std::atol(item.substr(0, slash).c_str());
        const long files = slash == std::string::npos ? 0 : std::atol(item.substr(slash + 1).c_str());
        if (peers < 1 || files < 1 || peers > 10000000 || files > 1000000) {
          std::fprintf(stderr, "--scale-sizes takes PEERS/FILES,... (files at most 1000000)\n");
          return std::nullopt;
        }
        o.scaleSizes.emplace_back(peers, files);
      }
    }
    else {
      std::fprintf(stderr, "unknown or incomplete option %s (see the header of bench/peer_load.cpp)\n", a.c_str());
      return std::nullopt;
    }
  }
  if (o.algo != "RANDOM" && o.algo != "NETWORK" && o.algo != "GEOLOCATION") {
    std::fprintf(stderr, "--algo must be RANDOM, NETWORK or GEOLOCATION\n");
    return std::nullopt;
  }
  o.filesPerPeer = static_cast<int>(std::min<long>(o.filesPerPeer, o.files));
  if (o.clientThreads == 0) o.clientThreads = std::min(o.sockets, 64);
  if (o.serverCpus < 0) o.serverCpus = tracker::usableProcessors() / 2;
  o.split = ProcessorSplit::of(o.serverCpus);
  return o;
}

std::string advancedSettings(const Options& o, int receivers) {
  std::string s = "PEER_MATCH_ALGO=" + o.algo + "\nRECEIVE_THREADS=" + std::to_string(receivers) + "\n";
  if (o.threads > 0) s += "NUM_THREADS=" + std::to_string(o.threads) + "\n";
  if (o.runningHandlers > 0) s += "RUNNING_HANDLERS=" + std::to_string(o.runningHandlers) + "\n";
  if (o.handleInReceivers) s += "HANDLE_IN_RECEIVERS=1\n";
  return s;
}

bool alive(TrackerProcess& t, const char* when) {
  if (t.running()) return true;
  std::printf("the tracker ended %s with status %d; end of its standard error:\n%s\n", when, t.status(),
              t.stderrTail().c_str());
  return false;
}

// Waits until the tracker answers (it does once its state is loaded).
bool waitUntilServing(TrackerProcess& t, LoadClient& client, const PeerPopulation& peers) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!t.running()) return false;
    RunLimits once;
    once.timeoutMs = 1000;
    once.timeLimitS = 2;
    if (client.run(t.endpoint(), heartbeatSource(peers), once).replies == 1) return true;
  }
  return false;
}

// One open dashboard page: every 2 s the four API requests the page makes, with the
// account's Basic credentials, on a thread of its own until it is destroyed. Counts its
// requests, the ones not answered 200 and their mean time.
class DashboardPoller {
 public:
  DashboardPoller(std::string base, std::string userPassword)
      : base_(std::move(base)), userPassword_(std::move(userPassword)), thread_([this] { loop(); }) {}
  ~DashboardPoller() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  long requests() const { return requests_.load(); }
  long failures() const { return failures_.load(); }
  double meanMs() const { return requests_ > 0 ? totalMs_.load() / static_cast<double>(requests_.load()) : 0; }

 private:
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

  void fetch(CURL* curl, const std::string& path) {
    const std::string url = base_ + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    const auto start = std::chrono::steady_clock::now();
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    totalMs_ = totalMs_.load() +
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ++requests_;
    if (status != 200) ++failures_;
  }

  void loop() {
    CURL* curl = curl_easy_init();
    if (!curl) return;
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, userPassword_.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    bool first = true;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      for (const char* what : {"summary", "locations", "files", "locality?seconds=300"}) fetch(curl, what);
      // The page asks for the whole hour once, then only for what is new.
      const long long since = first ? 0 : static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                    std::chrono::system_clock::now().time_since_epoch())
                                                                    .count()) - 2000;
      fetch(curl, "timeseries?since=" + std::to_string(since));
      first = false;
      lock.lock();
      wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; });
    }
    lock.unlock();
    curl_easy_cleanup(curl);
  }

  const std::string base_;
  const std::string userPassword_;
  std::atomic<long> requests_{0};
  std::atomic<long> failures_{0};
  std::atomic<double> totalMs_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

constexpr const char* kDashboardUser = "bench-dashboard";

struct TrackerFigures {
  int receivers = 0;
  RunResult join;
  RunResult query;
  // With --dashboard-poll: query rates of the runs while the pages poll, and of those without.
  std::vector<double> polledRates;
  std::vector<double> unpolledRates;
  // The tracker's CPU time per 1000 queries in those runs, and per second while idle.
  std::vector<double> polledCpu;
  std::vector<double> unpolledCpu;
  double idleCpuPolled = 0;
  double idleCpuPlain = 0;
  long pollRequests = 0;
  long pollFailures = 0;
  double pollMeanMs = 0;
  double busyAverage = 0;
  int busyMost = 0;
  double rssMb = 0;
  // The tracker's CPU time (user and system) per 1000 replies of the standard runs: less moved
  // by other guests of a shared host than the rates are.
  double joinCpuMs = 0;
  double queryCpuMs = 0;
};

// The limits of one run from the options: its window, time-out and time limit, Ctrl-C.
RunLimits limitsOf(const Options& o, const InterruptWatch& interrupt, long maxRequests) {
  RunLimits limits;
  limits.window = o.window;
  limits.timeoutMs = o.timeoutMs;
  limits.timeLimitS = o.timeLimitS;
  limits.interrupted = &interrupt.flag();
  limits.maxRequests = maxRequests;
  return limits;
}

// Joins every peer, then queries, against a fresh tracker.
std::optional<TrackerFigures> measureTracker(const Options& o, const std::string& dsn, int receivers,
                                             LoadClient& client, const PeerPopulation& peers,
                                             const InterruptWatch& interrupt, const std::string& dashboardPassword) {
  TrackerFigures f;
  f.receivers = receivers;
  // The dashboard's sampler runs whenever the listener is set: on in every run of a
  // comparison, so that only the polling differs.
  const int httpPort = o.dashboardPollers > 0 ? testutil::freePort(false) : 0;
  TrackerProcess t(o.trackerPath, dsn, advancedSettings(o, receivers),
                   httpPort ? "METRICS_ADDRESS=127.0.0.1:" + std::to_string(httpPort) + "\n" : "", o.split.serverList);
  if (!waitUntilServing(t, client, peers)) {
    alive(t, "at start-up");
    return std::nullopt;
  }
  RunLimits limits = limitsOf(o, interrupt, peers.count());
  limits.targetAlive = [&t] { return t.running(); };
  const auto cpuPer1000 = [&t](double before, const RunResult& r) {
    return r.replies > 0 ? (cpuSecondsOf(t.pid()) - before) * 1000.0 / (static_cast<double>(r.replies) / 1000.0) : 0;
  };
  double cpuBefore = cpuSecondsOf(t.pid());
  f.join = client.run(t.endpoint(), joinSource(peers, o.files, o.filesPerPeer, o.seed), limits);
  f.joinCpuMs = cpuPer1000(cpuBefore, f.join);
  printRun(("join  R=" + std::to_string(receivers)).c_str(), f.join);
  if (!alive(t, "during the joins")) return std::nullopt;
  limits.maxRequests = o.queries;
  {
    ThreadSampler busy(t.pid());
    cpuBefore = cpuSecondsOf(t.pid());
    f.query = client.run(t.endpoint(), querySource(peers, o.files, o.seed + 1), limits);
    f.queryCpuMs = cpuPer1000(cpuBefore, f.query);
    f.busyAverage = busy.average();
    f.busyMost = busy.most();
  }
  printRun(("query R=" + std::to_string(receivers)).c_str(), f.query);
  if (!alive(t, "during the queries")) return std::nullopt;
  if (o.dashboardPollers > 0) {
    // Rates drift from run to run (caches warming, other work on the machine): the runs with
    // and without the pages alternate, ABBAAB, so that a drift weighs on both alike.
    const int rounds = o.dashboardRounds;
    for (int round = 0; round < rounds; ++round) {
      for (int half = 0; half < 2; ++half) {
        const bool polled = (round % 2 == 0) == (half == 0);
        std::vector<std::unique_ptr<DashboardPoller>> pollers;
        for (int i = 0; polled && i < o.dashboardPollers; ++i) {
          pollers.push_back(std::make_unique<DashboardPoller>(
              "http://127.0.0.1:" + std::to_string(httpPort) + "/api/",
              std::string(kDashboardUser) + ":" + dashboardPassword));
        }
        const double cpuBefore = cpuSecondsOf(t.pid());
        const RunResult r = client.run(t.endpoint(), querySource(peers, o.files, o.seed + 1), limits);
        const double cpu = cpuSecondsOf(t.pid()) - cpuBefore;
        if (r.replies > 0) {
          (polled ? f.polledCpu : f.unpolledCpu).push_back(cpu * 1000.0 / (static_cast<double>(r.replies) / 1000.0));
        }
        for (const auto& p : pollers) {
          f.pollRequests += p->requests();
          f.pollFailures += p->failures();
          f.pollMeanMs += p->meanMs() / static_cast<double>(pollers.size() * static_cast<size_t>(rounds));
        }
        (polled ? f.polledRates : f.unpolledRates).push_back(r.repliesPerSecond());
        printRun(("query R=" + std::to_string(receivers) + (polled ? " polled" : " plain ")).c_str(), r);
        if (!alive(t, "during the dashboard rounds")) return std::nullopt;
      }
    }
    std::printf("               dashboard: %d pages, %ld API requests (%ld not answered 200), %.1f ms each on average\n",
                o.dashboardPollers, f.pollRequests, f.pollFailures, f.pollMeanMs);
    // The pages' own cost, free of the load's noise: the idle tracker's CPU time for 10 s
    // without them and 10 s with them.
    for (const bool polled : {false, true}) {
      std::vector<std::unique_ptr<DashboardPoller>> pollers;
      for (int i = 0; polled && i < o.dashboardPollers; ++i) {
        pollers.push_back(std::make_unique<DashboardPoller>("http://127.0.0.1:" + std::to_string(httpPort) + "/api/",
                                                            std::string(kDashboardUser) + ":" + dashboardPassword));
      }
      const double before = cpuSecondsOf(t.pid());
      std::this_thread::sleep_for(std::chrono::seconds(10));
      (polled ? f.idleCpuPolled : f.idleCpuPlain) = (cpuSecondsOf(t.pid()) - before) * 1000.0 / 10.0;
    }
    std::printf("               idle tracker: %.1f ms CPU a second without the pages, %.1f ms with them\n",
                f.idleCpuPlain, f.idleCpuPolled);
  }
  f.rssMb = t.rssKb() / 1024.0;
  std::printf("               server threads running during the queries: %.1f on average, %d at most; "
              "RSS %.1f MB; tracker CPU %.1f ms per 1000 joins, %.1f ms per 1000 queries\n",
              f.busyAverage, f.busyMost, f.rssMb, f.joinCpuMs, f.queryCpuMs);
  return f;
}

// Resident memory growth of a fresh tracker while `count` peers join with `perPeer` files each.
std::optional<double> memoryGrowthKb(const Options& o, const std::string& dsn, LoadClient& client,
                                     const std::vector<std::unique_ptr<LoadSocket>>& sockets, long count, int perPeer,
                                     const InterruptWatch& interrupt, const char* label) {
  const PeerPopulation many(sockets, count, std::string("m") + label + "-");
  TrackerProcess t(o.trackerPath, dsn, advancedSettings(o, 1) + "MAX_PEERS=100000000\n", "", o.split.serverList);
  if (!waitUntilServing(t, client, many)) {
    alive(t, "at start-up");
    return std::nullopt;
  }
  const long before = t.rssKb();
  RunLimits limits = limitsOf(o, interrupt, count);
  limits.timeLimitS = 600;
  const RunResult join = client.run(t.endpoint(), evenJoinSource(many, o.memFiles, perPeer), limits);
  printRun(label, join);
  if (!alive(t, "during the memory joins")) return std::nullopt;
  if (join.replies < count) std::printf("               (only %ld of %ld joins answered)\n", join.replies, count);
  const long after = t.rssKb();
  return static_cast<double>(after - before);
}


void printInProcess(const std::string& label, const ScaleInProcess& m) {
  std::printf("  in process %s: filled in %.2f s; save %.2f s, %.1f MB, query p99 %.4f ms during it, %.4f ms without; "
              "restore %.2f s%s; sweep of %ld silent peers %.2f s, query p99 %.4f ms meanwhile\n",
              label.c_str(), m.fillSeconds, m.saveSeconds, static_cast<double>(m.fileBytes) / 1e6, m.queryP99DuringSave,
              m.queryP99Plain, m.restoreSeconds, m.ok ? "" : " (FAILED)", m.swept, m.sweepSeconds,
              m.queryP99DuringSweep);
  std::printf("  in process %s: state file to a backup over a loopback replication channel %.2f s%s; monitor full "
              "snapshot %.2f s, %llu messages, %.1f MB encoded, peak resident growth %.1f MB, query p99 %.4f ms "
              "meanwhile; dashboard file walk %.3f s, peak resident growth %.1f MB\n",
              label.c_str(), m.transferSeconds, m.transferOk ? "" : " (FAILED)", m.snapshotSeconds,
              static_cast<unsigned long long>(m.snapshotMessages), static_cast<double>(m.snapshotBytes) / 1e6,
              m.snapshotPeakMb, m.queryP99DuringSnapshot, m.dashboardSeconds, m.dashboardPeakMb);
  std::fflush(stdout);
}

// Adds a run's figures to a phase's (the first run is taken as it is).
void addRun(RunResult& into, const RunResult& r, bool first) {
  if (first) {
    into = r;
    return;
  }
  into.sent += r.sent;
  into.replies += r.replies;
  into.lost += r.lost;
  into.late += r.late;
  into.refused += r.refused;
  into.granted += r.granted;
  into.senders += r.senders;
  into.sendErrors += r.sendErrors;
  into.cutShort = into.cutShort || r.cutShort;
  into.stolenShare = std::max(into.stolenShare, r.stolenShare);
  into.seconds += r.seconds;
  into.fullLoadSeconds += r.fullLoadSeconds;
  into.fullLoadReplies += r.fullLoadReplies;
  into.latenciesMs.insert(into.latenciesMs.end(), r.latenciesMs.begin(), r.latenciesMs.end());
}

// --scale: one size of the swarm.
struct ScaleFigures {
  long peers = 0;
  long files = 0;
  RunResult runs[4];          // join, query, heartbeat, leave
  double cpuMsPer1000[4] = {0, 0, 0, 0};
  double rssMb = 0;           // after the joins, queries and heartbeats
  ScaleInProcess inProcess;
};
constexpr const char* kScalePhases[4] = {"joins", "queries", "heartbeats", "leaves"};

int algoTypeOf(const std::string& algo) { return algo == "NETWORK" ? 1 : algo == "GEOLOCATION" ? 2 : 0; }

std::optional<ScaleFigures> measureScale(const Options& o, const std::string& dsn, LoadClient& client,
                                         const std::vector<std::unique_ptr<LoadSocket>>& sockets, long count,
                                         long files, const InterruptWatch& interrupt) {
  ScaleFigures f;
  f.peers = count;
  f.files = files;
  const std::string label = std::to_string(count) + "/" + std::to_string(files);
  const PeerPopulation peers(sockets, count, "scale" + std::to_string(files) + "-");
  {
    TrackerProcess t(o.trackerPath, dsn, advancedSettings(o, o.receivers.back()) + "MAX_PEERS=100000000\n", "",
                     o.split.serverList);
    if (!waitUntilServing(t, client, peers)) {
      alive(t, "at start-up");
      return std::nullopt;
    }
    RunLimits limits = limitsOf(o, interrupt, count);
    limits.timeLimitS = std::max(o.timeLimitS, 600);
    limits.targetAlive = [&t] { return t.running(); };
    // A small size's joins and leaves would last a fraction of a second, where the closed
    // loop's start and end weigh much: its peers join and leave again (each round a join of
    // every peer and a leave of every peer) until --scale-min-joins of each were measured; the
    // phase's figures are those of all its rounds together. Queries and heartbeats run once,
    // between the last join and the last leave.
    const long rounds = std::max(1L, (o.scaleMinJoins + count - 1) / count);
    std::vector<int> phases;
    for (long r = 1; r < rounds; ++r) phases.insert(phases.end(), {0, 3});
    phases.insert(phases.end(), {0, 1, 2, 3});
    double cpuSeconds[4] = {0, 0, 0, 0};
    bool first[4] = {true, true, true, true};
    for (const int k : phases) {
      const RequestSource source = k == 0   ? joinSource(peers, files, o.filesPerPeer, o.seed)
                                   : k == 1 ? querySource(peers, files, o.seed + 1)
                                   : k == 2 ? everyHeartbeatSource(peers)
                                            : leaveSource(peers);
      if (k == 3) f.rssMb = t.rssKb() / 1024.0;
      limits.maxRequests = k == 1 || k == 2 ? o.queries : count;
      const double before = cpuSecondsOf(t.pid());
      const RunResult r = client.run(t.endpoint(), source, limits);
      cpuSeconds[k] += cpuSecondsOf(t.pid()) - before;
      addRun(f.runs[k], r, first[k]);
      first[k] = false;
      printRun((std::string(kScalePhases[k]) + " " + label).c_str(), r);
      if (!alive(t, kScalePhases[k]) || interrupt.interrupted()) return std::nullopt;
    }
    for (int k = 0; k < 4; ++k) {
      const RunResult& r = f.runs[k];
      f.cpuMsPer1000[k] = r.replies > 0 ? cpuSeconds[k] * 1000.0 / (static_cast<double>(r.replies) / 1000.0) : 0;
      if (k == 0 || k == 3) {
        if (rounds > 1) printRun((std::string(kScalePhases[k]) + " " + label + " (all rounds)").c_str(), r);
      }
    }
  }
  if (o.scaleSkipInProcess) return f;
  testutil::TempDir dir;
  f.inProcess = measureInProcess(count, files, o.filesPerPeer, algoTypeOf(o.algo), dir.path());
  printInProcess(label, f.inProcess);
  return f;
}

// (peers, files) of each size of a scale run: --scale-sizes, else the three standard ones.
std::vector<std::pair<long, long>> scaleSizesOf(const Options& o) {
  if (!o.scaleSizes.empty()) return o.scaleSizes;
  const long big = std::min(o.scaleMax, 1000000L);
  return {{std::min(20000L, big), 2000}, {big, std::min(100000L, big)}, {big, big}};
}

int runScale(const Options& o, const InterruptWatch& interrupt) {
  const std::vector<std::pair<long, long>> sizes = scaleSizesOf(o);
  long mostFiles = 0;
  for (const auto& size : sizes) mostFiles = std::max(mostFiles, size.second);
  std::printf("peer_load --scale: %d sockets x window %d from %d client threads, %d files per peer, PEER_MATCH_ALGO=%s, "
              "RECEIVE_THREADS=%d, %ld queries and heartbeats per size\n",
              o.sockets, o.window, o.clientThreads, o.filesPerPeer, o.algo.c_str(), o.receivers.back(), o.queries);
  DatabaseServer server(o.dbDir);
  testutil::TestDatabase db(server.dsn());
  fillCatalogue(db, mostFiles, o.seed);
  o.split.pinToClient();
  std::printf("%s\n", o.split.describe().c_str());
  auto sockets = openLoadSockets(o.sockets);
  LoadClient client(sockets, o.clientThreads);
  std::vector<ScaleFigures> all;
  for (const auto& [peers, files] : sizes) {
    auto f = measureScale(o, db.dsn(), client, sockets, peers, files, interrupt);
    if (!f) return 1;
    all.push_back(*f);
  }
  std::optional<RunResult> ceiling;
  {
    const PeerPopulation peers(sockets, sizes.front().first, "ceiling-");
    UdpResponder responder(&o.split);
    ceiling = client.run(responder.endpoint(), querySource(peers, sizes.front().second, o.seed + 1),
                         limitsOf(o, interrupt, o.queries));
    printRun("bare responder", *ceiling);
  }
  const double bare = ceiling->repliesPerSecond();
  std::printf("\nscale summary (one run, one machine; rates per second, tracker CPU ms per 1000 in brackets, "
              "rate / bare responder after the slash):\n");
  std::printf("  %-17s %-26s %-26s %-26s %-26s %s\n", "peers/files", "joins", "queries", "heartbeats", "leaves",
              "leaves/joins");
  for (const ScaleFigures& f : all) {
    std::printf("  %-17s", (std::to_string(f.peers) + "/" + std::to_string(f.files)).c_str());
    for (int k = 0; k < 4; ++k) {
      char cell[64];
      std::snprintf(cell, sizeof cell, "%.0f (%.1f) /%.2f", f.runs[k].repliesPerSecond(), f.cpuMsPer1000[k],
                    bare > 0 ? f.runs[k].repliesPerSecond() / bare : 0);
      std::printf(" %-26s", cell);
    }
    const double joins = f.runs[0].repliesPerSecond();
    std::printf(" %.2f\n", joins > 0 ? f.runs[3].repliesPerSecond() / joins : 0);
  }
  const ScaleFigures& small = all.front();
  const ScaleFigures& large = all.back();
  std::printf("  largest against smallest:");
  for (int k = 0; k < 4; ++k) {
    const double r0 = small.runs[k].repliesPerSecond();
    std::printf(" %s %.2f", kScalePhases[k], r0 > 0 ? large.runs[k].repliesPerSecond() / r0 : 0);
  }
  std::printf("\n  bare responder: %.0f queries/s\n", bare);
  for (const ScaleFigures& f : all) {
    const ScaleInProcess& m = f.inProcess;
    std::printf("  %ld/%ld in process: save %.2f s, %.1f MB, query p99 during it / without %.2f; restore %.2f s; "
                "sweep of %ld peers %.2f s; tracker RSS after the joins %.0f MB\n",
                f.peers, f.files, m.saveSeconds, static_cast<double>(m.fileBytes) / 1e6,
                m.queryP99Plain > 0 ? m.queryP99DuringSave / m.queryP99Plain : 0, m.restoreSeconds, m.swept,
                m.sweepSeconds, f.rssMb);
  }
  return 0;
}

// In process, on this thread: what measuring one answer of 16 peers costs, the country
// look-ups in the loaded location copy of the bench catalogue included. The peers and the
// requesters are spread over the four location ranges as the load's are.
double localityNanosPerAnswer(const std::string& dsn, unsigned seed) {
  testutil::TempDir dir;
  tracker::Logger log(dir.file("server.log"), 4);
  tracker::DBMgr db(log, dsn), loaderDb(log, dsn);
  tracker::GeoIndexCache geo(log, db, loaderDb, 3600000);
  if (!geo.reloadNow()) return 0;
  std::mt19937 rng(seed);
  const auto placed = [&](uint32_t k) {
    tracker::Peer p(htonl((127u << 24) | (k % 4 + 1) << 16 | (rng() & 0xffff)), 4000);
    const tracker::GeoLookup where = geo.lookup(p.getPublicEndpoint());
    if (where.location) p.location = *where.location;
    return p;
  };
  std::vector<tracker::Peer> requesters;
  std::vector<std::vector<tracker::Peer>> answers(64);
  for (uint32_t i = 0; i < answers.size(); ++i) {
    requesters.push_back(placed(i));
    for (uint32_t j = 0; j < 16; ++j) answers[i].push_back(placed(static_cast<uint32_t>(rng())));
  }
  tracker::LocalityFigures figures;
  constexpr int kAnswers = 1000000;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kAnswers; ++n) {
    const size_t i = static_cast<size_t>(n) % answers.size();
    figures.answered(2, requesters[i], &requesters[i].location, answers[i], &geo);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return figures.read(2).answers == kAnswers ? ns / kAnswers : 0;
}

// --locality-rounds: what the locality figures cost the query rate.
int compareLocality(const Options& o, const std::string& dsn, LoadClient& client, const PeerPopulation& peers,
                    const InterruptWatch& interrupt) {
  std::vector<double> rates[2], cpu[2];
  for (int round = 0; round < o.localityRounds; ++round) {
    for (int half = 0; half < 2; ++half) {
      // ABBA: a drift of the machine weighs on both alike.
      const int on = (round % 2 == 0) == (half == 0) ? 1 : 0;
      TrackerProcess t(o.trackerPath, dsn, advancedSettings(o, o.receivers.front()) + "LOCALITY_SAMPLE=" +
                                               std::to_string(on ? o.localitySample : 0) + "\n", "",
                       o.split.serverList);
      if (!waitUntilServing(t, client, peers)) {
        alive(t, "at start-up");
        return 1;
      }
      RunLimits limits = limitsOf(o, interrupt, peers.count());
      limits.targetAlive = [&t] { return t.running(); };
      client.run(t.endpoint(), joinSource(peers, o.files, o.filesPerPeer, o.seed), limits);
      limits.maxRequests = o.queries;
      const double before = cpuSecondsOf(t.pid());
      const RunResult r = client.run(t.endpoint(), querySource(peers, o.files, o.seed + 1), limits);
      if (!alive(t, "during the queries")) return 1;
      rates[on].push_back(r.repliesPerSecond());
      cpu[on].push_back(r.replies > 0 ? (cpuSecondsOf(t.pid()) - before) * 1e6 / static_cast<double>(r.replies) : 0);
      printRun(on ? "query locality" : "query plain", r);
      if (interrupt.interrupted()) return 1;
    }
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  const double with = median(rates[1]), without = median(rates[0]);
  std::printf("\nlocality figures on one answer in %d (LOCALITY_SAMPLE): queries %.0f/s against %.0f/s without "
              "(medians of %d alternating runs each), ratio %.3f; tracker CPU %.1f ms per 1000 queries with, %.1f ms "
              "without\n",
              o.localitySample, with, without, o.localityRounds, without > 0 ? with / without : 0, median(cpu[1]),
              median(cpu[0]));
  // Independent of how busy the machine is: the measuring's own time against the tracker's
  // CPU time per query without it.
  const double ns = localityNanosPerAnswer(dsn, o.seed);
  const double share = median(cpu[0]) > 0 ? ns / (median(cpu[0]) * 1000.0) * 100.0 : 0;
  std::printf("in process: %.0f ns per measured answer of 16 peers, %.1f %% of the tracker's CPU time per query "
              "without the figures; with the default LOCALITY_SAMPLE=%d, %.1f %%\n",
              ns, share, tracker::TrackerConfig().localitySample, share / tracker::TrackerConfig().localitySample);
  return 0;
}

int run(const Options& o, const InterruptWatch& interrupt) {
  if (access(o.trackerPath.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no tracker binary at %s (use --tracker PATH)\n", o.trackerPath.c_str());
    return 1;
  }
  if (o.scale && o.scaleInProcess) {
    for (const auto& [peers, files] : scaleSizesOf(o)) {
      testutil::TempDir dir;
      printInProcess(std::to_string(peers) + "/" + std::to_string(files),
                     measureInProcess(peers, files, o.filesPerPeer, algoTypeOf(o.algo), dir.path()));
      if (interrupt.interrupted()) return 1;
    }
    return 0;
  }
  if (o.handlerCosts) {
    const auto sizes = scaleSizesOf(o);
    std::vector<HandlerCosts> all;
    for (const auto& [peers, files] : sizes) {
      testutil::TempDir dir;
      all.push_back(handlerCostsInProcess(peers, files, o.filesPerPeer, algoTypeOf(o.algo), o.queries, dir.path()));
      const HandlerCosts& c = all.back();
      std::printf("  handler in process %ld/%ld: %.2f us a join, %.2f a query, %.2f a heartbeat, %.2f a leave\n", peers,
                  files, c.join, c.query, c.heartbeat, c.leave);
      std::printf("    a join's parts: %.2f us without echoing its INFO lines (their texts: %.2f), %.2f a re-join of a "
                  "known peer, %.2f the content map's inserts of its %d files alone\n",
                  c.joinQuiet, c.join - c.joinQuiet, c.rejoinQuiet, c.inserts, o.filesPerPeer);
      std::fflush(stdout);
      if (interrupt.interrupted()) return 1;
    }
    const HandlerCosts& a = all.front();
    const HandlerCosts& b = all.back();
    std::printf("  largest against smallest (time a message): joins %.2f queries %.2f heartbeats %.2f leaves %.2f\n",
                b.join / a.join, b.query / a.query, b.heartbeat / a.heartbeat, b.leave / a.leave);
    return 0;
  }
  if (o.scale) return runScale(o, interrupt);
  if (o.memInProcess) {
    // Each in a child process of its own: memory one run frees would be reused by the next.
    testutil::TempDir dir;
    const auto inChild = [&](long peers, int perPeer) {
      int fds[2];
      if (::pipe(fds) != 0) return -1.0;
      const pid_t pid = ::fork();
      if (pid == 0) {
        const double v = memoryGrowthInProcess(peers, o.memFiles, perPeer, algoTypeOf(o.algo), dir.path());
        (void)!::write(fds[1], &v, sizeof v);
        ::_exit(0);
      }
      double v = -1;
      if (pid > 0 && ::read(fds[0], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) v = -1;
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      ::close(fds[0]);
      ::close(fds[1]);
      return v;
    };
    const double one = inChild(o.memPeers, 1);
    const double base = inChild(o.memMulti, 1);
    const double ten = inChild(o.memMulti, 10);
    std::printf("  memory in process, an endpoint a peer: %.0f bytes per peer with one file (%ld peers over %ld files); "
                "%.0f bytes per further (peer, file) entry (%ld peers with 10 files against 1)\n",
                one / static_cast<double>(o.memPeers), o.memPeers, o.memFiles,
                (ten - base) / static_cast<double>(o.memMulti * 9), o.memMulti);
    return 0;
  }
  std::printf("peer_load: %d sockets x window %d from %d client threads, %ld peers over %ld files (%d each), "
              "PEER_MATCH_ALGO=%s, %ld queries per run\n",
              o.sockets, o.window, o.clientThreads, o.peers, o.files, o.filesPerPeer, o.algo.c_str(), o.queries);
  if (access(o.trackerPath.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no tracker binary at %s (use --tracker PATH)\n", o.trackerPath.c_str());
    return 1;
  }
  DatabaseServer server(o.dbDir);
  testutil::TestDatabase db(server.dsn());
  const long catalogue = o.skipMem ? o.files : std::max(o.files, o.memFiles);
  fillCatalogue(db, catalogue, o.seed);
  // From here on this thread and the client threads it starts stay off the server's processors.
  o.split.pinToClient();
  std::printf("%s\n", o.split.describe().c_str());

  auto sockets = openLoadSockets(o.sockets);
  LoadClient client(sockets, o.clientThreads);
  const PeerPopulation peers(sockets, o.peers, "bench-peer-");
  // A level-1 monitor account for the dashboard's pollers, with a fresh password.
  std::string dashboardPassword;
  if (o.dashboardPollers > 0) {
    dashboardPassword = tracker::PasswordHash::randomHex(12);
    db.exec(std::string("INSERT INTO `users` VALUES ('") + kDashboardUser + "', '" +
            tracker::PasswordHash::create(dashboardPassword) + "', 1)");
  }

  if (o.localityRounds > 0) return compareLocality(o, db.dsn(), client, peers, interrupt);
  std::vector<TrackerFigures> trackers;
  for (int r : o.skipLoad ? std::vector<int>() : o.receivers) {
    auto f = measureTracker(o, db.dsn(), r, client, peers, interrupt, dashboardPassword);
    if (!f) return 1;
    trackers.push_back(*f);
    if (interrupt.interrupted()) return 1;
  }

  std::optional<RunResult> ceiling;
  double ceilingCpuMs = 0;  // the bare responder's CPU per 1000 replies
  if (!o.skipCeiling && !o.skipLoad) {
    UdpResponder responder(&o.split);
    const RunLimits limits = limitsOf(o, interrupt, o.queries);
    const double before = responder.cpuSeconds();
    ceiling = client.run(responder.endpoint(), querySource(peers, o.files, o.seed + 1), limits);
    if (ceiling->replies > 0) ceilingCpuMs = (responder.cpuSeconds() - before) * 1e6 / static_cast<double>(ceiling->replies);
    printRun("bare responder", *ceiling);
  }
  std::optional<RunResult> clientCeiling;
  std::optional<RunResult> clientJoinCeiling;
  if (o.clientCeilingThreads > 0 && !o.skipLoad) {
    UdpResponder responder(&o.split, o.clientCeilingThreads);
    RunLimits limits = limitsOf(o, interrupt, o.queries);
    clientCeiling = client.run(responder.endpoint(), querySource(peers, o.files, o.seed + 1), limits);
    printRun(("responder x" + std::to_string(o.clientCeilingThreads)).c_str(), *clientCeiling);
    limits.maxRequests = o.peers;
    clientJoinCeiling = client.run(responder.endpoint(), joinSource(peers, o.files, o.filesPerPeer, o.seed), limits);
    printRun(("joins x" + std::to_string(o.clientCeilingThreads)).c_str(), *clientJoinCeiling);
  }

  if (!o.skipLoad) std::printf("\nsummary (one run, one machine):\n");
  for (const TrackerFigures& f : trackers) {
    // Joins at full load: each peer joins once from its own socket, so sockets run out one by
    // one and the end of the run is a smaller load (see RunResult::fullLoadSeconds).
    const double joins = f.join.fullLoadRepliesPerSecond();
    std::printf("  RECEIVE_THREADS=%d%s: queries %.0f/s, joins %.0f/s while every socket had joins (%.0f/s over the "
                "whole run; join/query %.2f), median %.3f ms, p99 %.3f ms, %ld lost",
                f.receivers, o.handleInReceivers ? " (handling in the receivers)" : "", f.query.repliesPerSecond(), joins,
                f.join.repliesPerSecond(), f.query.repliesPerSecond() > 0 ? joins / f.query.repliesPerSecond() : 0,
                percentile(f.query.latenciesMs, 0.5), percentile(f.query.latenciesMs, 0.99),
                f.query.lost + f.join.lost);
    if (ceiling && ceiling->repliesPerSecond() > 0) {
      const double med = percentile(ceiling->latenciesMs, 0.5);
      std::printf("; tracker/responder %.2f, median ratio %.2f, CPU per 1000 queries %.1f ms (%.2f x the responder's)",
                  f.query.repliesPerSecond() / ceiling->repliesPerSecond(),
                  med > 0 ? percentile(f.query.latenciesMs, 0.5) / med : 0, f.queryCpuMs,
                  ceilingCpuMs > 0 ? f.queryCpuMs / ceilingCpuMs : 0);
    }
    std::printf("\n");
    if (o.dashboardPollers > 0) {
      // Medians: a run that another program on the machine slowed down weighs no more than one.
      const auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
      };
      const double with = median(f.polledRates);
      const double without = median(f.unpolledRates);
      std::printf("    tracker CPU per 1000 queries: %.1f ms with the pages, %.1f ms without (medians); idle: %.1f "
                  "ms CPU a second with them, %.1f ms without\n",
                  median(f.polledCpu), median(f.unpolledCpu), f.idleCpuPolled, f.idleCpuPlain);
      std::printf("    with %d dashboard pages polling every 2 s: queries %.0f/s against %.0f/s without (medians of %zu "
                  "alternating runs each), ratio %.3f; %ld API requests, %ld failed\n",
                  o.dashboardPollers, with, without, f.polledRates.size(), without > 0 ? with / without : 0,
                  f.pollRequests, f.pollFailures);
    }
  }
  if (ceiling) {
    std::printf("  bare responder: %.0f/s, median %.3f ms, p99 %.3f ms, CPU %.1f ms per 1000 replies\n",
                ceiling->repliesPerSecond(), percentile(ceiling->latenciesMs, 0.5), percentile(ceiling->latenciesMs, 0.99),
                ceilingCpuMs);
  }
  // On a shared host the hypervisor's share moves the figures more than any change here.
  double mostStolen = -1;
  for (const TrackerFigures& f : trackers) mostStolen = std::max({mostStolen, f.join.stolenShare, f.query.stolenShare});
  for (const auto* r : {&ceiling, &clientCeiling, &clientJoinCeiling}) {
    if (*r) mostStolen = std::max(mostStolen, (*r)->stolenShare);
  }
  if (mostStolen >= 0) {
    std::printf("  steal: the host took up to %.0f %% of this machine's processor time during a run%s\n",
                mostStolen * 100.0, mostStolen > 0.05 ? " (rates of such runs measure the host too)" : "");
  }
  if (clientCeiling) {
    std::printf("  what the load client takes (a responder on %d threads, one socket each): queries %.0f/s, median "
                "%.3f ms; joins %.0f/s while every socket had joins (%.0f/s over the whole run), median %.3f ms\n",
                o.clientCeilingThreads, clientCeiling->repliesPerSecond(), percentile(clientCeiling->latenciesMs, 0.5),
                clientJoinCeiling->fullLoadRepliesPerSecond(), clientJoinCeiling->repliesPerSecond(),
                percentile(clientJoinCeiling->latenciesMs, 0.5));
  }
  std::fflush(stdout);

  if (!o.skipMem && !interrupt.interrupted()) {
    const auto one = memoryGrowthKb(o, db.dsn(), client, sockets, o.memPeers, 1, interrupt, "mem 1x1");
    const auto base = memoryGrowthKb(o, db.dsn(), client, sockets, o.memMulti, 1, interrupt, "mem Nx1");
    const auto ten = memoryGrowthKb(o, db.dsn(), client, sockets, o.memMulti, 10, interrupt, "mem Nx10");
    if (one && base && ten) {
      std::printf("  memory: %.0f bytes per peer with one file (%ld peers over %ld files); "
                  "%.0f bytes per further (peer, file) entry (%ld peers with 10 files against 1)\n",
                  *one * 1024.0 / static_cast<double>(o.memPeers), o.memPeers, o.memFiles,
                  (*ten - *base) * 1024.0 / static_cast<double>(o.memMulti * 9), o.memMulti);
    }
  }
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
    std::fprintf(stderr, "bench_peer_load: %s\n", e.what());
    return 1;
  }
}
