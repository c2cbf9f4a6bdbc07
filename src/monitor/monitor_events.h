// The changes that monitor clients follow: peers arriving and leaving, and peers
// starting or stopping to hold a file. The peer table and the content map report
// them here; the monitor daemon queues them for its clients. Called from many handler
// threads at once, so implementations are thread-safe and quick.
#pragma once

#include <string_view>

#include "protocol/peer.h"

namespace tracker {

class Logger;

class MonitorEvents {
 public:
  virtual ~MonitorEvents() = default;
  // peerText and fileText are peer.toString() and fileId.toString(): the peer table and the
  // content map have made them for their own log lines already, and a join makes several.
  virtual void peerAdded(const Peer& peer, std::string_view peerText) = 0;
  virtual void peerRemoved(const Peer& peer, std::string_view peerText) = 0;
  virtual void fileAdded(const Peer& peer, const FileId& fileId, std::string_view fileText,
                         std::string_view peerText) = 0;
  virtual void fileRemoved(const Peer& peer, const FileId& fileId, std::string_view fileText,
                           std::string_view peerText) = 0;

  // The same, making the texts.
  void peerAdded(const Peer& peer) { peerAdded(peer, peer.toString()); }
  void peerRemoved(const Peer& peer) { peerRemoved(peer, peer.toString()); }
  void fileAdded(const Peer& peer, const FileId& fileId) { fileAdded(peer, fileId, fileId.toString(), peer.toString()); }
  void fileRemoved(const Peer& peer, const FileId& fileId) {
    fileRemoved(peer, fileId, fileId.toString(), peer.toString());
  }
};

// Writes the notification log lines and delivers to nobody: what the monitor daemon does
// with no client connected, for parts built and tested without a daemon.
class LoggingMonitorEvents : public MonitorEvents {
 public:
  explicit LoggingMonitorEvents(Logger& log) : log_(log) {}
  using MonitorEvents::fileAdded;
  using MonitorEvents::fileRemoved;
  using MonitorEvents::peerAdded;
  using MonitorEvents::peerRemoved;
  void peerAdded(const Peer& peer, std::string_view peerText) override;
  void peerRemoved(const Peer& peer, std::string_view peerText) override;
  void fileAdded(const Peer& peer, const FileId& fileId, std::string_view fileText, std::string_view peerText) override;
  void fileRemoved(const Peer& peer, const FileId& fileId, std::string_view fileText,
                   std::string_view peerText) override;

 private:
  Logger& log_;
};

}  // namespace tracker
