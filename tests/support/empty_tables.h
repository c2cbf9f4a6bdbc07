// Stand-ins for the catalogue and the peer table in tests of parts that need one but do not
// look at it: a catalogue without media and a peer table without peers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "content/peer_directory.h"
#include "db/records.h"

namespace testutil {

class NoMedia : public tracker::MediaCatalog {
 public:
  std::vector<tracker::MediaData> getMedia(const tracker::FileId&) override { return {}; }
  bool mediaExists(const tracker::FileId&) override { return false; }
};

class NoPeers : public tracker::PeerDirectory {
 public:
  std::vector<std::pair<std::string, tracker::Peer>> listConnections() override { return {}; }
  tracker::Peer registerPeer(const tracker::Peer& peer, const std::string&) override { return peer; }
  std::optional<tracker::Peer> findConnected(const tracker::Peer&) override { return std::nullopt; }
  bool withConnected(const tracker::Peer&,
                     const std::function<void(const tracker::Peer&, tracker::PeerFiles&)>&) override {
    return false;
  }
};

}  // namespace testutil
