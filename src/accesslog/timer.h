// A worker thread that calls one TimerTask repeatedly: once after an initial
// delay, then after every period. Runs never overlap: the next wait begins only
// after the task returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/thread.h"

namespace tracker {

// A periodic action run by a Timer.
class TimerTask {
 public:
  virtual void run() = 0;
  virtual ~TimerTask() = default;
};

class Timer : public openutils::Thread {
 public:
  // Waits the given number of milliseconds. Tests pass their own to follow the
  // timer's steps without waiting; the default wait ends early only on stop().
  using Sleeper = std::function<void(int32_t milliseconds)>;

  // Stores the values; the thread is not started and running is false.
  Timer(TimerTask& task, int32_t period, int32_t initialDelay, Sleeper sleeper = nullptr);
  ~Timer() override;

  void setRunning(bool running) { running_.store(running); }
  // The pending first delay; 0 from the moment the first timed run begins.
  int32_t getInitialDelay() const { return initialDelay_.load(); }
  int32_t getPeriod() const { return period_; }

  // True once the thread body has returned.
  bool isFinished() const { return finished_.load(); }

  // Ends the thread (cutting a pending wait short) and waits for it. A task
  // cannot undo this by setting running again.
  void stop();

  void run() override;

 private:
  void pause(int32_t milliseconds);
  bool keepGoing() const;

  const int32_t period_;
  std::atomic<int32_t> initialDelay_;
  TimerTask& task_;
  std::atomic<bool> running_{false};

  Sleeper sleeper_;
  std::atomic<bool> finished_{false};
  mutable std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;  // guarded by stopMutex_
};

}  // namespace tracker
