// The network probe: an echo at the IP level that lets a peer count the router hops between
// itself and the tracker. A raw socket sees every UDP packet addressed to the host's address,
// whatever its port; each probe among them (see probe_packet.h) is answered from the port it
// was sent to, with the time to live it arrived with, within the caps of ProbeRateLimit.
// Built once by the composition root: set-up runs in the constructor on the constructing
// thread and prints its outcome to standard output; run() then serves on a thread of its
// own until the Probe is destroyed. It shares no state with the rest of the tracker; the only
// thing it hands out is the WARNING about dropped probes, written to the server log.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/logger.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "probe/probe_rate_limit.h"

namespace tracker {

struct ProbeOptions {
  int rate = 1000;       // PROBE_RATE: answers per second in all; 0 or less turns the probe off
  std::string hostName;  // the name to resolve and bind to; empty: the host's own name
};

class Probe : public openutils::Thread {
 public:
  // Sets up the raw socket and starts the thread; without a socket the thread ends at once.
  Probe(Logger& log, ProbeOptions options);
  // Wakes the receive loop out of its wait and joins it (the tracker never does; tests do).
  ~Probe() override;
  void run() override;

  bool hasSocket() const { return socket_.valid(); }
  // Probes refused by the rate limit so far; any thread may ask.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kWaitMs = 5000;
  static constexpr size_t kReceiveCapacity = 2000;

  // The set-up steps in their order; prints the first failure and leaves no socket.
  void setUp(std::string hostName);
  void handle(const uint8_t* packet, size_t length);
  void reportDrops();

  // Constant after construction.
  Logger& log_;
  UniqueFd socket_;
  UniqueFd wake_;  // eventfd: readable once the destructor wants the loop to end
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> dropped_{0};

  // Used by the probe thread only.
  sockaddr_in lastSender_{};
  ProbeRateLimit limit_;
};

}  // namespace tracker
