// How the tracker learns it should stop: SIGTERM and SIGINT are blocked in every thread
// (block() must run before the first thread starts, so that all of them inherit the mask)
// and taken by the main thread with wait(). After the first signal a watcher thread ends the
// process at once on a second one, for an operator who does not want to wait.
#pragma once

#include <csignal>
#include <memory>
#include <thread>

namespace tracker {

class StopSignals {
 public:
  // Blocks the two signals in the calling thread and every thread it starts afterwards.
  static void block();
  // Waits for the first signal and returns it; from then on a second one ends the process.
  int wait();
  ~StopSignals();

 private:
  std::unique_ptr<std::thread> watcher_;
};

}  // namespace tracker
