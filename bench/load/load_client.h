// The closed-loop load client: every socket keeps a window of requests outstanding, a reply
// is matched by its socket, type and file id, each request has a time-out, and every run is
// bounded by a request count and a wall time. Several client threads share the sockets, so
// the client is never the slower side of the comparison.
#pragma once

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "load/load_socket.h"
#include "protocol/peer.h"

namespace benchload {

using Clock = std::chrono::steady_clock;

// One request of a run: the datagram and what its reply looks like.
struct Request {
  std::vector<uint8_t> datagram;
  uint8_t replyType = 0;
  tracker::FileId file;  // the reply's reqmedia
  // False for a message the tracker does not answer (an update): it is sent and counted, and
  // the socket goes on to its next request at once.
  bool expectsReply = true;
};

// Supplies the next request for a socket; false when that socket has nothing more to send.
// Called for a socket only by the client thread that owns it.
using RequestSource = std::function<bool(int socket, Request& out)>;

// Sees every reply that answered a request of the run, on the thread that owns its socket.
using ReplySink = std::function<void(int socket, const uint8_t* datagram, size_t length)>;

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
  // The part of the run while every socket still had requests to send: from the first send
  // until the first socket ran out (a join of each peer once), or the whole run when none
  // did. Sockets spread unevenly over a server's receive sockets (SO_REUSEPORT hashes only 32
  // flows) run out at different times, and the rest of the run is a smaller load than the
  // one measured.
  double fullLoadSeconds = 0;
  long fullLoadReplies = 0;
  std::vector<double> latenciesMs;
  // Share of all processors' time that the hypervisor gave to other guests during the run
  // (steal in /proc/stat), -1 when unknown. Runs with much of it measure the host.
  double stolenShare = -1;

  double repliesPerSecond() const { return seconds > 0 ? static_cast<double>(replies) / seconds : 0; }
  double fullLoadRepliesPerSecond() const {
    return fullLoadSeconds > 0 ? static_cast<double>(fullLoadReplies) / fullLoadSeconds : 0;
  }
};

struct RunLimits {
  long maxRequests = 1;
  int window = 1;  // outstanding requests per socket
  int timeoutMs = 2000;
  int timeLimitS = 60;
  std::function<bool()> targetAlive;  // asked about once a second; false ends the run
  const std::atomic<bool>* interrupted = nullptr;
};

class LoadClient {
 public:
  LoadClient(const std::vector<std::unique_ptr<LoadSocket>>& sockets, int threads);

  RunResult run(const tracker::Endpoint& target, const RequestSource& source, const RunLimits& limits,
                const ReplySink& onReply = {});

 private:
  struct ThreadResult;
  // Starts a run's clock once every client thread is ready.
  struct StartClock {
    Clock::time_point* start;
    void operator()() noexcept { *start = Clock::now(); }
  };
  void runThread(int t, const tracker::Endpoint& target, const RequestSource& source, const RunLimits& limits,
                 const ReplySink& onReply, std::atomic<long>& issued, std::barrier<StartClock>& ready,
                 const Clock::time_point& start, ThreadResult& out);
  void drain();

  const std::vector<std::unique_ptr<LoadSocket>>& sockets_;
  const int threads_;
};

double percentile(std::vector<double> values, double q);
void printRun(const char* what, const RunResult& r);

}  // namespace benchload
