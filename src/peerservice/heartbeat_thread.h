// Removes peers that have gone silent: every timeout ms it sweeps the peer table and drops
// every peer silent for longer than the same timeout.
#pragma once

#include <cstdint>

#include "base/stop_signal.h"
#include "base/thread.h"

namespace tracker {

class ConnMgr;

class HeartBeatThread : public openutils::Thread {
 public:
  // Starts the thread at once.
  HeartBeatThread(ConnMgr& connMgr, int32_t timeout);
  // Stops the sweeps and joins (the tracker never does; tests do).
  ~HeartBeatThread() override;
  void run() override;

 private:
  ConnMgr& connMgr_;
  int32_t timeout_;
  openutils::StopSignal stop_;
};

}  // namespace tracker
