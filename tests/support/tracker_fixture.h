// Runs the real tracker binary in a temporary working directory on free loopback ports,
// for end-to-end tests that talk to it over real sockets.
#pragma once

#include <memory>
#include <string>

#include "protocol/peer.h"
#include "support/process.h"
#include "support/test_util.h"

namespace testutil {

// A free UDP (udp=true) or TCP port on 127.0.0.1 at the time of the call.
int freePort(bool udp);

class TrackerInstance {
 public:
  struct Options {
    std::string dsn;                 // DATABASE_DSN
    std::string algo = "NETWORK";    // PEER_MATCH_ALGO
    int hbgTimeout = 10800000;       // HBG_TIMEOUT
    int debugLevel = 0;              // DEBUG_LEVEL
    std::string extraDaemonSettings; // more "KEY=value\n" lines for [DAEMON]
    std::string extraAdvancedSettings;  // more "KEY=value\n" lines for [ADVANCED]
  };

  // Starts the tracker in a fresh directory (or in workDir when given) and waits until it
  // has bound its socket and built its objects.
  explicit TrackerInstance(const Options& options, const std::string& workDir = "");
  ~TrackerInstance();

  tracker::Endpoint endpoint() const;
  int port() const { return port_; }
  // The TCP port the tracker's monitor daemon listens on.
  int monitorPort() const { return monitorPort_; }
  const std::string& dir() const { return dir_; }
  ChildProcess& process() { return *process_; }
  // This run's server log, as written so far.
  std::string log() const;
  bool waitForLog(const std::string& text, int timeoutMs) const;
  // Kills the process (SIGKILL) and waits for it.
  void kill();

 private:
  std::unique_ptr<TempDir> ownDir_;
  std::string dir_;
  int port_ = 0;
  int monitorPort_ = 0;
  std::string logFile_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace testutil
