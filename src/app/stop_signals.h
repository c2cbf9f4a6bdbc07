// How the tracker learns it should stop, or reopen its logs: SIGTERM, SIGINT and SIGHUP are
// blocked in every thread (block() must run before the first thread starts, so that all of
// them inherit the mask) and taken by the main thread with wait(). SIGHUP runs the hang-up
// action (reopening the logs, for logrotate) and the wait goes on. After the first stop
// signal a watcher thread ends the process at once on a second one, for an operator who
// does not want to wait.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

namespace tracker {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread and every thread it starts afterwards.
  static void block();
  // Waits for the first stop signal and returns it, running onHangUp for every SIGHUP met
  // meanwhile; from then on a second stop signal ends the process.
  int wait(const std::function<void()>& onHangUp = {});
  ~StopSignals();

 private:
  std::unique_ptr<std::thread> watcher_;
};

}  // namespace tracker
