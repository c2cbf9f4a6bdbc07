/*
 * Supplies paging for sources that can only return whole copies. The default filePages and
 * peerPages flatten files() or peers() into one vector, and CopiedPages hands it out in order.
 */
#include "monitor/monitor_source.h"

#include <algorithm>

namespace tracker {

namespace {
// Pages over records copied whole: for sources small enough to copy.
template <typename Record>
class CopiedPages : public SnapshotPages<Record> {
 public:
  explicit CopiedPages(std::vector<Record> records) : records_(std::move(records)) {}
  bool next(std::vector<Record>& out, size_t most) override {
    // With 5 records and most 2 the pages hold 2, 2 and 1; the fourth call returns false.
    if (next_ >= records_.size()) return false;
    const size_t end = std::min(records_.size(), next_ + most);
    out.insert(out.end(), records_.begin() + static_cast<std::ptrdiff_t>(next_),
               records_.begin() + static_cast<std::ptrdiff_t>(end));
    next_ = end;
    return true;
  }

 private:
  std::vector<Record> records_;
  size_t next_ = 0;
};
}  // namespace

std::unique_ptr<FilePages> MonitorSource::filePages() {
  std::vector<HeldFile> records;
  for (auto& [id, holders] : files()) {
    // files() returns by value, so moving peers out empties a temporary, not the source.
    for (Peer& p : holders) records.push_back(HeldFile{id, std::move(p)});
  }
  return std::make_unique<CopiedPages<HeldFile>>(std::move(records));
}

std::unique_ptr<PeerPages> MonitorSource::peerPages() {
  std::vector<Peer> records;
  for (auto& [id, p] : peers()) records.push_back(std::move(p));
  return std::make_unique<CopiedPages<Peer>>(std::move(records));
}

}  // namespace tracker
