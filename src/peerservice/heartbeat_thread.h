// Removes peers that have gone silent: every timeout ms it sweeps the peer table and drops
// every peer silent for longer than the same timeout.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "threads/thread.h"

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
  std::mutex m_;
  std::condition_variable wake_;
  bool running_ = true;
};

}  // namespace tracker
