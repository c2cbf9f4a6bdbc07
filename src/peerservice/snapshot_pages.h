// A monitor snapshot's pages over the running tracker: the content map's (file, holder)
// records with each holder's live record from the peer table (the map keeps endpoints and
// coordinates, the location texts are the connection's), and the live peers in identifier
// order. Each page is read when it is reached, one shard hold a record; a record gone
// meanwhile is left out. Used by one thread.
#pragma once

#include <string>
#include <vector>

#include "content/content_pages.h"
#include "monitor/monitor_source.h"

namespace tracker {

class ConnMgr;
class ContentMap;

class LiveFilePages : public FilePages {
 public:
  LiveFilePages(ContentMap& map, ConnMgr& peers) : pages_(map), peers_(peers) {}
  bool next(std::vector<HeldFile>& out, size_t most) override;
  size_t mostHeld() const { return pages_.mostHeld(); }

 private:
  ContentPages pages_;
  ConnMgr& peers_;
};

// The identifiers are listed (and sorted) when made, each page's records read when reached.
class LivePeerPages : public PeerPages {
 public:
  explicit LivePeerPages(ConnMgr& peers);
  bool next(std::vector<Peer>& out, size_t most) override;

 private:
  ConnMgr& peers_;
  std::vector<std::string> ids_;
  size_t next_ = 0;
};

}  // namespace tracker
