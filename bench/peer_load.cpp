// Load generator for the peer service: how many queries per second the real tracker answers,
// how that compares with a bare UDP responder on the same machine, and how much memory the
// tracker holds for a large peer population.
//
// What it does, all on loopback:
//   1. starts a private MariaDB instance with scripts/db.sh in a temporary directory (or reuses
//      the instance in --db-dir, which it then leaves running), creates a database with
//      sql/schema.sql and fills a seeded catalogue: the files in one group with an open policy,
//      and four location ranges (127.1/16 .. 127.4/16);
//   2. starts the tracker binary in a temporary directory on a free port with DEBUG_LEVEL 5 and
//      the chosen PEER_MATCH_ALGO, and lets --peers peers join, each announcing --files-per-peer
//      files of the catalogue. Peers share the load sockets (one socket per window slot, bound
//      on 127.1-4.x.y): they differ in peerid and in the private and TCP endpoints they write;
//   3. sends --queries queries for random catalogue files, --window outstanding at a time (one
//      per socket; a reply is matched by socket, type and file id), each with a time-out;
//   4. runs the same query load against a minimal UDP responder that answers every datagram
//      with a fixed 100-byte response, the ceiling of this machine and this client;
//   5. starts a fresh tracker, reads its VmRSS, lets --mem-peers peers join over --mem-files
//      files and reads VmRSS again.
// Every run stops after its request count or its wall-time limit, whichever comes first;
// Ctrl-C ends the current run and cleans up (tracker killed, private database stopped).
//
// Usage: build/bench_peer_load [options]
//   --peers N          peers that join before the queries (1000)
//   --files N          catalogue files the peers and queries use (1000)
//   --files-per-peer N files each peer announces when it joins, 0..127 (3)
//   --queries N        queries sent to the tracker and to the responder (50000)
//   --window N         outstanding requests, and load sockets (64)
//   --timeout-ms N     per-request time-out; an unanswered request counts as lost (2000)
//   --time-limit S     wall-time limit of each join or query run, seconds (60)
//   --algo NAME        PEER_MATCH_ALGO: RANDOM, NETWORK or GEOLOCATION (GEOLOCATION)
//   --threads N        NUM_THREADS of the tracker (tracker default when not given)
//   --tracker PATH     tracker binary (./tracker next to this program)
//   --db-dir DIR       reuse (or start) the db.sh instance in DIR and leave it running
//   --mem-peers N      peers that join for the memory figure (100000)
//   --mem-files N      files they are spread over (10000)
//   --mem-time-limit S wall-time limit of the memory joins, seconds (600)
//   --skip-mem         no memory figure
//   --skip-ceiling     no responder run
//   --seed N           seed of the catalogue and of every random choice (1)
//
// It prints one line per run, for example
//   join      1000 sent      1000 replies  0 lost  0 late  0 refused  0.40 s  2500 replies/s  median 25.1 ms  p99 40.3 ms
// then "ratio tracker/ceiling" for the query runs and the tracker's RSS in MB before and after
// the memory joins. "lost" counts requests without a matching reply within the time-out (or
// still open when the run stopped early), "late" replies that matched no open request, "refused"
// responses with a non-zero StatusCode. No figure is judged: it measures, it does not assert.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"
#include "support/process.h"
#include "support/test_db.h"
#include "support/test_util.h"
#include "support/tracker_fixture.h"

extern char** environ;

namespace tracker {
namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---------------------------------------------------------------------------------------------

// Command-line settings of one benchmark run.
struct Options {
  long peers = 1000;
  long files = 1000;
  int filesPerPeer = 3;
  long queries = 50000;
  int window = 64;
  int timeoutMs = 2000;
  int timeLimitS = 60;
  std::string algo = "GEOLOCATION";
  int threads = 0;
  std::string trackerPath;
  std::string dbDir;
  long memPeers = 100000;
  long memFiles = 10000;
  int memTimeLimitS = 600;
  bool skipMem = false;
  bool skipCeiling = false;
  unsigned seed = 1;
};

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--peers N] [--files N] [--files-per-peer N] [--queries N] [--window N]\n"
               "          [--timeout-ms N] [--time-limit S] [--algo RANDOM|NETWORK|GEOLOCATION] [--threads N]\n"
               "          [--tracker PATH] [--db-dir DIR] [--mem-peers N] [--mem-files N] [--mem-time-limit S]\n"
               "          [--skip-mem] [--skip-ceiling] [--seed N]\n",
               argv0);
}

// Parses argv; nothing (after printing why) when an option is unknown or out of range.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  o.trackerPath = (self.parent_path() / "tracker").string();

  auto number = [&](int& i, long low, long high) -> std::optional<long> {
    if (i + 1 >= argc) return std::nullopt;
    const char* text = argv[++i];
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) {
      std::fprintf(stderr, "%s: %s must be %ld..%ld\n", argv[0], argv[i - 1], low, high);
      return std::nullopt;
    }
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::optional<long> v;
    auto take = [&](long low, long high) { return (v = number(i, low, high)).has_value(); };
    if (a == "--peers" && take(1, 1000000)) o.peers = *v;
    else if (a == "--files" && take(1, 1000000)) o.files = *v;
    else if (a == "--files-per-peer" && take(0, JoinMsg::kMaxPreloaded)) o.filesPerPeer = static_cast<int>(*v);
    else if (a == "--queries" && take(1, 100000000)) o.queries = *v;
    else if (a == "--window" && take(1, 4096)) o.window = static_cast<int>(*v);
    else if (a == "--timeout-ms" && take(1, 60000)) o.timeoutMs = static_cast<int>(*v);
    else if (a == "--time-limit" && take(1, 3600)) o.timeLimitS = static_cast<int>(*v);
    else if (a == "--threads" && take(1, 1024)) o.threads = static_cast<int>(*v);
    else if (a == "--mem-peers" && take(1, 10000000)) o.memPeers = *v;
    else if (a == "--mem-files" && take(1, 1000000)) o.memFiles = *v;
    else if (a == "--mem-time-limit" && take(1, 7200)) o.memTimeLimitS = static_cast<int>(*v);
    else if (a == "--seed" && take(0, 0xffffffffL)) o.seed = static_cast<unsigned>(*v);
    else if (a == "--algo" && i + 1 < argc) o.algo = argv[++i];
    else if (a == "--tracker" && i + 1 < argc) o.trackerPath = argv[++i];
    else if (a == "--db-dir" && i + 1 < argc) o.dbDir = argv[++i];
    else if (a == "--skip-mem") o.skipMem = true;
    else if (a == "--skip-ceiling") o.skipCeiling = true;
    else {
      usage(argv[0]);
      return std::nullopt;
    }
  }
  if (o.algo != "RANDOM" && o.algo != "NETWORK" && o.algo != "GEOLOCATION") {
    std::fprintf(stderr, "%s: --algo must be RANDOM, NETWORK or GEOLOCATION\n", argv[0]);
    return std::nullopt;
  }
  if (o.filesPerPeer > o.files) o.filesPerPeer = static_cast<int>(o.files);
  return o;
}

// ---------------------------------------------------------------------------------------------

// Turns SIGINT and SIGTERM into a flag that the runs poll, so that an interrupted benchmark
// still kills its tracker and stops its database. The signals are blocked in every thread
// and collected by one watcher thread.
class InterruptWatch {
 public:
  InterruptWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::thread([this] {
      const timespec tick{0, 200 * 1000 * 1000};
      while (!done_.load()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) interrupted_.store(true);
      }
    });
  }
  ~InterruptWatch() {
    done_.store(true);
    watcher_.join();
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool interrupted() const { return interrupted_.load(); }

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
};

// Runs a program to its end with the default signal mask and returns its exit status and
// standard output (standard error passes through).
std::pair<int, std::string> runProgram(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot run " + args[0]);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

// A private MariaDB instance run by scripts/db.sh. A fresh one lives in a temporary
// directory and is stopped and removed with this object; a reused one is left running.
class DatabaseServer {
 public:
  explicit DatabaseServer(const std::string& reuseDir) {
    if (reuseDir.empty()) {
      char tmpl[] = "/tmp/peerload.XXXXXX";
      if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
      dir_ = tmpl;
      owned_ = true;
    } else {
      dir_ = reuseDir;
    }
    auto [status, text] = runProgram({script(), "start", dir_});
    if (status != 0) {
      cleanUp();
      throw std::runtime_error("db.sh start " + dir_ + " failed");
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) dsn_ = line;
    }
  }
  ~DatabaseServer() { cleanUp(); }
  DatabaseServer(const DatabaseServer&) = delete;
  DatabaseServer& operator=(const DatabaseServer&) = delete;

  const std::string& dsn() const { return dsn_; }

 private:
  static std::string script() { return std::string(TRACKER_SOURCE_DIR) + "/scripts/db.sh"; }
  void cleanUp() {
    if (!owned_) return;
    owned_ = false;
    try {
      runProgram({script(), "stop", dir_});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "stopping the database in %s: %s\n", dir_.c_str(), e.what());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::string dsn_;
  bool owned_ = false;
};

// ---------------------------------------------------------------------------------------------

// The file id of catalogue entry n (never the zero id).
FileId catalogueFile(long n) {
  uint8_t b[FileId::kSize] = {0xBE, 0x7C};
  const uint32_t v = static_cast<uint32_t>(n);
  b[12] = static_cast<uint8_t>(v >> 24);
  b[13] = static_cast<uint8_t>(v >> 16);
  b[14] = static_cast<uint8_t>(v >> 8);
  b[15] = static_cast<uint8_t>(v);
  return FileId(b);
}

// Fills a fresh database with the benchmark catalogue: `count` media rows in group 1, an
// open policy for the group, and one location per 127.k.0.0/16 range the load sockets use.
void fillCatalogue(testutil::TestDatabase& db, long count, unsigned seed) {
  constexpr long kBatch = 1000;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> length(1000000, 700000000);
  db.exec("START TRANSACTION");
  for (long first = 0; first < count; first += kBatch) {
    std::string media = "INSERT INTO `media` (`url`,`file_length`,`enc_type`,`id`) VALUES ";
    std::string groups = "INSERT INTO `groups` (`groupid`,`fileid`) VALUES ";
    for (long n = first; n < std::min(count, first + kBatch); ++n) {
      const std::string hex = catalogueFile(n).toString();
      const char* sep = n == first ? "" : ",";
      media += sep + ("('http://media.test/v/" + hex + ".mp4'," + std::to_string(length(rng)) + ",'mp4','" + hex +
                      "')");
      groups += sep + ("(1,'" + hex + "')");
    }
    db.exec(media);
    db.exec(groups);
  }
  db.exec("INSERT INTO `policy` (`groupid`,`groupname`,`subnet_address`,`geolocation`,`start_time`,`stop_time`) "
          "VALUES (1,'bench','*','+*|*|*;','*','*')");
  struct Place {
    const char* city;
    const char* region;
    const char* country;
    float lat, lon;
  };
  const Place places[] = {{"Rome", "07", "IT", 41.9f, 12.5f},
                          {"Milan", "09", "IT", 45.5f, 9.2f},
                          {"Paris", "A8", "FR", 48.9f, 2.35f},
                          {"Berlin", "16", "DE", 52.5f, 13.4f}};
  for (int k = 0; k < 4; ++k) {
    const Place& p = places[k];
    const long long start = (127LL << 24) | (static_cast<long long>(k + 1) << 16);
    db.exec("INSERT INTO `geo_city_lite_loc` (`locid`,`country`,`region`,`city`,`postalcode`,`latitude`,"
            "`longitude`,`dmacode`,`areacode`) VALUES (" + std::to_string(k + 1) + ",'" + p.country + "','" +
            p.region + "','" + p.city + "',''," + std::to_string(p.lat) + "," + std::to_string(p.lon) + ",'','')");
    db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`,`endipnum`,`locid`) VALUES (" +
            std::to_string(start) + "," + std::to_string(start + 0xffff) + "," + std::to_string(k + 1) + ")");
  }
  db.exec("COMMIT");
}

// ---------------------------------------------------------------------------------------------

// A UDP socket bound on a loopback address, non-blocking, closed with the object.
class LoadSocket {
 public:
  explicit LoadSocket(const Endpoint& local) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    int size = 1 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa = local.toSockaddr();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind " + local.toString());
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    local_ = Endpoint::fromSockaddr(sa);
  }
  ~LoadSocket() { ::close(fd_); }
  LoadSocket(const LoadSocket&) = delete;
  LoadSocket& operator=(const LoadSocket&) = delete;

  int fd() const { return fd_; }
  const Endpoint& local() const { return local_; }

 private:
  int fd_ = -1;
  Endpoint local_;
};

// The simulated peers: peer p uses load socket p % sockets, writes that socket as its public
// endpoint and an address of its own as private and TCP endpoint (pure data: the tracker only
// ever answers the source of a datagram).
class PeerPopulation {
 public:
  PeerPopulation(const std::vector<std::unique_ptr<LoadSocket>>& sockets, long count, const std::string& prefix)
      : sockets_(sockets), count_(count), prefix_(prefix) {}

  long count() const { return count_; }
  int socketOf(long p) const { return static_cast<int>(p % static_cast<long>(sockets_.size())); }
  // The n-th peer of socket s, or -1 past the last one.
  long peerOfSocket(int s, long n) const {
    const long p = n * static_cast<long>(sockets_.size()) + s;
    return p < count_ ? p : -1;
  }
  std::string id(long p) const { return prefix_ + std::to_string(p); }
  Peer record(long p) const {
    const Endpoint pub = sockets_[static_cast<size_t>(socketOf(p))]->local();
    const uint32_t v = static_cast<uint32_t>(p);
    const uint32_t priv = (127u << 24) | ((100u + (v >> 16)) << 16) | (v & 0xffff);
    const uint16_t port = static_cast<uint16_t>(20000 + v % 40000);
    Endpoint tcp = pub;
    tcp.port = port;
    return Peer(pub, Endpoint(htonl(priv), port, AF_INET), tcp);
  }

 private:
  const std::vector<std::unique_ptr<LoadSocket>>& sockets_;
  long count_;
  std::string prefix_;
};

// One request of a run: the datagram and what its reply looks like.
struct Request {
  std::vector<uint8_t> datagram;
  uint8_t replyType = 0;
  FileId file;  // the reply's reqmedia
};

// Supplies the next request for a socket; false when that socket has nothing more to send.
using RequestSource = std::function<bool(int socket, Request& out)>;

// Figures of one run.
struct RunResult {
  long sent = 0;
  long replies = 0;
  long lost = 0;
  long late = 0;
  long refused = 0;
  long granted = 0;
  long senders = 0;  // peers offered over all granted responses
  long sendErrors = 0;
  bool cutShort = false;
  double seconds = 0;  // first send to last matching reply
  std::vector<double> latenciesMs;
};

// Drives a closed-loop load: one outstanding request per socket, a reply matched by its
// socket, type and file id, a time-out per request, and limits on count and wall time.
class LoadRunner {
 public:
  LoadRunner(const std::vector<std::unique_ptr<LoadSocket>>& sockets, const InterruptWatch& interrupt)
      : sockets_(sockets), interrupt_(interrupt), epoll_(epoll_create1(0)) {
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
    for (size_t s = 0; s < sockets_.size(); ++s) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(s);
      epoll_ctl(epoll_, EPOLL_CTL_ADD, sockets_[s]->fd(), &ev);
    }
  }
  ~LoadRunner() { ::close(epoll_); }
  LoadRunner(const LoadRunner&) = delete;
  LoadRunner& operator=(const LoadRunner&) = delete;

  // targetAlive (optional) is asked about once a second; a dead target ends the run.
  RunResult run(const Endpoint& target, const RequestSource& source, long maxRequests, int timeoutMs,
                int timeLimitS, const std::function<bool()>& targetAlive = {}) {
    drain();
    RunResult r;
    r.latenciesMs.reserve(static_cast<size_t>(std::min<long>(maxRequests, 10000000)));
    const sockaddr_in to = target.toSockaddr();
    std::vector<Slot> slots(sockets_.size());
    long open = 0;
    const auto start = Clock::now();
    auto lastReply = start;
    const auto wallDeadline = start + std::chrono::seconds(timeLimitS);
    const auto timeout = std::chrono::milliseconds(timeoutMs);

    auto issue = [&](size_t s) {
      Request req;
      while (r.sent < maxRequests && source(static_cast<int>(s), req)) {
        ++r.sent;
        const auto now = Clock::now();
        if (::sendto(sockets_[s]->fd(), req.datagram.data(), req.datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(req.datagram.size())) {
          ++r.sendErrors;
          ++r.lost;
          continue;
        }
        slots[s] = Slot{true, req.replyType, req.file, now};
        ++open;
        return;
      }
    };
    for (size_t s = 0; s < slots.size(); ++s) issue(s);

    std::vector<uint8_t> buf(65536);
    epoll_event events[256];
    auto nextAliveCheck = start + std::chrono::seconds(1);
    while (open > 0) {
      if (interrupt_.interrupted() || Clock::now() >= wallDeadline) {
        r.cutShort = true;
        break;
      }
      if (targetAlive && Clock::now() >= nextAliveCheck) {
        nextAliveCheck += std::chrono::seconds(1);
        if (!targetAlive()) {
          r.cutShort = true;
          break;
        }
      }
      const int n = epoll_wait(epoll_, events, 256, 5);
      for (int e = 0; e < n; ++e) {
        const size_t s = events[e].data.u32;
        for (;;) {
          const ssize_t len = ::recv(sockets_[s]->fd(), buf.data(), buf.size(), 0);
          if (len < 0) break;
          const auto now = Clock::now();
          Slot& slot = slots[s];
          if (!slot.busy || !Msg::checkDatagram(buf.data(), static_cast<int>(len)) || buf[0] != slot.replyType ||
              !(FileId(buf.data(), 24) == slot.file)) {
            ++r.late;
            continue;
          }
          ++r.replies;
          lastReply = now;
          if (slot.replyType == static_cast<uint8_t>(MsgType::kResponse)) countAnswer(buf.data(), len, r);
          r.latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - slot.sentAt).count());
          slot.busy = false;
          --open;
          issue(s);
        }
      }
      const auto now = Clock::now();
      for (size_t s = 0; s < slots.size(); ++s) {
        if (slots[s].busy && now - slots[s].sentAt > timeout) {
          slots[s].busy = false;
          --open;
          ++r.lost;
          issue(s);
        }
      }
    }
    r.lost += open;  // still unanswered at the wall-time limit
    // Requests lost at the very end would otherwise add their whole time-out to the span.
    r.seconds = secondsBetween(start, lastReply);
    return r;
  }

 private:
  struct Slot {
    bool busy = false;
    uint8_t replyType = 0;
    FileId file;
    Clock::time_point sentAt;
  };

  // A refusal, or the number of peers a granted response offers (the count is not sent: it
  // follows from the body length once the two strings are skipped).
  static void countAnswer(const uint8_t* d, ssize_t len, RunResult& r) {
    const long body = len - Msg::kHeaderSize;
    if (body < 1) return;
    if (d[Msg::kBodyOffset] != 0) {
      ++r.refused;
      return;
    }
    if (body < 5) return;
    const long url = d[Msg::kBodyOffset + 3] << 8 | d[Msg::kBodyOffset + 4];
    if (body < 11 + url) return;
    const long enc = d[Msg::kBodyOffset + 9 + url] << 8 | d[Msg::kBodyOffset + 10 + url];
    if (body < 11 + url + enc) return;
    ++r.granted;
    r.senders += (body - 11 - url - enc) / Peer::kWireSize;
  }

  // Replies that arrived after an earlier run ended must not answer this run's requests.
  void drain() {
    uint8_t buf[2048];
    for (const auto& s : sockets_) {
      while (::recv(s->fd(), buf, sizeof buf, 0) >= 0) {
      }
    }
  }

  const std::vector<std::unique_ptr<LoadSocket>>& sockets_;
  const InterruptWatch& interrupt_;
  int epoll_;
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

double repliesPerSecond(const RunResult& r) { return r.seconds > 0 ? static_cast<double>(r.replies) / r.seconds : 0; }

void printRun(const char* what, const RunResult& r) {
  std::printf("%-9s %8ld sent %9ld replies %5ld lost %5ld late %5ld refused %7.2f s %9.0f replies/s  "
              "median %7.3f ms  p99 %7.3f ms",
              what, r.sent, r.replies, r.lost, r.late, r.refused, r.seconds, repliesPerSecond(r),
              percentile(r.latenciesMs, 0.5), percentile(r.latenciesMs, 0.99));
  if (r.granted > 0) std::printf("  %.2f peers/answer", static_cast<double>(r.senders) / static_cast<double>(r.granted));
  std::printf("%s%s\n",
              r.sendErrors ? "  (send errors)" : "", r.cutShort ? "  (stopped early)" : "");
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------

// The real tracker binary in a temporary working directory on a free loopback port.
class TrackerProcess {
 public:
  TrackerProcess(const Options& o, const std::string& dsn) {
    port_ = testutil::freePort(true);
    int monitor = testutil::freePort(false);
    if (monitor == port_) monitor = testutil::freePort(false);
    std::string advanced = "[ADVANCED]\nPEER_MATCH_ALGO=" + o.algo + "\n";
    if (o.threads > 0) advanced += "NUM_THREADS=" + std::to_string(o.threads) + "\n";
    testutil::writeFile(dir_.file("settings.ini"),
                        "[DAEMON]\nDAEMON_PORT=" + std::to_string(port_) + "\nMONITOR_PORT=" +
                            std::to_string(monitor) + "\nDATABASE_DSN=" + dsn + "\nDEBUG_LEVEL=5\n" + advanced);
    chmod(dir_.file("settings.ini").c_str(), 0600);  // it holds the database password
    process_ = std::make_unique<testutil::ChildProcess>(o.trackerPath, std::vector<std::string>{}, dir_.path());
    if (!process_->waitForOutput("Creating server object", 30000)) {
      throw std::runtime_error("the tracker did not start: " + process_->stdoutText() + process_->stderrText());
    }
  }
  ~TrackerProcess() {
    if (process_->running()) {
      process_->kill(SIGKILL);
      process_->wait(10000);
    }
  }
  TrackerProcess(const TrackerProcess&) = delete;
  TrackerProcess& operator=(const TrackerProcess&) = delete;

  Endpoint endpoint() const { return Endpoint(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port_), AF_INET); }
  bool running() { return process_->running(); }
  // Exit status (as ChildProcess::wait reports it) once it has ended.
  int status() { return process_->wait(0); }
  std::string stderrTail() const {
    const std::string e = process_->stderrText();
    return e.size() > 2000 ? e.substr(e.size() - 2000) : e;
  }

  // Resident memory in kB from /proc/PID/status, -1 when it cannot be read.
  long rssKb() const {
    std::ifstream in("/proc/" + std::to_string(process_->pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
  }

 private:
  testutil::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testutil::ChildProcess> process_;
};

// Answers every datagram with a fixed 100-byte granted response, carrying the request's file
// id so that the load runner matches it exactly as it matches the tracker's answers.
class UdpResponder {
 public:
  UdpResponder() : socket_(Endpoint::fromDotted("127.0.0.1", 0)) {
    const std::string url(46, 'u');  // 40 + 11 + 46 + 3 = 100 bytes
    reply_ = ResponseMsg(Peer(), FileId(), std::vector<Peer>{}, 1000, url, "mp4", 2).encode();
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpResponder() {
    stop_.store(true);
    thread_.join();
  }
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  Endpoint endpoint() const { return socket_.local(); }

 private:
  void serve() {
    std::vector<uint8_t> buf(65536);
    std::vector<uint8_t> reply = reply_;
    while (!stop_.load()) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(socket_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (n >= Msg::kHeaderSize) std::memcpy(reply.data() + 24, buf.data() + 24, FileId::kSize);
        ::sendto(socket_.fd(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  LoadSocket socket_;
  std::vector<uint8_t> reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------

// The load sockets: one per window slot, spread over 127.1-4.x.y so that the peers fall into
// the four location ranges and differ in their address prefixes.
std::vector<std::unique_ptr<LoadSocket>> openLoadSockets(int count) {
  std::vector<std::unique_ptr<LoadSocket>> out;
  for (int k = 0; k < count; ++k) {
    const int slot = k / 4;
    const uint32_t a = (127u << 24) | (static_cast<uint32_t>(1 + k % 4) << 16) |
                       (static_cast<uint32_t>(slot / 250) << 8) | static_cast<uint32_t>(1 + slot % 250);
    out.push_back(std::make_unique<LoadSocket>(Endpoint(htonl(a), 0, AF_INET)));
  }
  return out;
}

// Requests that let every peer of the population join once, with `perPeer` distinct files
// drawn from the first `files` catalogue entries.
RequestSource joinSource(const PeerPopulation& peers, size_t sockets, long files, int perPeer, unsigned seed) {
  auto next = std::make_shared<std::vector<long>>(sockets, 0);
  auto rng = std::make_shared<std::mt19937>(seed);
  return [&peers, next, rng, files, perPeer](int s, Request& out) {
    const long p = peers.peerOfSocket(s, (*next)[static_cast<size_t>(s)]++);
    if (p < 0) return false;
    std::uniform_int_distribution<long> pick(0, files - 1);
    std::vector<FileId> held;
    while (static_cast<int>(held.size()) < perPeer) {
      const FileId f = catalogueFile(pick(*rng));
      if (std::find(held.begin(), held.end(), f) == held.end()) held.push_back(f);
    }
    out.datagram = JoinMsg(peers.record(p), peers.id(p), held).encode();
    out.replyType = static_cast<uint8_t>(MsgType::kJoinAck);
    out.file = FileId();
    return true;
  };
}

// Queries from the peers of each socket in turn, for random files among the first `files`.
RequestSource querySource(const PeerPopulation& peers, size_t sockets, long files, unsigned seed) {
  auto next = std::make_shared<std::vector<long>>(sockets, 0);
  auto rng = std::make_shared<std::mt19937>(seed);
  return [&peers, next, rng, files](int s, Request& out) {
    long& n = (*next)[static_cast<size_t>(s)];
    long p = peers.peerOfSocket(s, n++);
    if (p < 0) {
      n = 1;
      p = peers.peerOfSocket(s, 0);
      if (p < 0) return false;  // more sockets than peers: this one stays idle
    }
    std::uniform_int_distribution<long> pick(0, files - 1);
    const FileId f = catalogueFile(pick(*rng));
    out.datagram = QueryMsg(peers.record(p), f, peers.id(p)).encode();
    out.replyType = static_cast<uint8_t>(MsgType::kResponse);
    out.file = f;
    return true;
  };
}

// One heartbeat from the first peer: once it is answered, every earlier message has been
// handled completely (messages are handled one at a time, in arrival order).
RequestSource heartbeatSource(const PeerPopulation& peers) {
  auto done = std::make_shared<bool>(false);
  return [&peers, done](int s, Request& out) {
    if (*done || s != peers.socketOf(0)) return false;
    *done = true;
    out.datagram = HeartBeatMsg(peers.record(0), peers.id(0)).encode();
    out.replyType = static_cast<uint8_t>(MsgType::kHeartBeat);
    out.file = FileId();
    return true;
  };
}

bool checkAlive(TrackerProcess& t, const char* when) {
  if (t.running()) return true;
  std::printf("the tracker ended %s with status %d; end of its standard error:\n%s\n", when, t.status(),
              t.stderrTail().c_str());
  return false;
}

// Waits until the tracker's receive loop answers (it starts after the state is loaded).
bool waitUntilServing(TrackerProcess& t, LoadRunner& runner, const PeerPopulation& peers) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!t.running()) return false;
    if (runner.run(t.endpoint(), heartbeatSource(peers), 1, 1000, 2).replies == 1) return true;
  }
  return false;
}

int runBenchmark(const Options& o, const InterruptWatch& interrupt) {
  std::printf("peer_load: tracker %s, PEER_MATCH_ALGO=%s, %ld peers on %d sockets, %ld files, %d files per peer, "
              "%ld queries, window %d, time-out %d ms, seed %u\n",
              o.trackerPath.c_str(), o.algo.c_str(), o.peers, o.window, o.files, o.filesPerPeer, o.queries, o.window,
              o.timeoutMs, o.seed);
  if (access(o.trackerPath.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no tracker binary at %s (use --tracker PATH)\n", o.trackerPath.c_str());
    return 1;
  }

  const auto setupStart = Clock::now();
  DatabaseServer server(o.dbDir);
  testutil::TestDatabase db(server.dsn());
  const long catalogue = o.skipMem ? o.files : std::max(o.files, o.memFiles);
  fillCatalogue(db, catalogue, o.seed);
  std::printf("set-up: database %s with %ld files ready in %.1f s\n", db.name().c_str(), catalogue,
              secondsBetween(setupStart, Clock::now()));
  std::fflush(stdout);

  auto sockets = openLoadSockets(o.window);
  LoadRunner runner(sockets, interrupt);
  const PeerPopulation peers(sockets, o.peers, "bench-peer-");
  double trackerRate = 0;
  int status = 0;
  {
    TrackerProcess t(o, db.dsn());
    if (!waitUntilServing(t, runner, peers)) {
      checkAlive(t, "at start-up");
      std::printf("the tracker did not answer after start-up\n");
      return 1;
    }
    const auto alive = [&t] { return t.running(); };
    const RunResult join =
        runner.run(t.endpoint(), joinSource(peers, sockets.size(), o.files, o.filesPerPeer, o.seed), o.peers,
                   o.timeoutMs, o.timeLimitS, alive);
    printRun("join", join);
    if (!checkAlive(t, "during the joins")) return 1;
    runner.run(t.endpoint(), heartbeatSource(peers), 1, o.timeoutMs, o.timeLimitS);
    if (interrupt.interrupted()) return 1;

    const RunResult query = runner.run(t.endpoint(), querySource(peers, sockets.size(), o.files, o.seed + 1),
                                       o.queries, o.timeoutMs, o.timeLimitS, alive);
    printRun("query", query);
    trackerRate = repliesPerSecond(query);
    if (checkAlive(t, "during the queries")) {
      std::printf("tracker RSS after %ld peers and the queries: %.1f MB\n", o.peers, t.rssKb() / 1024.0);
    } else {
      status = 1;
    }
  }
  if (interrupt.interrupted()) return 1;

  if (!o.skipCeiling) {
    UdpResponder responder;
    const RunResult ceiling = runner.run(responder.endpoint(), querySource(peers, sockets.size(), o.files, o.seed + 1),
                                         o.queries, o.timeoutMs, o.timeLimitS);
    printRun("ceiling", ceiling);
    const double rate = repliesPerSecond(ceiling);
    std::printf("ratio tracker/ceiling: %.4f\n", rate > 0 ? trackerRate / rate : 0.0);
    std::fflush(stdout);
  }
  if (interrupt.interrupted()) return 1;

  if (!o.skipMem) {
    const PeerPopulation many(sockets, o.memPeers, "mem-peer-");
    TrackerProcess t(o, db.dsn());
    if (!waitUntilServing(t, runner, many)) {
      checkAlive(t, "at start-up");
      std::printf("the tracker did not answer after start-up\n");
      return 1;
    }
    const long before = t.rssKb();
    const RunResult join = runner.run(t.endpoint(),
                                      joinSource(many, sockets.size(), o.memFiles, o.filesPerPeer, o.seed + 2),
                                      o.memPeers, o.timeoutMs, o.memTimeLimitS, [&t] { return t.running(); });
    printRun("mem join", join);
    runner.run(t.endpoint(), heartbeatSource(many), 1, o.timeoutMs, o.timeLimitS);
    if (!checkAlive(t, "during the memory joins")) return 1;
    const long after = t.rssKb();
    std::printf("tracker RSS: %.1f MB before the joins, %.1f MB after %ld peers joined over %ld files "
                "(%d files each): %.0f bytes per peer\n",
                before / 1024.0, after / 1024.0, join.replies, o.memFiles, o.filesPerPeer,
                join.replies > 0 ? (after - before) * 1024.0 / static_cast<double>(join.replies) : 0.0);
  }
  return status;
}

}  // namespace
}  // namespace tracker

int main(int argc, char** argv) {
  const std::optional<tracker::Options> options = tracker::parseOptions(argc, argv);
  if (!options) return 2;
  tracker::InterruptWatch interrupt;
  try {
    return tracker::runBenchmark(*options, interrupt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_peer_load: %s\n", e.what());
    return 1;
  }
}
