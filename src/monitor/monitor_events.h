// The changes that monitor clients follow: peers arriving and leaving, and peers
// starting or stopping to hold a file. The peer table and the content map report
// them here; the monitor daemon queues them for its clients. Called from many handler
// threads at once, so implementations are thread-safe and quick.
#pragma once

#include "protocol/peer.h"

namespace tracker {

class Logger;

class MonitorEvents {
 public:
  virtual ~MonitorEvents() = default;
  virtual void peerAdded(const Peer& peer) = 0;
  virtual void peerRemoved(const Peer& peer) = 0;
  virtual void fileAdded(const Peer& peer, const FileId& fileId) = 0;
  virtual void fileRemoved(const Peer& peer, const FileId& fileId) = 0;
};

// Writes the notification log lines and delivers to nobody: what the monitor daemon does
// with no client connected, for parts built and tested without a daemon.
class LoggingMonitorEvents : public MonitorEvents {
 public:
  explicit LoggingMonitorEvents(Logger& log) : log_(log) {}
  void peerAdded(const Peer& peer) override;
  void peerRemoved(const Peer& peer) override;
  void fileAdded(const Peer& peer, const FileId& fileId) override;
  void fileRemoved(const Peer& peer, const FileId& fileId) override;

 private:
  Logger& log_;
};

}  // namespace tracker
