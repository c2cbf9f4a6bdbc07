/*
 * Appends records to the caller's vector page by page, asking the peer table for each one only
 * when its page is requested.
 */
#include "peerservice/snapshot_pages.h"

#include "peerservice/conn_mgr.h"

namespace tracker {

bool LiveFilePages::next(std::vector<HeldFile>& out, size_t most) {
  const size_t from = out.size();
  if (!pages_.next(out, most)) return false;
  // Starts at from, so entries the caller already had stay untouched; a holder no longer connected
  // keeps the map's record.
  for (size_t i = from; i < out.size(); ++i) {
    if (std::optional<Peer> live = peers_.findConnected(out[i].peer)) out[i].peer = std::move(*live);
  }
  return true;
}

LivePeerPages::LivePeerPages(ConnMgr& peers) : peers_(peers), ids_(peers.connectionIds()) {}

bool LivePeerPages::next(std::vector<Peer>& out, size_t most) {
  size_t given = 0;
  // Vanished identifiers do not count towards most, so a page of departed peers cannot end the
  // listing early.
  for (; given < most && next_ < ids_.size(); ++next_) {
    if (std::optional<Peer> p = peers_.findById(ids_[next_])) {
      out.push_back(std::move(*p));
      ++given;
    }
  }
  return given > 0;
}

}  // namespace tracker
