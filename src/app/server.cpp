/*
 * Ties this tracker's place in the list to its backup thread and replication handler. The
 * constructor settles trackers_ and myIndex_, and start() passes both to the handler. Other code
 * reaches the handler through replicationView_, which is null before start() and after stop();
 * while it is null, this tracker counts as the primary.
 */
#include "app/server.h"

#include "base/clock.h"
#include "base/logger.h"
#include "base/tracker_list.h"
#include "replication/replication_handler.h"

namespace tracker {

// With a duplicate address the first position wins.
int32_t findTrackerIndex(const std::vector<uint32_t>& trackers, uint32_t ownAddress) {
  for (size_t i = 0; i < trackers.size(); ++i) {
    if (trackers[i] == ownAddress) return static_cast<int32_t>(i);
  }
  return -1;
}

Server::Server(Logger& log, const Peer& ownPeer, MediaCatalog& media, MonitorEvents& monitor, PeerDirectory& peers,
               int algoType, std::vector<uint32_t> trackers, int backupInterval, int heartbeat)
    : log_(log),
      trackers_(std::move(trackers)),
      startTime_(static_cast<int32_t>(nowSeconds())),
      backupInterval_(backupInterval),
      heartbeat_(heartbeat),
      traffic_(log),
      contentMap_(log, media, monitor, algoType),
      backup_(log, contentMap_, peers, monitor) {
  const uint32_t own = ipOf(ownPeer.getPublicEndpoint());
  myIndex_ = findTrackerIndex(trackers_, own);
  if (myIndex_ < 0) {
    log_.info("We are not on the trackerlist, run in standalone mode.");
    // The given list is replaced, even an empty one, so myIndex_ is a valid index into trackers_
    // from here on.
    trackers_ = {own};
    myIndex_ = 0;
  }
}

void Server::start(bool withReplication) {
  // The handler does not exist yet, so the backup gets a function that looks it up at each call.
  contentBackup_ = std::make_unique<ContentBackup>(backupInterval_, *this, [this] { return replicationView_.load(); });
  if (!withReplication) return;
  std::vector<std::string> addresses;
  for (uint32_t a : trackers_) addresses.push_back(dottedAddress(a));
  ReplicationConfig config;
  config.serverLog = &log_;
  replication_ = std::make_unique<ReplicationHandler>(static_cast<int>(trackers_.size()), myIndex_, addresses,
                                                      ReplicationHandler::kReceivedFileName,
                                                      ReplicationHandler::kBackupFileName, heartbeat_, *this, config);
  // Published only when fully built: other threads see null or a complete handler.
  replicationView_ = replication_.get();
}

// The backup thread goes first: it may be in the middle of a save that uses the content map
// and posts to the replication handler.
void Server::stop() {
  contentBackup_.reset();
  // Cleared before the handler is destroyed. From here isPrimary() returns true whatever the role
  // was, so ask it before stop().
  replicationView_ = nullptr;
  replication_.reset();
}

Server::~Server() { stop(); }

bool Server::isPrimary() const {
  ReplicationHandler* r = replicationView_.load();
  return r ? r->isPrimary() : true;
}

int32_t Server::getPrimaryIndex() const {
  ReplicationHandler* r = replicationView_.load();
  return r ? r->getPrimaryIndex() : myIndex_;
}

}  // namespace tracker
