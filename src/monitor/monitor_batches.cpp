/*
 * Cuts answers into bounded messages, either from complete lists or from sources that are pulled
 * as the messages go out. For a snapshot, streamSnapshot() wraps each page source in a PageReader,
 * and streamAllData() draws on both through fill() until they run dry. The list versions walk
 * their input with an index or a running length instead. An empty message ends an answer, so the
 * loops must not emit one earlier.
 */
#include "monitor/monitor_batches.h"

#include <algorithm>
#include <optional>

namespace tracker {

namespace {
// Copies the next records and moves next past them; next must not exceed from.size(). With 60
// records and most 26, the calls return 26, 26 and 8, leaving next at 60.
template <typename T>
std::vector<T> slice(const std::vector<T>& from, size_t& next, size_t most) {
  const size_t end = std::min(from.size(), next + most);
  std::vector<T> out(from.begin() + static_cast<std::ptrdiff_t>(next),
                     from.begin() + static_cast<std::ptrdiff_t>(end));
  next = end;
  return out;
}

// Fills out to most records unless the source runs dry; remembers when it has.
template <typename T>
void fill(const std::function<bool(std::vector<T>&, size_t)>& source, bool& dry, std::vector<T>& out, size_t most) {
  // A source may append fewer records than asked and still return true, so it is asked again for
  // the room left. Once dry it is not called again, even for later messages.
  while (!dry && out.size() < most) {
    if (!source(out, most - out.size())) dry = true;
  }
}
// Reads a snapshot's records from its pages, one page held at a time.
template <typename Record>
class PageReader {
 public:
  PageReader(std::unique_ptr<SnapshotPages<Record>> pages, size_t page) : pages_(std::move(pages)), page_(page) {}
  // Calls fn for the next records, at most most of them; false once none are left.
  template <typename Fn>
  bool take(size_t most, Fn&& fn) {
    // A loop, not a single test, because a page may arrive empty while more pages follow.
    while (next_ == held_.size()) {
      held_.clear();
      next_ = 0;
      if (!pages_ || !pages_->next(held_, page_)) return false;
    }
    // Stops at the page's end even if fewer than most were given; the caller asks again. With
    // pages of 10 and most 26, three calls give 10, 10 and 6, and the 4 left in held_ open the
    // next message.
    for (; most > 0 && next_ < held_.size(); --most) fn(held_[next_++]);
    return true;
  }

 private:
  std::unique_ptr<SnapshotPages<Record>> pages_;
  const size_t page_;
  std::vector<Record> held_;
  size_t next_ = 0;
};

}  // namespace

void streamAllData(const std::function<bool(std::vector<FileEntry>&, size_t most)>& files,
                   const std::function<bool(std::vector<PeerEntry>&, size_t most)>& peers,
                   const std::function<void(const AllDataReqMsg_Ack&)>& send) {
  bool filesDry = false;
  bool peersDry = false;
  for (;;) {
    std::vector<FileEntry> someFiles;
    std::vector<PeerEntry> somePeers;
    fill(files, filesDry, someFiles, kAllDataBatch);
    fill(peers, peersDry, somePeers, kAllDataBatch);
    // fill() stops short only when its source is dry, so two empty lists mean that both are
    // finished. With 30 files and 5 peers the messages carry 26 and 5, then 4 and 0, then nothing.
    if (someFiles.empty() && somePeers.empty()) break;
    send(AllDataReqMsg_Ack(std::move(someFiles), std::move(somePeers)));
  }
  send(AllDataReqMsg_Ack(std::vector<FileEntry>(), std::vector<PeerEntry>()));
}

std::vector<std::unique_ptr<AllDataReqMsg_Ack>> allDataBatches(const std::vector<FileEntry>& files,
                                                               const std::vector<PeerEntry>& peers) {
  std::vector<std::unique_ptr<AllDataReqMsg_Ack>> out;
  size_t f = 0;
  size_t p = 0;
  // 26 entries of the largest possible size of each kind still fit one frame.
  while (f < files.size() || p < peers.size()) {
    std::vector<FileEntry> someFiles = slice(files, f, kAllDataBatch);
    std::vector<PeerEntry> somePeers = slice(peers, p, kAllDataBatch);
    out.push_back(std::make_unique<AllDataReqMsg_Ack>(std::move(someFiles), std::move(somePeers)));
  }
  out.push_back(std::make_unique<AllDataReqMsg_Ack>(std::vector<FileEntry>(), std::vector<PeerEntry>()));
  return out;
}

void streamSnapshot(std::unique_ptr<FilePages> files, std::unique_ptr<PeerPages> peers, size_t page,
                    MediaCatalog& media, const std::function<void(const AllDataReqMsg_Ack&)>& send) {
  PageReader<HeldFile> held(std::move(files), page);
  PageReader<Peer> live(std::move(peers), page);
  // Records of a file come together: its media rows are looked up once.
  std::optional<FileId> rowsOf;
  std::vector<MediaData> rows;
  streamAllData(
      [&](std::vector<FileEntry>& out, size_t most) {
        return held.take(most, [&](const HeldFile& h) {
          // The grouping saves lookups only: if a file's records were apart, its rows would be
          // fetched again, not mixed up. The empty optional forces a lookup for the first record.
          if (!rowsOf || !(*rowsOf == h.fileId)) {
            rows = media.getMedia(h.fileId);
            rowsOf = h.fileId;
          }
          out.push_back(FileEntry::from(FileRecord::make(kFileHeld, h.peer, h.fileId, rows)));
        });
      },
      [&](std::vector<PeerEntry>& out, size_t most) {
        return live.take(most, [&](const Peer& p) { out.push_back(PeerEntry::from(PeerEvent{kPeerJoined, p})); });
      },
      send);
}

std::vector<std::unique_ptr<PolicyMsg_Ack>> policyBatches(const std::vector<PolicyData>& policies) {
  std::vector<std::unique_ptr<PolicyMsg_Ack>> out;
  size_t next = 0;
  // 60 policies go out as 25, 25 and 10 before the closing message.
  while (next < policies.size()) {
    out.push_back(std::make_unique<PolicyMsg_Ack>(slice(policies, next, kPolicyBatch)));
  }
  out.push_back(std::make_unique<PolicyMsg_Ack>(std::vector<PolicyData>()));
  return out;
}

std::vector<std::unique_ptr<MediaMsg_Ack>> mediaBatches(const std::vector<GroupMediaData>& media) {
  std::vector<std::unique_ptr<MediaMsg_Ack>> out;
  std::vector<GroupMediaData> batch;
  int length = 4;
  for (const GroupMediaData& m : media) {
    if (!MediaMsg_Ack::carriable(m)) continue;
    const int entry = MediaMsg_Ack::entryLength(m);
    // Tested before the row is added, so a full batch leaves first and this row starts the next
    // one. The check for an empty batch keeps a message without rows from being sent here, which a
    // client would take for the end.
    if (!batch.empty() && (batch.size() == kMediaBatch || length + entry > MonitorMsg::kMaxBodyLength)) {
      out.push_back(std::make_unique<MediaMsg_Ack>(std::move(batch)));
      // A moved-from vector has no guaranteed content, so it is cleared before reuse.
      batch.clear();
      length = 4;
    }
    batch.push_back(m);
    length += entry;
  }
  if (!batch.empty()) out.push_back(std::make_unique<MediaMsg_Ack>(std::move(batch)));
  out.push_back(std::make_unique<MediaMsg_Ack>(std::vector<GroupMediaData>()));
  return out;
}

}  // namespace tracker
