// A thread that calls one function after a first delay and then every period until it is
// destroyed; the destructor cuts the current wait short and joins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/stop_signal.h"
#include "base/thread.h"

namespace tracker {

class PeriodicThread : public openutils::Thread {
 public:
  PeriodicThread(std::string name, int64_t firstDelayMs, int64_t periodMs, std::function<void()> work)
      : Thread(std::move(name)), firstDelayMs_(firstDelayMs), periodMs_(periodMs), work_(std::move(work)) {
    start();
  }
  ~PeriodicThread() override {
    stop_.stop();
    join();
  }

  void run() override {
    if (!stop_.sleepFor(static_cast<long>(firstDelayMs_))) return;
    do {
      work_();
    } while (stop_.sleepFor(static_cast<long>(periodMs_)));
  }

 private:
  const int64_t firstDelayMs_;
  const int64_t periodMs_;
  std::function<void()> work_;
  openutils::StopSignal stop_;
};

}  // namespace tracker
