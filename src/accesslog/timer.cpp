/*
 * Runs a task on a worker thread in a loop of wait, check and call, which ends once running is
 * cleared or stop() is called. Running must be set before the thread body begins, or run() returns
 * without calling the task.
 */
#include "accesslog/timer.h"

#include <chrono>

namespace tracker {

Timer::Timer(TimerTask& task, int32_t period, int32_t initialDelay, Sleeper sleeper)
    : openutils::Thread("Timer"),
      period_(period),
      initialDelay_(initialDelay),
      task_(task),
      sleeper_(std::move(sleeper)) {}

// The thread body uses this object's members, so it must end before they go.
Timer::~Timer() { stop(); }

void Timer::stop() {
  {
    std::lock_guard<std::mutex> guard(stopMutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  join();
}

void Timer::pause(int32_t milliseconds) {
  if (sleeper_) {
    sleeper_(milliseconds);
    return;
  }
  std::unique_lock<std::mutex> guard(stopMutex_);
  stopSignal_.wait_for(guard, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0),
                       [this] { return stopping_; });
}

bool Timer::keepGoing() const {
  if (!running_.load()) return false;
  std::lock_guard<std::mutex> guard(stopMutex_);
  return !stopping_;
}

void Timer::run() {
  if (initialDelay_.load() > 0) {
    if (!running_.load()) {
      finished_.store(true);
      return;
    }
    pause(initialDelay_.load());
    // Decided before the delay is set to 0, so a caller that sees 0 and then clears running cannot
    // cancel this first run.
    const bool runNow = keepGoing();
    initialDelay_.store(0);
    if (runNow) task_.run();
  }
  while (keepGoing()) {
    pause(period_);
    if (!keepGoing()) break;
    task_.run();
  }
  finished_.store(true);
}

}  // namespace tracker
