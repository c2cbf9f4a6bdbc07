// A full snapshot's (file, holder) records of the content map, a page at a time, files in
// id order (MonitorSource's file pages). The file ids are listed and sorted when it is made;
// a file's holders are copied under its shard's mutex when the file is reached, so the peer
// path waits for one file's copy at a time, never for a walk. A file erased meanwhile gives
// nothing, one created meanwhile is not seen. Used by one thread.
#pragma once

#include <vector>

#include "monitor/monitor_source.h"

namespace tracker {

class ContentMap;

class ContentPages : public FilePages {
 public:
  explicit ContentPages(ContentMap& map);
  bool next(std::vector<HeldFile>& out, size_t most) override;
  // The most records copied and not yet handed on at any one time: a page, or one file's
  // holders when a file holds more.
  size_t mostHeld() const { return mostHeld_; }

 private:
  ContentMap& map_;
  std::vector<FileId> ids_;
  size_t nextId_ = 0;
  // Holders of the file being handed out that did not fit the last page.
  FileId pendingId_;
  std::vector<Peer> pending_;
  size_t nextPending_ = 0;
  size_t mostHeld_ = 0;
};

}  // namespace tracker
