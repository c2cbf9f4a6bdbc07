/*
 * Settles this tracker's place in the tracker list during construction, so that the index refers
 * to an existing entry of the list from then on.
 */
#include "server/server.h"

#include "server/clock.h"
#include "server/logger.h"

namespace tracker {

// A linear search; if an address is listed twice, the lower index wins.
int32_t findTrackerIndex(const std::vector<uint32_t>& trackers, uint32_t ownAddress) {
  for (size_t i = 0; i < trackers.size(); ++i) {
    if (trackers[i] == ownAddress) return static_cast<int32_t>(i);
  }
  return -1;
}

Server::Server(Logger& log, const Peer& ownPeer, MediaCatalog& media, MonitorEvents& monitor, int algoType,
               std::vector<uint32_t> trackers, int backupInterval, int heartbeat)
    : log_(log),
      trackers_(std::move(trackers)),
      startTime_(static_cast<int32_t>(nowSeconds())),
      backupInterval_(backupInterval),
      heartbeat_(heartbeat),
      traffic_(log),
      contentMap_(log, media, monitor, algoType) {
  const uint32_t own = ipOf(ownPeer.getPublicEndpoint());
  // Searches the member, since the parameter was moved from in the initializer list.
  myIndex_ = findTrackerIndex(trackers_, own);
  if (myIndex_ < 0) {
    log_.info("We are not on the trackerlist, run in standalone mode.");
    // List and index change together: the list shrinks to this tracker alone, at index 0.
    trackers_ = {own};
    myIndex_ = 0;
  }
}

bool Server::isPrimary() const { return true; }
int32_t Server::getPrimaryIndex() const { return myIndex_; }

}  // namespace tracker
