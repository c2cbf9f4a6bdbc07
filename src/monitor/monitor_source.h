// What the monitor daemon needs of the running tracker, without reaching into it: the
// figures of the main-data answer, the content map and the peer table page by page for a
// full snapshot, and a hook that tells the tracker its catalogue was edited. The
// composition root implements it over the tracker's own objects; tests give a small fake.
// Called from monitor connection threads while they hold no monitor lock; implementations
// take the tracker's own locks inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The records of one full snapshot, handed out a page at a time, so that a snapshot of a
// million peers holds a page of copies at once instead of the whole table.
template <typename Record>
class SnapshotPages {
 public:
  virtual ~SnapshotPages() = default;
  // Appends the next records, at most most of them, to out; false when none are left.
  virtual bool next(std::vector<Record>& out, size_t most) = 0;
};

// One (file, holder) record of a snapshot.
struct HeldFile {
  FileId fileId;
  Peer peer;
};
using FilePages = SnapshotPages<HeldFile>;
using PeerPages = SnapshotPages<Peer>;

class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  virtual MonitorFigures figures() = 0;
  // Every (file, holder) of the content map, files in id order; by default over files().
  virtual std::unique_ptr<FilePages> filePages();
  // Every live peer, in identifier order; by default over peers().
  virtual std::unique_ptr<PeerPages> peerPages();
  // Whole copies, for small sources that have no pages of their own (tests' fakes).
  virtual std::vector<std::pair<FileId, std::vector<Peer>>> files() { return {}; }
  virtual std::vector<std::pair<std::string, Peer>> peers() { return {}; }
  // Media, group links or policies were changed through the monitor; the peers' next
  // queries must see the change.
  virtual void catalogueChanged() = 0;
};

}  // namespace tracker
