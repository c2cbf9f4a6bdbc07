/*
 * Feeds download reports into one traffic counter and compares the totals after each report and
 * the per-file sums at the end. The cases share that counter, so changing one row also changes the
 * sums expected below the loop.
 */
#include "app/file_traffic.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

#include "db/records.h"
#include "protocol/content_msgs.h"

using namespace tracker;

namespace {

// A catalogue that knows the files it is given.
class SomeMedia : public MediaCatalog {
 public:
  explicit SomeMedia(std::set<FileId> known) : known_(std::move(known)) {}
  std::vector<MediaData> getMedia(const FileId&) override { return {}; }
  bool mediaExists(const FileId& id) override { return known_.count(id) > 0; }

 private:
  std::set<FileId> known_;
};

// Ids differ only in their last byte.
FileId file(uint8_t n) {
  uint8_t b[FileId::kSize] = {0xF1};
  b[15] = n;
  return FileId(b);
}

// A report of `status` for `id` with one record per received byte count.
UpdateMsg report(const FileId& id, uint8_t status, uint32_t length, std::vector<uint32_t> received,
                 uint32_t sent = 0) {
  std::vector<TrafficStats> stats;
  uint16_t port = 2000;
  // Every record gets its own port, which keeps the peers distinct although they share an address.
  for (uint32_t r : received) {
    stats.emplace_back(Peer(htonl(0x0A000001), port++), 1000, 0, 0, 0, 0, 0, 1, sent, r);
  }
  return UpdateMsg(Peer(htonl(0x0A000009), 3000), id, "reporter", stats, status, length);
}

TEST(FileTraffic, FinishedDownloadsSplitTheirBytesBetweenPeersAndOrigin) {
  SomeMedia media({file(1), file(2)});
  FileTraffic t(media);
  struct Case {
    const char* what;
    FileId id;
    uint8_t status;
    uint32_t length;
    std::vector<uint32_t> received;
    uint64_t peers;   // added to the totals
    uint64_t origin;
  };
  // With status 1 the origin is given the length minus the peers' bytes, but never less than 0:
  // 1000 - 500 leaves 500, while 1300 received for a length of 1000 leaves 0 and not a wrapped
  // value. Status 2 adds to the peers' side only. In the last row 0xFFFFFFF0 - 0x7FFFFFF0 is
  // 0x80000000.
  const Case cases[] = {
      {"finished, two peers gave 300 and 200 of 1000", file(1), 1, 1000, {300, 200}, 500, 500},
      {"finished from the origin alone", file(1), 1, 4000, {}, 0, 4000},
      {"partial: the rest is not yet the origin's", file(1), 2, 1000, {100}, 100, 0},
      {"peers gave more than the length (resent pieces)", file(2), 1, 1000, {700, 600}, 1300, 0},
      {"status 0 is not counted", file(2), 0, 1000, {500}, 0, 0},
      {"a file outside the catalogue counts in the totals only", file(3), 1, 2000, {1500}, 1500, 500},
      {"lengths near 4 GB add up in 64 bits", file(2), 1, 0xFFFFFFF0u, {0x7FFFFFF0u}, 0x7FFFFFF0u, 0x80000000u},
  };
  uint64_t peers = 0, origin = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.updateReported(report(c.id, c.status, c.length, c.received));
    peers += c.peers;
    origin += c.origin;
    EXPECT_EQ(t.receivedBytes(), peers);
    EXPECT_EQ(t.originBytes(), origin);
  }
  // 500 + 0 + 100 from peers, and 500 + 4000 from the origin.
  EXPECT_EQ(t.receivedBytes(file(1)), 600u);
  EXPECT_EQ(t.originBytes(file(1)), 4500u);
  EXPECT_EQ(t.receivedBytes(file(2)), 1300u + 0x7FFFFFF0u);
  EXPECT_EQ(t.originBytes(file(2)), 0x80000000u);
  // The 1500 and 500 bytes of this file went into the totals only.
  EXPECT_EQ(t.receivedBytes(file(3)), 0u);
  EXPECT_EQ(t.originBytes(file(3)), 0u);
}

}  // namespace
