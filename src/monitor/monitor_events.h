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
  // The overloads without them make the texts.
  void peerAdded(const Peer& peer, std::string_view peerText) { onPeerAdded(peer, peerText); }
  void peerAdded(const Peer& peer) { onPeerAdded(peer, peer.toString()); }
  void peerRemoved(const Peer& peer, std::string_view peerText) { onPeerRemoved(peer, peerText); }
  void peerRemoved(const Peer& peer) { onPeerRemoved(peer, peer.toString()); }
  void fileAdded(const Peer& peer, const FileId& fileId, std::string_view fileText, std::string_view peerText) {
    onFileAdded(peer, fileId, fileText, peerText);
  }
  void fileAdded(const Peer& peer, const FileId& fileId) { onFileAdded(peer, fileId, fileId.toString(), peer.toString()); }
  void fileRemoved(const Peer& peer, const FileId& fileId, std::string_view fileText, std::string_view peerText) {
    onFileRemoved(peer, fileId, fileText, peerText);
  }
  void fileRemoved(const Peer& peer, const FileId& fileId) {
    onFileRemoved(peer, fileId, fileId.toString(), peer.toString());
  }

 private:
  virtual void onPeerAdded(const Peer& peer, std::string_view peerText) = 0;
  virtual void onPeerRemoved(const Peer& peer, std::string_view peerText) = 0;
  virtual void onFileAdded(const Peer& peer, const FileId& fileId, std::string_view fileText,
                           std::string_view peerText) = 0;
  virtual void onFileRemoved(const Peer& peer, const FileId& fileId, std::string_view fileText,
                             std::string_view peerText) = 0;
};

// Writes the notification log lines and delivers to nobody: what the monitor daemon does
// with no client connected (no lock either), for parts built and tested without a daemon.
class LoggingMonitorEvents : public MonitorEvents {
 public:
  explicit LoggingMonitorEvents(Logger& log) : log_(log) {}

 private:
  void onPeerAdded(const Peer& peer, std::string_view peerText) override;
  void onPeerRemoved(const Peer& peer, std::string_view peerText) override;
  void onFileAdded(const Peer& peer, const FileId& fileId, std::string_view fileText,
                   std::string_view peerText) override;
  void onFileRemoved(const Peer& peer, const FileId& fileId, std::string_view fileText,
                     std::string_view peerText) override;

  Logger& log_;
};

}  // namespace tracker
