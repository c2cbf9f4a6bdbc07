// The periodic state saver: every interval, on the primary tracker only, writes the
// state backup file and asks the replication handler to send it to the other trackers.
// A backup tracker writes nothing; it receives the primary's file instead.
#pragma once

#include <cstdint>
#include <functional>

#include "replication/replicated_state.h"
#include "replication/replication_handler.h"
#include "base/stop_signal.h"
#include "base/thread.h"

namespace tracker {

class ContentBackup final : public openutils::Thread {
 public:
  // Finds the replication handler; none while it does not exist yet.
  using HandlerProvider = std::function<ReplicationHandler*()>;

  // Starts the thread at once. The default provider asks for the process-wide handler.
  ContentBackup(int32_t interval, ReplicatedState& state,
                HandlerProvider provider = [] { return ReplicationHandler::instance(); });
  // Stops the loop, waking it at once, and joins the thread.
  ~ContentBackup() override;

 protected:
  void run() override;

 private:
  const int32_t interval_;
  openutils::StopSignal stop_;
  ReplicatedState& state_;
  HandlerProvider provider_;
  ReplicationHandler* handler_ = nullptr;  // used by the thread only
};

}  // namespace tracker
