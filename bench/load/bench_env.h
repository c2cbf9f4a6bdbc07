// What a benchmark run needs around the load client: a private database with the benchmark
// catalogue, the real tracker binary in a temporary directory, the bare UDP responder that
// sets the ceiling, a watch for Ctrl-C, and readings of a process's threads and memory.
#pragma once

#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "load/load_socket.h"
#include "protocol/peer.h"
#include "support/process.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace benchload {

// Turns SIGINT and SIGTERM into a flag that the runs poll, so that an interrupted benchmark
// still kills its tracker and stops its database.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;
  const std::atomic<bool>& flag() const { return interrupted_; }
  bool interrupted() const { return interrupted_.load(); }

 private:
  sigset_t set_;
  std::atomic<bool> done_{false};
  std::atomic<bool> interrupted_{false};
  std::thread watcher_;
};

// A private MariaDB instance run by scripts/db.sh. A fresh one lives in a temporary
// directory and is stopped and removed with this object; a reused one is left running.
class DatabaseServer {
 public:
  explicit DatabaseServer(const std::string& reuseDir);
  ~DatabaseServer();
  DatabaseServer(const DatabaseServer&) = delete;
  DatabaseServer& operator=(const DatabaseServer&) = delete;
  const std::string& dsn() const { return dsn_; }

 private:
  void cleanUp();
  std::string dir_;
  std::string dsn_;
  bool owned_ = false;
};

// `count` media rows in group 1 with an open policy, and one location per 127.k.0.0/16
// range (k = 1..4) that the load sockets use.
void fillCatalogue(testutil::TestDatabase& db, long count, unsigned seed);
// The media rows and the policy alone, lengths 1 MB to 700 MB drawn from the seed.
void fillMedia(testutil::TestDatabase& db, long count, unsigned seed);

// User and system processor time a process has used so far, in seconds; -1 when unknown.
double cpuSecondsOf(pid_t pid);

// Which processors the server side (the tracker, or the bare responder) and the load client
// run on. Split, they get disjoint sets: on one machine the two otherwise take turns on the
// same processors, and the figure measures the scheduler as much as the server.
struct ProcessorSplit {
  // The last serverCount of the processors this process may use serve, the others load;
  // no split when serverCount is 0 or leaves the client none.
  static ProcessorSplit of(int serverCount);
  bool active() const { return !serverList.empty(); }
  // Pins the calling thread (and the threads it starts from now on); nothing without a split.
  void pinToClient() const;
  void pinToServer() const;
  std::string describe() const;

  std::string serverList;  // "8,9,10" for taskset -c; empty: no split
  std::string clientList;
  cpu_set_t server{};
  cpu_set_t client{};
};

// The real tracker binary in a temporary working directory on a free loopback port; with a
// processor list, it runs on those processors only (through taskset, so from its first thread).
class TrackerProcess {
 public:
  // advanced: "KEY=value\n" lines for [ADVANCED]; daemon: more lines for [DAEMON] after the
  // benchmark's own. Unless keepAddressBounds, the per-address bounds are lifted: a load
  // from a few loopback addresses would otherwise meet them.
  TrackerProcess(const std::string& trackerPath, const std::string& dsn, const std::string& advanced,
                 const std::string& daemon = "", const std::string& cpuList = "", bool keepAddressBounds = false);
  ~TrackerProcess();
  TrackerProcess(const TrackerProcess&) = delete;
  TrackerProcess& operator=(const TrackerProcess&) = delete;

  tracker::Endpoint endpoint() const;
  bool running() { return process_->running(); }
  int status() { return process_->wait(0); }
  pid_t pid() const { return process_->pid(); }
  std::string stderrTail() const;
  // Resident memory in kB, -1 when it cannot be read.
  long rssKb() const;

 private:
  testutil::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testutil::ChildProcess> process_;
};

// Count UDP sockets on one port of 127.0.0.1 (SO_REUSEPORT, 1 MB receive buffers), blocking or
// not: a bare responder's, one for each of its threads.
std::vector<tracker::UniqueFd> openResponderSockets(int count, bool nonBlocking, tracker::Endpoint& bound);

// Answers every datagram with a fixed 100-byte granted response carrying the request's file
// id (typed as a join's acknowledgement when it answers a join), on one thread with plain recvfrom/sendto: the ceiling of this machine and this client.
// With several threads, each has a socket of its own on the same port (SO_REUSEPORT): then it
// measures how many replies a second the load client itself can take.
class UdpResponder {
 public:
  // On the split's server processors when one is given.
  explicit UdpResponder(const ProcessorSplit* split = nullptr, int threads = 1);
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;
  tracker::Endpoint endpoint() const { return endpoint_; }
  // User and system processor time its threads have used so far, in seconds (the figure the
  // tracker's CPU per 1000 replies is taken from, for the responder's own).
  double cpuSeconds() const;

 private:
  void serve(int fd);
  std::vector<tracker::UniqueFd> fds_;
  tracker::Endpoint endpoint_;
  std::vector<uint8_t> reply_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Samples how many of a process's threads are running (state R), every 10 ms, while it lives.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t pid);
  ~ThreadSampler();
  // Average and largest number of running threads over the samples so far.
  double average() const;
  int most() const { return most_.load(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> samples_{0};
  std::atomic<long> running_{0};
  std::atomic<int> most_{0};
  std::thread thread_;
};

}  // namespace benchload
