// PeerFiles is the list of the files one peer is recorded in, so that its leave, its time-out
// and its move visit those files and no others, whatever the size of the content map.
//
// The peer's connection owns it; the content map changes it. It takes no lock of its own: every
// change happens where the peer's own operations are serialised (the peer table's hold for the
// peer), the same place that keeps the peer's messages in order.
#pragma once

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

class PeerFiles {
 public:
  bool contains(const FileId& id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // In id order.
  std::span<const FileId> ids() const { return ids_; }

  // False when the file is listed already.
  bool add(const FileId& id) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (at != ids_.end() && *at == id) return false;
    if (ids_.size() == ids_.capacity()) {
      // Most peers hold a few files: grow one at a time up to a handful, then by a quarter, so
      // a peer's list costs its ids and little slack.
      const auto offset = at - ids_.begin();
      const size_t n = ids_.size();
      ids_.reserve(n < 8 ? n + 1 : n + n / 4);
      at = ids_.begin() + offset;
    }
    ids_.insert(at, id);
    return true;
  }
  // False when the file was not listed.
  bool erase(const FileId& id) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (at == ids_.end() || !(*at == id)) return false;
    ids_.erase(at);
    return true;
  }
  // Hands the list over and leaves this one empty, its memory freed.
  std::vector<FileId> take() { return std::exchange(ids_, {}); }
  // Bytes held besides the object itself.
  size_t heapBytes() const { return ids_.capacity() * sizeof(FileId); }

 private:
  std::vector<FileId> ids_;  // ascending
};

}  // namespace tracker
