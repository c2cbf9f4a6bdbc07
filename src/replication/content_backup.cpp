#include "replication/content_backup.h"

namespace tracker {

ContentBackup::ContentBackup(int32_t interval_, ReplicatedState& state_, HandlerProvider provider_)
    : Thread("ContentBackup"), interval(interval_), state(state_), provider(std::move(provider_)) {
  start();
}

ContentBackup::~ContentBackup() {
  stop.stop();
  join();
}

void ContentBackup::run() {
  while (stop.sleepFor(interval)) {
    if (handler == nullptr && provider) handler = provider();
    if (handler == nullptr) continue;
    if (handler->isPrimary()) {
      state.saveState();
      handler->distribute_bakfile();
    }
  }
}

}  // namespace tracker
