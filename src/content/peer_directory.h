// PeerDirectory is the view of the peer table that the state backup needs: list the live
// connections, register a stored peer, find the live record of a peer by its endpoints, and
// act on a live peer's list of files as its own messages would.
// The peer table implements it; every call runs under "serverDaemon_clientMap".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "content/peer_files.h"
#include "protocol/peer.h"

namespace tracker {

class PeerDirectory {
 public:
  virtual ~PeerDirectory() = default;
  // (id, current Peer) of every connection in identifier order; the caller holds
  // "serverDaemon_clientMap".
  virtual std::vector<std::pair<std::string, Peer>> listConnections() = 0;
  // Creates the connection of a new id or updates the endpoints of a known one, as a
  // received message would; returns the connection's current Peer record.
  virtual Peer registerPeer(const Peer& peer, const std::string& id) = 0;
  // The live record of the peer with these endpoints, if one is connected.
  virtual std::optional<Peer> findConnected(const Peer& peer) = 0;
  // Whether a peer with these endpoints is connected, without copying its record.
  virtual bool isConnected(const Peer& peer) { return findConnected(peer).has_value(); }
  // Calls fn with the live record of the peer with these endpoints and its list of files,
  // while none of that peer's messages is being handled (the same hold a message takes);
  // false, fn not called, when none is connected. fn may use the content map, not the peer table.
  virtual bool withConnected(const Peer& peer, const std::function<void(const Peer& live, PeerFiles& files)>& fn) = 0;
  // Removes the connection of id from the table and its peer from every file, as a leave
  // does (with its log lines). A directory that holds no connections of its own does nothing.
  virtual void removeConnection(const std::string& id) { (void)id; }
};

}  // namespace tracker
