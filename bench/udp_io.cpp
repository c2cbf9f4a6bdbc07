// Which way of moving datagrams costs a UDP responder least: a bare responder that answers
// every datagram with a reply of the tracker's usual answer size (a granted answer of 16 peers
// for a catalogue url: 398 bytes), doing nothing else, in several I/O modes:
//   plain          recvfrom/sendto a datagram (poll when the socket is empty): bench_peer_load's
//                  bare responder
//   mmsg           recvmmsg batches of up to 64, the batch's replies in one sendmmsg; up to 64
//                  empty looks with a short pause before it sleeps in poll (the tracker's
//                  receiver loop)
//   mmsg-wait      the same, but sleeping in a blocking recvmmsg (MSG_WAITFORONE) at once
//   uring          io_uring: one multishot recvmsg on a provided-buffer ring, every reply a
//                  sendmsg entry, the registered socket; one io_uring_enter a loop submits the
//                  replies and waits for the next datagrams (SINGLE_ISSUER | DEFER_TASKRUN)
//   uring-spin     the same, with up to 64 looks that do not wait before one that sleeps (as
//                  mmsg spins before it polls)
//   uring-coop     the same ring set up with COOP_TASKRUN instead of DEFER_TASKRUN
//   uring-sqpoll   the same with a kernel submission thread (SQPOLL), one for all the
//                  responder's rings (a thread each would take more processors than the
//                  server side has): it spins while there is work, so it burns a processor
// each on --threads threads (one SO_REUSEPORT socket and ring a thread), in a process of its
// own on the server processors (--server-cpus, as bench_peer_load splits them), driven by
// bench_peer_load's closed-loop client: --sockets sockets on distinct 127.x addresses with
// --window queries outstanding each. Loopback only.
//
// For each mode and thread count: replies a second, the ratio to plain on one thread in the
// same round, median and p99 latency, the responder process's processor time (user and
// system, /proc/<pid>/stat as bench_peer_load takes the tracker's; the kernel submission
// thread of uring-sqpoll is one of its threads) per 1000 replies, and the steal share. The
// modes alternate over --rounds rounds (forward, then backward) and the summary gives the
// medians, since a shared machine drifts. Every run is bounded by --queries and --time-limit.
//
// Usage: build/bench_udp_io [options]
//   --modes LIST        of the modes above (all: plain,mmsg,mmsg-wait,uring,uring-spin,uring-coop,
//                       uring-sqpoll)
//   --threads LIST      responder threads (1,4)      --rounds N     rounds (3)
//   --queries N         queries a run (400000)       --warm-up N    queries before each (20000)
//   --sockets N         load sockets (32)            --window N     outstanding a socket (4)
//   --reply-peers N     peers in a reply (16: 398 bytes; 0: the 100-byte reply of bench_peer_load's
//                       bare responder is 0 peers and a 46-byte url)
//   --server-cpus N     processors of the responder (half of them); the load client has the rest
//   --timeout-ms N      per-request time-out (2000)  --time-limit S per run (60)
// Built only when liburing is found. No figure is judged: it measures, it does not assert.
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/processors.h"
#include "base/unique_fd.h"
#include "load/bench_env.h"
#include "load/load_client.h"
#include "load/peer_population.h"
#include "protocol/messages.h"
#include "support/process.h"
#include "support/test_util.h"

namespace benchload {
namespace {

const std::vector<std::string> kModes = {"plain",      "mmsg",       "mmsg-wait",   "uring",
                                         "uring-spin", "uring-coop", "uring-sqpoll"};

// ---- The responder (run as `bench_udp_io --serve MODE THREADS PEERS`) ----

// A granted answer like the tracker's: `peers` senders, a catalogue url and "mp4".
std::vector<uint8_t> replyTemplate(int peers) {
  std::vector<tracker::Peer> senders;
  for (int i = 0; i < peers; ++i) {
    senders.emplace_back(htonl((127u << 24) | (1u << 16) | static_cast<uint32_t>(i + 1)), 4000);
  }
  const std::string url =
      peers > 0 ? "http://media.test/v/" + catalogueFile(0).toString() + ".mp4" : std::string(46, 'u');
  return tracker::ResponseMsg(tracker::Peer(), tracker::FileId(), senders, 1000, url, "mp4", 2).encode();
}

// The reply to one request: the template with the request's file id.
inline void answer(uint8_t* reply, const uint8_t* request, size_t length) {
  if (length >= static_cast<size_t>(tracker::Msg::kHeaderSize)) {
    std::memcpy(reply + 24, request + 24, tracker::FileId::kSize);
  }
}

inline void spinPause() {
  for (int k = 0; k < 50; ++k) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
}

void servePlain(int fd, std::vector<uint8_t> reply) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) <= 0) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      answer(reply.data(), buf.data(), static_cast<size_t>(n));
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

void serveMmsg(int fd, const std::vector<uint8_t>& reply, bool spin) {
  constexpr size_t kBatch = 64;
  constexpr size_t kBuffer = 2048;
  std::vector<uint8_t> in(kBatch * kBuffer);
  std::vector<uint8_t> out(kBatch * reply.size());
  mmsghdr rh[kBatch], sh[kBatch];
  iovec rv[kBatch], sv[kBatch];
  sockaddr_in from[kBatch];
  for (size_t i = 0; i < kBatch; ++i) std::memcpy(out.data() + i * reply.size(), reply.data(), reply.size());
  int idle = 0;
  for (;;) {
    if (spin && idle >= 64) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      idle = 0;
    }
    for (size_t i = 0; i < kBatch; ++i) {
      rv[i] = {in.data() + i * kBuffer, kBuffer};
      rh[i] = {};
      rh[i].msg_hdr.msg_iov = &rv[i];
      rh[i].msg_hdr.msg_iovlen = 1;
      rh[i].msg_hdr.msg_name = &from[i];
      rh[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int got = ::recvmmsg(fd, rh, kBatch, spin ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    if (got <= 0) {
      ++idle;
      if (spin) spinPause();
      continue;
    }
    idle = 0;
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      uint8_t* r = out.data() + i * reply.size();
      answer(r, in.data() + i * kBuffer, rh[i].msg_len);
      sv[i] = {r, reply.size()};
      sh[i] = {};
      sh[i].msg_hdr.msg_iov = &sv[i];
      sh[i].msg_hdr.msg_iovlen = 1;
      sh[i].msg_hdr.msg_name = &from[i];
      sh[i].msg_hdr.msg_namelen = rh[i].msg_hdr.msg_namelen;
    }
    // sendmmsg stops at a refused datagram: the rest go on after it.
    for (int done = 0; done < got;) {
      const int sent = ::sendmmsg(fd, sh + done, static_cast<unsigned>(got - done), 0);
      done += sent > 0 ? sent : 1;
    }
  }
}

// One io_uring responder thread. Every reply has a slot of its own (buffer, message header,
// destination) until its send completes; the receive buffers are the kernel's to pick from
// the provided-buffer ring and go back to it once answered.
class UringResponder {
 public:
  enum class Setup { kDeferTaskrun, kCoopTaskrun, kSqpoll };

  // With kSqpoll and attachTo >= 0, the ring shares that ring's submission thread.
  UringResponder(int fd, const std::vector<uint8_t>& reply, Setup setup, int attachTo) : reply_(reply) {
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE;
    p.cq_entries = 4096;
    if (setup == Setup::kDeferTaskrun) p.flags |= IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (setup == Setup::kCoopTaskrun) p.flags |= IORING_SETUP_COOP_TASKRUN;
    if (setup == Setup::kSqpoll) {
      p.flags |= IORING_SETUP_SQPOLL;
      p.sq_thread_idle = 100;  // ms of spinning without work before the thread sleeps
      if (attachTo >= 0) {
        p.flags |= IORING_SETUP_ATTACH_WQ;
        p.wq_fd = static_cast<unsigned>(attachTo);
      }
    }
    if (const int rc = io_uring_queue_init_params(kEntries, &ring_, &p); rc < 0) {
      throw std::runtime_error(std::string("io_uring_queue_init_params: ") + std::strerror(-rc));
    }
    if (io_uring_register_files(&ring_, &fd, 1) < 0) throw std::runtime_error("io_uring_register_files failed");
    // The provided-buffer ring the multishot receive picks its buffers from.
    ringMemory_ = ::mmap(nullptr, kBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE,
                         -1, 0);
    if (ringMemory_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    buffers_ = static_cast<io_uring_buf_ring*>(ringMemory_);
    io_uring_buf_ring_init(buffers_);
    io_uring_buf_reg reg{};
    reg.ring_addr = reinterpret_cast<uintptr_t>(ringMemory_);
    reg.ring_entries = kBuffers;
    reg.bgid = 0;
    if (const int rc = io_uring_register_buf_ring(&ring_, &reg, 0); rc < 0) {
      throw std::runtime_error(std::string("io_uring_register_buf_ring: ") + std::strerror(-rc));
    }
    data_.resize(kBuffers * kBufferSize);
    for (unsigned i = 0; i < kBuffers; ++i) {
      io_uring_buf_ring_add(buffers_, data_.data() + i * kBufferSize, kBufferSize, static_cast<unsigned short>(i),
                            io_uring_buf_ring_mask(kBuffers), static_cast<int>(i));
    }
    io_uring_buf_ring_advance(buffers_, kBuffers);
    slots_.resize(kSlots);
    replies_.resize(kSlots * reply_.size());
    for (unsigned i = 0; i < kSlots; ++i) {
      Slot& s = slots_[i];
      std::memcpy(&replies_[i * reply_.size()], reply_.data(), reply_.size());
      s.iov = {&replies_[i * reply_.size()], reply_.size()};
      s.msg.msg_iov = &s.iov;
      s.msg.msg_iovlen = 1;
      s.msg.msg_name = &s.to;
      free_.push_back(i);
    }
    receiveHeader_.msg_namelen = sizeof(sockaddr_in);
  }

  ~UringResponder() {
    io_uring_queue_exit(&ring_);
    ::munmap(ringMemory_, kBuffers * sizeof(io_uring_buf));
  }
  UringResponder(const UringResponder&) = delete;
  UringResponder& operator=(const UringResponder&) = delete;

  int ringFd() const { return ring_.ring_fd; }

  // spin: up to 64 looks that do not wait (each still an io_uring_enter, which runs the
  // receive's deferred work) before one that sleeps, as the tracker's receivers look again
  // before they sleep in poll.
  void serve(bool spin) {
    armReceive();
    int idle = 0;
    for (;;) {
      if (spin && idle < 64) {
        io_uring_submit_and_get_events(&ring_);
      } else {
        io_uring_submit_and_wait(&ring_, 1);
        idle = 0;
      }
      unsigned head;
      unsigned seen = 0;
      unsigned returned = 0;
      io_uring_cqe* cqe;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        if (cqe->user_data == kReceive) {
          if (cqe->flags & IORING_CQE_F_BUFFER) {
            const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
            uint8_t* buf = data_.data() + id * kBufferSize;
            if (cqe->res > 0) onDatagram(buf, cqe->res);
            io_uring_buf_ring_add(buffers_, buf, kBufferSize, static_cast<unsigned short>(id),
                                  io_uring_buf_ring_mask(kBuffers), static_cast<int>(returned++));
          }
          if (!(cqe->flags & IORING_CQE_F_MORE)) armReceive();  // ended (out of buffers, or an error)
        } else {
          free_.push_back(static_cast<unsigned>(cqe->user_data));  // a reply's send completed
        }
      }
      io_uring_buf_ring_advance(buffers_, static_cast<int>(returned));
      io_uring_cq_advance(&ring_, seen);
      if (returned > 0) {
        idle = 0;
      } else if (spin) {
        ++idle;
        spinPause();
      }
    }
  }

 private:
  static constexpr unsigned kEntries = 1024;
  static constexpr unsigned kBuffers = 1024;
  static constexpr unsigned kBufferSize = 2048;
  static constexpr unsigned kSlots = 1024;
  static constexpr uint64_t kReceive = ~0ull;

  struct Slot {
    msghdr msg{};
    iovec iov{};
    sockaddr_in to{};
  };

  io_uring_sqe* sqe() {
    io_uring_sqe* e = io_uring_get_sqe(&ring_);
    while (!e) {
      io_uring_submit(&ring_);
      e = io_uring_get_sqe(&ring_);
    }
    return e;
  }

  void armReceive() {
    io_uring_sqe* e = sqe();
    io_uring_prep_recvmsg_multishot(e, 0, &receiveHeader_, 0);
    e->flags |= IOSQE_FIXED_FILE | IOSQE_BUFFER_SELECT;
    e->buf_group = 0;
    e->user_data = kReceive;
  }

  void onDatagram(uint8_t* buf, int length) {
    io_uring_recvmsg_out* o = io_uring_recvmsg_validate(buf, length, &receiveHeader_);
    if (!o || o->namelen > sizeof(sockaddr_in)) return;
    // Every slot's send still in flight: more than the closed-loop load ever has outstanding
    // (sockets x window), so not seen; the datagram would be dropped and its request time out.
    if (free_.empty()) return;
    const unsigned i = free_.back();
    free_.pop_back();
    Slot& s = slots_[i];
    const auto* request = static_cast<const uint8_t*>(io_uring_recvmsg_payload(o, &receiveHeader_));
    answer(static_cast<uint8_t*>(s.iov.iov_base), request, io_uring_recvmsg_payload_length(o, length, &receiveHeader_));
    std::memcpy(&s.to, io_uring_recvmsg_name(o), o->namelen);
    s.msg.msg_namelen = o->namelen;
    io_uring_sqe* e = sqe();
    io_uring_prep_sendmsg(e, 0, &s.msg, 0);
    e->flags |= IOSQE_FIXED_FILE;
    e->user_data = i;
  }

  io_uring ring_{};
  void* ringMemory_ = nullptr;
  io_uring_buf_ring* buffers_ = nullptr;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> reply_;
  std::vector<uint8_t> replies_;
  std::vector<Slot> slots_;
  std::vector<unsigned> free_;
  msghdr receiveHeader_{};
};

int serveMain(const std::string& mode, int threads, int peers) {
  // Never outlives the benchmark, whatever happens to it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(3600);
  const std::vector<uint8_t> reply = replyTemplate(peers);
  tracker::Endpoint bound;
  const std::vector<tracker::UniqueFd> fds = benchload::openResponderSockets(threads, false, bound);
  // The shared submission thread of uring-sqpoll belongs to the first thread's ring.
  std::promise<int> firstRing;
  std::shared_future<int> firstRingFd = firstRing.get_future().share();
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    const int fd = fds[static_cast<size_t>(i)].get();
    workers.emplace_back([&, fd, i] {
      if (mode == "plain") return servePlain(fd, reply);
      if (mode == "mmsg" || mode == "mmsg-wait") return serveMmsg(fd, reply, mode == "mmsg");
      using Setup = UringResponder::Setup;
      const Setup setup = mode == "uring" || mode == "uring-spin" ? Setup::kDeferTaskrun
                          : mode == "uring-coop"                  ? Setup::kCoopTaskrun
                                                                  : Setup::kSqpoll;
      try {
        std::optional<UringResponder> r;
        if (setup == Setup::kSqpoll && i > 0) {
          r.emplace(fd, reply, setup, firstRingFd.get());
        } else {
          r.emplace(fd, reply, setup, -1);
          if (i == 0) firstRing.set_value(r->ringFd());
        }
        r->serve(mode == "uring-spin");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "responder thread %d: %s\n", i, e.what());
        std::_Exit(1);
      }
    });
  }
  std::printf("serving on port %d\n", static_cast<int>(bound.port));
  std::fflush(stdout);
  for (auto& w : workers) w.join();
  return 0;
}

// ---- The driver ----

struct Options {
  std::vector<std::string> modes = kModes;
  std::vector<int> threads = {1, 4};
  int rounds = 3;
  long queries = 400000;
  long warmUp = 20000;
  int sockets = 32;
  int window = 4;
  int replyPeers = 16;
  int serverCpus = -1;
  int timeoutMs = 2000;
  int timeLimitS = 60;
};

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  auto list = [](const char* text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');) out.push_back(item);
    return out;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    const auto number = [&](long low, long high) {
      const long v = std::atol(argv[++i]);
      if (v < low || v > high) {
        throw std::invalid_argument(a + " must be " + std::to_string(low) + ".." + std::to_string(high));
      }
      return v;
    };
    if (a == "--modes" && more) {
      o.modes = list(argv[++i]);
      for (const auto& m : o.modes) {
        if (std::find(kModes.begin(), kModes.end(), m) == kModes.end()) {
          throw std::invalid_argument("unknown mode " + m);
        }
      }
    } else if (a == "--threads" && more) {
      o.threads.clear();
      for (const auto& t : list(argv[++i])) o.threads.push_back(std::clamp(std::atoi(t.c_str()), 1, 64));
    } else if (a == "--rounds" && more) o.rounds = static_cast<int>(number(1, 50));
    else if (a == "--queries" && more) o.queries = number(1, 100000000);
    else if (a == "--warm-up" && more) o.warmUp = number(0, 10000000);
    else if (a == "--sockets" && more) o.sockets = static_cast<int>(number(1, 1000));
    else if (a == "--window" && more) o.window = static_cast<int>(number(1, 64));
    else if (a == "--reply-peers" && more) o.replyPeers = static_cast<int>(number(0, 64));
    else if (a == "--server-cpus" && more) o.serverCpus = static_cast<int>(number(0, CPU_SETSIZE));
    else if (a == "--timeout-ms" && more) o.timeoutMs = static_cast<int>(number(1, 60000));
    else if (a == "--time-limit" && more) o.timeLimitS = static_cast<int>(number(1, 3600));
    else {
      std::fprintf(stderr, "unknown or incomplete option %s (see the header of bench/udp_io.cpp)\n", a.c_str());
      return std::nullopt;
    }
  }
  if (o.serverCpus < 0) o.serverCpus = tracker::usableProcessors() / 2;
  return o;
}

// The responder in a process of its own, on the server processors.
class ResponderProcess {
 public:
  ResponderProcess(const std::string& mode, int threads, int peers, const ProcessorSplit& split) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"--serve", mode, std::to_string(threads), std::to_string(peers)};
    if (split.active()) {
      args.insert(args.begin(), {"-c", split.serverList, self});
      process_ = std::make_unique<testutil::ChildProcess>("/usr/bin/taskset", args, dir_.path());
    } else {
      process_ = std::make_unique<testutil::ChildProcess>(self, args, dir_.path());
    }
    if (!process_->waitForOutput("serving on port ", 10000)) {
      throw std::runtime_error("the " + mode + " responder did not start: " + process_->stderrText());
    }
    const std::string out = process_->stdoutText();
    port_ = std::atoi(out.c_str() + out.find("serving on port ") + 16);
  }
  ~ResponderProcess() {
    process_->kill(SIGKILL);
    process_->wait(10000);
  }
  tracker::Endpoint endpoint() const {
    return tracker::Endpoint(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port_), AF_INET);
  }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_->running(); }

 private:
  testutil::TempDir dir_;
  std::unique_ptr<testutil::ChildProcess> process_;
  int port_ = 0;
};

struct Sample {
  double rate = 0;
  double ratio = 0;  // to plain on one thread in the same round
  double median = 0;
  double p99 = 0;
  double cpuMs = 0;  // per 1000 replies
  double steal = 0;
  long lost = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int run(const Options& o, const InterruptWatch& interrupt) {
  const ProcessorSplit split = ProcessorSplit::of(o.serverCpus);
  split.pinToClient();
  const auto sockets = openLoadSockets(o.sockets);
  LoadClient client(sockets, std::min(o.sockets, 64));
  const PeerPopulation peers(sockets, 20000, "udp-io-");
  const std::vector<uint8_t> reply = replyTemplate(o.replyPeers);
  std::printf("udp_io: %d sockets x window %d, %ld queries a run (after %ld to warm up), replies of %zu bytes "
              "(%d peers), %d rounds; %s\n",
              o.sockets, o.window, o.queries, o.warmUp, reply.size(), o.replyPeers, o.rounds, split.describe().c_str());
  std::fflush(stdout);

  // Plain on one thread comes first in every round: the others are compared with it.
  std::vector<std::pair<std::string, int>> cases;
  for (int t : o.threads) {
    for (const auto& m : o.modes) cases.emplace_back(m, t);
  }
  const auto base = std::find(cases.begin(), cases.end(), std::make_pair(std::string("plain"), 1));
  if (base != cases.end()) std::rotate(cases.begin(), base, base + 1);
  std::vector<std::vector<Sample>> samples(cases.size());

  RunLimits limits;
  limits.window = o.window;
  limits.timeoutMs = o.timeoutMs;
  limits.timeLimitS = o.timeLimitS;
  limits.interrupted = &interrupt.flag();
  for (int round = 0; round < o.rounds; ++round) {
    // Forward, then backward (after the base case): a drift of the machine weighs on all alike.
    std::vector<size_t> order(cases.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (round % 2 == 1) std::reverse(order.begin() + (base != cases.end() ? 1 : 0), order.end());
    double baseRate = 0;
    for (const size_t c : order) {
      const auto& [mode, threads] = cases[c];
      ResponderProcess responder(mode, threads, o.replyPeers, split);
      limits.targetAlive = [&responder] { return responder.running(); };
      limits.maxRequests = o.warmUp;
      if (o.warmUp > 0) client.run(responder.endpoint(), querySource(peers, 2000, 7), limits);
      limits.maxRequests = o.queries;
      const double before = cpuSecondsOf(responder.pid());
      const RequestSource queries = querySource(peers, 2000, 1 + static_cast<unsigned>(round));
      const RunResult r = client.run(responder.endpoint(), queries, limits);
      const double cpu = cpuSecondsOf(responder.pid()) - before;
      if (!responder.running()) {
        std::printf("the %s responder ended during the run\n", mode.c_str());
        return 1;
      }
      Sample s;
      s.rate = r.repliesPerSecond();
      if (c == 0 && base != cases.end()) baseRate = s.rate;
      s.ratio = baseRate > 0 ? s.rate / baseRate : 0;
      s.median = percentile(r.latenciesMs, 0.5);
      s.p99 = percentile(r.latenciesMs, 0.99);
      s.cpuMs = r.replies > 0 ? cpu * 1e6 / static_cast<double>(r.replies) : 0;
      s.steal = r.stolenShare;
      s.lost = r.lost;
      samples[c].push_back(s);
      const std::string label = mode + " x" + std::to_string(threads);
      printRun(label.c_str(), r);
      std::printf("%-14s responder CPU %.2f ms per 1000 replies, x plain 1 thread %.2f\n", "", s.cpuMs, s.ratio);
      std::fflush(stdout);
      if (interrupt.interrupted()) return 1;
    }
  }

  std::printf("\nsummary: medians of %d rounds (one machine, loopback; ratio: to plain on one thread in the same "
              "round)\n",
              o.rounds);
  std::printf("| mode | threads | replies/s | x plain 1 thread | median ms | p99 ms | CPU ms / 1000 replies | steal "
              "| lost |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (size_t c = 0; c < cases.size(); ++c) {
    std::vector<double> rate, ratio, med, p99, cpu;
    double steal = 0;
    long lost = 0;
    for (const Sample& s : samples[c]) {
      rate.push_back(s.rate);
      ratio.push_back(s.ratio);
      med.push_back(s.median);
      p99.push_back(s.p99);
      cpu.push_back(s.cpuMs);
      steal = std::max(steal, s.steal);
      lost += s.lost;
    }
    char ratioText[16] = "-";
    if (base != cases.end()) std::snprintf(ratioText, sizeof ratioText, "%.2f", median(ratio));
    std::printf("| %s | %d | %.0f | %s | %.3f | %.3f | %.2f | %.0f %% | %ld |\n", cases[c].first.c_str(),
                cases[c].second, median(rate), ratioText, median(med), median(p99), median(cpu), steal * 100.0, lost);
  }
  return 0;
}

}  // namespace
}  // namespace benchload

int main(int argc, char** argv) {
  try {
    if (argc == 5 && std::string(argv[1]) == "--serve") {
      return benchload::serveMain(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    const auto options = benchload::parseOptions(argc, argv);
    if (!options) return 2;
    benchload::InterruptWatch interrupt;
    return benchload::run(*options, interrupt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_udp_io: %s\n", e.what());
    return 1;
  }
}
