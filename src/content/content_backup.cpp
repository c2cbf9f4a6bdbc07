/*
 * A worker thread that, once per interval, saves the state and has the handler distribute the
 * backup file, but only while that handler is primary.
 */
#include "content/content_backup.h"

#include <chrono>

namespace tracker {

ContentBackup::ContentBackup(int32_t interval_, ReplicatedState& state_, HandlerProvider provider_)
    : Thread("ContentBackup"), interval(interval_), state(state_), provider(std::move(provider_)) {
  start();
}

ContentBackup::~ContentBackup() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    running = false;
  }
  wakeup.notify_all();
  // Join here: the base destructor would join only after the mutex and condition that run() uses
  // are gone.
  join();
}

void ContentBackup::run() {
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(mutex);
      if (wakeup.wait_for(guard, std::chrono::milliseconds(interval), [this] { return !running; })) return;
    }
    // Asked again each round until it yields a handler, which is then kept.
    if (handler == nullptr && provider) handler = provider();
    if (handler == nullptr) continue;
    if (handler->isPrimary()) {
      state.saveState();
      handler->distribute_bakfile();
    }
  }
}

}  // namespace tracker
