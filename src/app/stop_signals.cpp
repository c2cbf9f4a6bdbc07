/*
 * Takes signals with sigwait() instead of handlers, so the hang-up action runs as ordinary code on
 * the waiting thread and may lock or allocate. This relies on block() having run first.
 */
#include "app/stop_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace tracker {

namespace {
sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

sigset_t waitSet() {
  sigset_t set = stopSet();
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void StopSignals::block() {
  const sigset_t set = waitSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::wait(const std::function<void()>& onHangUp) {
  const sigset_t waited = waitSet();
  int sig = 0;
  for (;;) {
    if (sigwait(&waited, &sig) != 0) continue;
    if (sig != SIGHUP) break;
    if (onHangUp) onHangUp();
  }
  // SIGHUP is left out: once stopping has begun, it stays blocked and pending.
  const sigset_t set = stopSet();
  watcher_ = std::make_unique<std::thread>([set] {
    int second = 0;
    while (sigwait(&set, &second) != 0) {
    }
    std::fprintf(stdout, "Second stop signal: ending at once\n");
    std::fflush(stdout);
    // Skips destructors and any further saving; SIGTERM (15) gives status 143.
    _exit(128 + second);
  });
  watcher_->detach();  // it ends the process or dies with it
  return sig;
}

StopSignals::~StopSignals() = default;

}  // namespace tracker
