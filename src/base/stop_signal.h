// A stop request that sleeping workers notice at once: a worker sleeps between rounds with
// sleepFor, and stop() cuts every such sleep short, so owners can stop and join it promptly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace openutils {

class StopSignal {
 public:
  void stop() {
    {
      std::lock_guard<std::mutex> guard(m_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  bool stopped() const {
    std::lock_guard<std::mutex> guard(m_);
    return stopped_;
  }

  // Sleeps up to milliseconds; true when the time ran out, false when stop() came first.
  bool sleepFor(long milliseconds) {
    std::unique_lock<std::mutex> guard(m_);
    return !cv_.wait_for(guard, std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0),
                         [this] { return stopped_; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace openutils
