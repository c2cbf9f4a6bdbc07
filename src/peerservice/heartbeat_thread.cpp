#include "peerservice/heartbeat_thread.h"

#include <chrono>

#include "peerservice/conn_mgr.h"

namespace tracker {

HeartBeatThread::HeartBeatThread(ConnMgr& connMgr, int32_t timeout)
    : Thread("HeartBeatThread"), connMgr_(connMgr), timeout_(timeout) {
  start();
}

HeartBeatThread::~HeartBeatThread() {
  {
    std::lock_guard<std::mutex> guard(m_);
    running_ = false;
  }
  wake_.notify_all();
  join();
}

void HeartBeatThread::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(m_);
      wake_.wait_for(guard, std::chrono::milliseconds(timeout_ > 0 ? timeout_ : 0), [&] { return !running_; });
      if (!running_) return;
    }
    connMgr_.removeTimedOut(timeout_);
  }
}

}  // namespace tracker
