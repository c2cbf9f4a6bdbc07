/*
 * Runs the timeout sweep on a thread of its own, sleeping before each sweep until the stop signal
 * ends the loop.
 */
#include "peerservice/heartbeat_thread.h"

#include "peerservice/conn_mgr.h"

namespace tracker {

HeartBeatThread::HeartBeatThread(ConnMgr& connMgr, int32_t timeout)
    : Thread("HeartBeatThread"), connMgr_(connMgr), timeout_(timeout) {
  start();
}

HeartBeatThread::~HeartBeatThread() {
  stop_.stop();
  join();
}

// Sweeps are one timeout apart, so a silent peer can stay listed for nearly two.
void HeartBeatThread::run() {
  while (stop_.sleepFor(timeout_)) connMgr_.removeTimedOut(timeout_);
}

}  // namespace tracker
