/*
 * A timed loop looks the handler up until one exists and, on the primary, saves before it requests
 * distribution, because the handler sends whatever file is on disk by then.
 */
#include "replication/content_backup.h"

namespace tracker {

ContentBackup::ContentBackup(int32_t intervalMs, ReplicatedState& backedUp, HandlerProvider handlerProvider)
    : Thread("ContentBackup"), interval_(intervalMs), state_(backedUp), provider_(std::move(handlerProvider)) {
  start();
}

ContentBackup::~ContentBackup() {
  stop_.stop();
  join();
}

void ContentBackup::run() {
  while (stop_.sleepFor(interval_)) {
    if (handler_ == nullptr && provider_) handler_ = provider_();
    if (handler_ == nullptr) continue;
    if (handler_->isPrimary()) {
      state_.saveState();
      handler_->distributeBakfile();
    }
  }
}

}  // namespace tracker
