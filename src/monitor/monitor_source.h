// What the monitor daemon needs of the running tracker, without reaching into it: the
// figures of the main-data answer, a copy of the content map and of the peer table for a
// full snapshot, and a hook that tells the tracker its catalogue was edited. The
// composition root implements it over the tracker's own objects; tests give a small fake.
// Called from monitor connection threads while they hold no monitor lock; implementations
// take the tracker's own locks inside.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

struct MonitorFigures {
  int64_t startTime = 0;  // seconds since 1970
  int32_t fileCount = 0;
  int32_t peerCount = 0;
  uint64_t updateCount = 0;
  uint64_t peerSentMB = 0;
  uint64_t peerReceivedMB = 0;
  uint64_t remainderMB = 0;
  uint32_t primaryAddress = 0;  // host-order address numbers from the tracker list
  uint32_t ownAddress = 0;
};

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  virtual MonitorFigures figures() = 0;
  // Every file of the content map with copies of the peers holding it, in file order.
  virtual std::vector<std::pair<FileId, std::vector<Peer>>> files() = 0;
  // Every live peer with its identifier, in identifier order.
  virtual std::vector<std::pair<std::string, Peer>> peers() = 0;
  // Media, group links or policies were changed through the monitor; the peers' next
  // queries must see the change.
  virtual void catalogueChanged() = 0;
};

}  // namespace tracker
