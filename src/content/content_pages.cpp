/*
 * Fills pages from a copy of one file's holders, fetching the next file's copy when that runs out;
 * the position carries over between calls.
 */
#include "content/content_pages.h"

#include <algorithm>

#include "content/content_map.h"
#include "matching/peer_match_algo.h"

namespace tracker {

ContentPages::ContentPages(ContentMap& map) : map_(map), ids_(map.fileIds()) {}

bool ContentPages::next(std::vector<HeldFile>& out, size_t most) {
  size_t given = 0;
  while (given < most) {
    if (nextPending_ < pending_.size()) {
      // With most at 100, a 250-holder file starting a page spans three calls: 100, 100, then 50
      // plus following files.
      for (; given < most && nextPending_ < pending_.size(); ++given) {
        out.push_back(HeldFile{pendingId_, std::move(pending_[nextPending_++])});
      }
      continue;
    }
    if (nextId_ >= ids_.size()) break;
    pendingId_ = ids_[nextId_++];
    pending_.clear();
    nextPending_ = 0;
    map_.withEntry(pendingId_, [&](PeerMatchAlgo* algo) {
      if (algo) pending_ = algo->getAllPeers();
    });
    mostHeld_ = std::max(mostHeld_, given + pending_.size());
  }
  // A file larger than a page gives its copy back at once.
  if (nextPending_ >= pending_.size() && pending_.capacity() > most) std::vector<Peer>().swap(pending_);
  // False when most is 0 or nothing remains.
  return given > 0;
}

}  // namespace tracker
