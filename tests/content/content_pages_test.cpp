// A full snapshot of the content map taken a page at a time.
#include "content/content_pages.h"

#include <gtest/gtest.h>

#include "base/logger.h"
#include "content/content_test_util.h"

using namespace tracker;
using namespace contenttest;

namespace {

Peer peerNumber(int i) { return peerAt("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)); }

}  // namespace

// 3,000 files of three holders each and one file of 500: the pages give every record of the
// whole copy in the same order, and never hold more than a page and the one file being
// handed out at once.
TEST(ContentPages, GiveTheWholeCopyAPageAtATime) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  KnownMedia media;
  RecordingMonitor monitor;
  ContentMap map(log, media, monitor, 0);
  std::map<int, PeerFiles> lists;
  const auto add = [&](const FileId& id, int peer) {
    map.addRestored(id, lists[peer], [&](PeerMatchAlgo& algo) { algo.addPeer(peerNumber(peer)); });
  };
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    for (int k = 0; k < 3; ++k) add(fileIdOf(static_cast<uint8_t>(i % 256), static_cast<uint8_t>(i / 256)), (i + k) % kFiles);
  }
  const FileId large = fileIdOf(0x80, 0xFF);
  for (int i = 0; i < 500; ++i) add(large, i);

  std::vector<HeldFile> whole;
  for (const auto& [id, peers] : map.snapshot()) {
    for (const Peer& p : peers) whole.push_back(HeldFile{id, p});
  }
  ASSERT_EQ(whole.size(), size_t{kFiles * 3 + 500});
  for (const size_t page : {size_t{1}, size_t{64}, size_t{1024}}) {
    ContentPages pages(map);
    std::vector<HeldFile> got;
    std::vector<HeldFile> one;
    while (pages.next(one, page)) {
      EXPECT_LE(one.size(), page);
      got.insert(got.end(), one.begin(), one.end());
      one.clear();
    }
    ASSERT_EQ(got.size(), whole.size()) << "by " << page;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i].fileId == whole[i].fileId && got[i].peer == whole[i].peer) << "record " << i << " by " << page;
    }
    EXPECT_LT(pages.mostHeld(), page + 500) << "by " << page;
  }
  // Once the large file's holders have left (their small files too), a page and one small file.
  for (int i = 0; i < 500; ++i) map.removePeerFromOwnFiles(peerNumber(i), lists[i]);
  ContentPages pages(map);
  std::vector<HeldFile> one;
  size_t records = 0;
  while (pages.next(one, 64)) {
    records += one.size();
    one.clear();
  }
  EXPECT_EQ(records, static_cast<size_t>(map.entryCount()));
  EXPECT_LT(pages.mostHeld(), size_t{64 + 3});
}
