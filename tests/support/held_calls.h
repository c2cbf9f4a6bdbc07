// A gate for a slow call that a test wants to hold open (a password check, say): every thread
// that passes through wait() stays there until release(), and the test can wait until a
// number of them are in. Every wait of the test is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testutil {

class HeldCalls {
 public:
  // Called by the held call: counts it in and blocks until release().
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Whether n calls are in (or were), within 10 s.
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  // Lets every held call and every later one through.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace testutil
