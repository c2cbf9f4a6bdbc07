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
}  // namespace

void StopSignals::block() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int StopSignals::wait() {
  const sigset_t set = stopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  watcher_ = std::make_unique<std::thread>([set] {
    int second = 0;
    while (sigwait(&set, &second) != 0) {
    }
    std::fprintf(stdout, "Second stop signal: ending at once\n");
    std::fflush(stdout);
    _exit(128 + second);
  });
  watcher_->detach();  // it ends the process or dies with it
  return sig;
}

StopSignals::~StopSignals() = default;

}  // namespace tracker
