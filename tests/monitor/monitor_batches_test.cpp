// How one answer is split into messages.
#include <gtest/gtest.h>

#include "monitor/monitor_batches.h"

using namespace tracker;

namespace {

// Reduces a run of messages to pairs of file count and peer count, so that a whole split, its
// closing empty message included, can be compared as one value.
std::vector<std::pair<size_t, size_t>> shape(const std::vector<std::unique_ptr<AllDataReqMsg_Ack>>& batches) {
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& b : batches) out.emplace_back(b->getFiles().size(), b->getPeers().size());
  return out;
}

// The same idea for messages that carry a single list: get picks the list out of a message, and
// its length is what counts.
template <typename Msg, typename Get>
std::vector<size_t> sizes(const std::vector<std::unique_ptr<Msg>>& batches, Get get) {
  std::vector<size_t> out;
  for (const auto& b : batches) out.push_back(get(*b).size());
  return out;
}

// Pads to 32 upper-case hexadecimal digits, so 200 ends in C8 after thirty zeros. The buffer has
// room for these digits and the terminating null.
std::string idText(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032X", i);
  return buf;
}

}  // namespace

// The two lists are cut separately, and one message takes the next slice of both. With 27 files
// and 60 peers that gives 26 and 26, then 1 and 26, then 0 and 8, then the empty message that ends
// the answer. With nothing to send, that empty message is the whole answer.
TEST(MonitorBatches, StateBy26FilesThen26Peers) {
  using Shape = std::vector<std::pair<size_t, size_t>>;
  struct Row {
    size_t files, peers;
    Shape want;
  } rows[] = {
      {0, 0, {{0, 0}}},
      {30, 3, {{26, 3}, {4, 0}, {0, 0}}},
      {26, 0, {{26, 0}, {0, 0}}},
      {27, 60, {{26, 26}, {1, 26}, {0, 8}, {0, 0}}},
      {0, 1, {{0, 1}, {0, 0}}},
  };
  for (const Row& r : rows) {
    std::vector<FileEntry> files(r.files);
    std::vector<PeerEntry> peers(r.peers);
    for (size_t i = 0; i < files.size(); ++i) files[i].fileName = std::to_string(i);
    const auto batches = allDataBatches(files, peers);
    EXPECT_EQ(shape(batches), r.want) << r.files << " files, " << r.peers << " peers";
    // Records keep their order across the messages.
    size_t next = 0;
    for (const auto& b : batches) {
      for (const FileEntry& f : b->getFiles()) EXPECT_EQ(f.fileName, std::to_string(next++));
    }
  }
}

TEST(MonitorBatches, TheLargestStateMessageFitsAFrame) {
  FileEntry f;
  f.endpointText = f.fileName = f.fileLength = f.country = f.region = f.city = std::string(400, 'x');
  PeerEntry p;
  p.city = p.region = p.country = std::string(400, 'y');
  const auto batches = allDataBatches(std::vector<FileEntry>(26, f), std::vector<PeerEntry>(26, p));
  // One full message with 26 records of both kinds, and the empty one. If the full one had to be
  // split for its size, this count would change.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_LE(batches[0]->getBodyLength(), MonitorMsg::kMaxBodyLength);
  EXPECT_EQ(batches[0]->encode().size(), static_cast<size_t>(batches[0]->frameLength()));
}

// A count that is an exact multiple, such as 25, gets one closing empty message and no second one.
TEST(MonitorBatches, PoliciesBy25) {
  struct Row {
    size_t count;
    std::vector<size_t> want;
  } rows[] = {{0, {0}}, {1, {1, 0}}, {25, {25, 0}}, {51, {25, 25, 1, 0}}};
  for (const Row& r : rows) {
    const auto batches = policyBatches(std::vector<PolicyData>(r.count));
    EXPECT_EQ(sizes(batches, [](const PolicyMsg_Ack& m) { return m.getPolicies(); }), r.want) << r.count;
  }
}

TEST(MonitorBatches, MediaBy100OrByFrameSize) {
  std::vector<GroupMediaData> rows;
  for (int i = 0; i < 201; ++i) rows.push_back(GroupMediaData{1, "http://h/" + std::to_string(i), idText(i)});
  auto batches = mediaBatches(rows);
  EXPECT_EQ(sizes(batches, [](const MediaMsg_Ack& m) { return m.getMedia(); }), (std::vector<size_t>{100, 100, 1, 0}));
  // The third message starts with the row at index 200, which shows that no row was lost or
  // repeated at the two cuts before it.
  EXPECT_EQ(batches[2]->getMedia()[0].id, idText(200));

  // Rows with 30000-byte urls: two fit one frame, a third would not.
  std::vector<GroupMediaData> big(5, GroupMediaData{1, std::string(30000, 'u'), idText(1)});
  big.push_back(GroupMediaData{2, "short id", "0A"});  // cannot travel, left out
  batches = mediaBatches(big);
  // The counts add up to five although six rows went in: the row with the two-digit id is the one
  // missing.
  EXPECT_EQ(sizes(batches, [](const MediaMsg_Ack& m) { return m.getMedia(); }), (std::vector<size_t>{2, 2, 1, 0}));
  for (const auto& b : batches) EXPECT_LE(b->getBodyLength(), MonitorMsg::kMaxBodyLength);

  EXPECT_EQ(mediaBatches({}).size(), 1u);
}

// Pulled piecewise from sources that hand out few records at a time, a state gives the very
// messages that the whole lists give.
TEST(MonitorBatches, StreamedStateIsTheSameMessages) {
  const std::pair<size_t, size_t> sizes[] = {{0, 0}, {30, 3}, {3, 30}, {26, 26}, {27, 60}, {1000, 7}, {0, 1}};
  for (const auto& [fileCount, peerCount] : sizes) {
    // The chunk sizes cover a source that hands out single records, one that needs several calls
    // to fill a message, and one that could give more than a message holds.
    for (const size_t chunk : {size_t{1}, size_t{5}, size_t{1000}}) {
      std::vector<FileEntry> files(fileCount);
      std::vector<PeerEntry> peers(peerCount);
      for (size_t i = 0; i < files.size(); ++i) files[i].fileName = std::to_string(i);
      for (size_t i = 0; i < peers.size(); ++i) peers[i].city = std::to_string(i);
      std::vector<std::vector<uint8_t>> want;
      for (const auto& b : allDataBatches(files, peers)) want.push_back(b->encode());
      size_t f = 0;
      size_t p = 0;
      size_t mostAsked = 0;
      // Builds a source over one list. It keeps references to the list and to the caller's
      // position, so both must outlive it.
      const auto from = [&](const auto& all, size_t& next) {
        return [&, chunk](auto& out, size_t most) {
          mostAsked = std::max(mostAsked, most);
          // The end is reported by a call that finds nothing left. The call that hands out the
          // last record still returns true.
          if (next == all.size()) return false;
          for (size_t n = 0; n < std::min(chunk, most) && next < all.size(); ++n) out.push_back(all[next++]);
          return true;
        };
      };
      std::vector<std::vector<uint8_t>> got;
      streamAllData(from(files, f), from(peers, p), [&](const AllDataReqMsg_Ack& m) { got.push_back(m.encode()); });
      EXPECT_EQ(got, want) << fileCount << " files, " << peerCount << " peers, by " << chunk;
      // The streaming side may not request more than one message's worth at a time, which bounds
      // what it has to hold.
      EXPECT_LE(mostAsked, kAllDataBatch);
    }
  }
}
