/*
 * Exercises the map from files to the peers that hold them, through its answers, its log lines and
 * the events its monitor records. Adding a peer also notes the file's handle in a list owned by
 * the caller, and leaving or replacing a peer works from that list, so tests pass the same list to
 * both steps. The algorithm type picks how a file's peers are kept, which decides whether a
 * repeated add is refused. Later tests cover lists that have gone stale and a query running
 * against removals on another thread.
 */
#include "content/content_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "content/content_test_util.h"
#include "base/logger.h"

using namespace tracker;
using namespace contenttest;

namespace {

class ContentMapTest : public ::testing::Test {
 protected:
  // Destroys any earlier map, so references to it and handles taken from it are no longer usable.
  // The log, the monitor's events and lists_ carry over; a test that calls this twice must clear
  // or offset them itself.
  ContentMap& makeMap(int algoType) {
    map_ = std::make_unique<ContentMap>(log_, media_, monitor_, algoType);
    return *map_;
  }
  std::vector<std::string> info() { return logTexts(log_.fileName(), "INFO"); }
  // Each peer's own list of files, as its connection would keep it.
  PeerFiles& filesOf(const Peer& p) { return lists_[p]; }
  std::vector<Peer> peersOf(const FileId& id) {
    return contenttest::filePeers(*map_, id);
  }

  // Declaration order matters from here on: log_ needs the directory, media_ needs the two file
  // ids, and map_ comes after the log, media and monitor it is built with, so it is destroyed
  // before them.
  testutil::TempDir dir_;
  Logger log_{dir_.file("server.log"), 0};
  const FileId fileA_ = fileIdOf(0x0A);
  const FileId fileB_ = fileIdOf(0x0B);
  // Left out of media_, so an add of this id is turned away.
  const FileId unknown_ = fileIdOf(0x77);
  KnownMedia media_{{fileA_, fileB_}};
  RecordingMonitor monitor_;
  std::unique_ptr<ContentMap> map_;
  // filesOf() creates an empty list on a peer's first use. References it returned stay valid when
  // other peers are inserted, since std::map doesn't move its elements.
  std::map<Peer, PeerFiles> lists_;
};

}  // namespace

TEST_F(ContentMapTest, DuplicateAddUnderRandomIsRefusedOnce) {
  ContentMap& map = makeMap(0);
  const Peer p = peerAt("10.0.0.1");
  map.addPeer(fileA_, p, filesOf(p));
  map.addPeer(fileA_, p, filesOf(p));
  const std::string hex = fileA_.toString();
  EXPECT_EQ(info(), (std::vector<std::string>{
                        "addPeer - FileID found in DB. FileId=" + hex,
                        "Added a new peer " + p.toString() + " to existing file..." + hex,
                        "addPeer - FileID found in DB. FileId=" + hex,
                        "Unable to add a new peer " + p.toString() + " to existing file..(duplicate peer?).." + hex,
                    }));
  // Two adds but one event: the refused duplicate is logged and never reaches the monitor.
  EXPECT_EQ(monitor_.events, (std::vector<MonitorEvent>{{"fileAdded", p, fileA_}}));
  EXPECT_EQ(map.fileCount(), 1);
}

TEST_F(ContentMapTest, DuplicateAddUnderNetworkOrderIsReportedAsAdded) {
  ContentMap& map = makeMap(1);
  const Peer p = peerAt("10.0.0.1");
  map.addPeer(fileA_, p, filesOf(p));
  map.addPeer(fileA_, p, filesOf(p));
  EXPECT_EQ(countStartingWith(info(), "Added a new peer "), 2u);
  // Here a repeated add counts as a success and is announced again, though one entry is stored, so
  // the number of events is not the number of holders.
  EXPECT_EQ(monitor_.events.size(), 2u);
  EXPECT_EQ(peersOf(fileA_).size(), 1u);
  EXPECT_EQ(contenttest::strategyName(map, fileA_), "Network Order");
}

TEST_F(ContentMapTest, UnknownMediaLeavesNoTrace) {
  ContentMap& map = makeMap(0);
  map.addPeer(unknown_, peerAt("10.0.0.1"), filesOf(peerAt("10.0.0.1")));
  EXPECT_EQ(map.fileCount(), 0);
  EXPECT_TRUE(map.fileIds().empty());
  EXPECT_TRUE(logTexts(log_.fileName()).empty());
  EXPECT_TRUE(monitor_.events.empty());
}

TEST_F(ContentMapTest, RemovingLastPeerErasesTheFile) {
  ContentMap& map = makeMap(0);
  const Peer p = peerAt("10.0.0.1");
  map.addPeer(fileA_, p, filesOf(p));
  map.removePeerFromOwnFiles(p, filesOf(p));
  const auto lines = info();
  // Stops the test before size() - 2 can wrap around on a log that is too short.
  ASSERT_GE(lines.size(), 2u);
  const std::string hex = fileA_.toString();
  EXPECT_EQ(lines[lines.size() - 2], "Removed a peer " + p.toString() + " from file..." + hex);
  EXPECT_EQ(lines.back(), "Erase a file as nobody has the it anymore. Fileid: " + hex);
  EXPECT_EQ(monitor_.events.back(), (MonitorEvent{"fileRemoved", p, fileA_}));
  EXPECT_EQ(map.fileCount(), 0);
  // The list is left empty: a second leave touches nothing and says nothing.
  EXPECT_TRUE(filesOf(p).empty());
  const size_t before = info().size();
  map.removePeerFromOwnFiles(p, filesOf(p));
  EXPECT_EQ(info().size(), before);
}

// Under every strategy: a peer that holds no file leaves without a line; one whose list names
// a file that no longer holds it (another connection at the same endpoints left it) gets the
// one line of that inconsistency, and nothing is removed from the peers that stay.
TEST_F(ContentMapTest, LeaveOfANonHolderRemovesAndReportsNothing) {
  for (int algoType : {0, 1, 2}) {
    SCOPED_TRACE(algoType);
    ContentMap& map = makeMap(algoType);
    // The handles in these lists came from the previous round's map and could name other files in
    // the new one.
    lists_.clear();
    monitor_.events.clear();
    const Peer held = peerAt("10.0.0.1", 4000, 5, 5);
    const Peer sameAddress = peerAt("10.0.0.1", 4001, 5, 5);  // its address and location are held
    map.addPeer(fileA_, held, filesOf(held));
    map.addPeer(fileB_, peerAt("10.0.0.2"), filesOf(peerAt("10.0.0.2")));
    const size_t before = info().size();
    // This peer never joined, so its list is empty and the map has no file to visit.
    map.removePeerFromOwnFiles(sameAddress, filesOf(sameAddress));
    EXPECT_EQ(info().size(), before);

    // A list naming both files, as if the peer had joined them under another identifier.
    PeerFiles stale;
    // Each of the two peers holds one file, so the stale list gets two handles, and the leave
    // below must log exactly two failures.
    for (const Peer& p : {held, peerAt("10.0.0.2")}) {
      for (PeerFiles::Handle h : filesOf(p).handles()) stale.add(h);
    }
    map.removePeerFromOwnFiles(sameAddress, stale);
    const auto all = info();
    const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(countStartingWith(lines, "Unable to remove a peer " + sameAddress.toString() + " from file..(non-existing peer?).."),
              2u);
    EXPECT_EQ(countStartingWith(lines, "Removed a peer " + sameAddress.toString()), 0u);
    EXPECT_EQ(std::count_if(monitor_.events.begin(), monitor_.events.end(),
                            [](const MonitorEvent& e) { return e.kind == "fileRemoved"; }),
              0);
    EXPECT_EQ(map.fileCount(), 2);
    EXPECT_EQ(map.entryCount(), 2);
  }
}

// A file erased while a list still names it (the same endpoints left it under another
// identifier), its handle then taken by a new file: the stale list's leave finds nothing of
// its peer there and leaves the new file's peer alone.
TEST_F(ContentMapTest, StaleHandleOfAnErasedFileTouchesNoOtherPeer) {
  ContentMap& map = makeMap(0);
  const Peer shared = peerAt("10.0.0.1");
  PeerFiles first, second;
  map.addPeer(fileA_, shared, first);
  // The random strategy refuses this add, yet the handle still goes into the second list; that is
  // what lets the list go stale once the first one leaves.
  map.addPeer(fileA_, shared, second);  // a duplicate: both list the file
  map.removePeerFromOwnFiles(shared, first);
  EXPECT_EQ(map.fileCount(), 0);
  // A file of fileA_'s shard takes its freed slot.
  FileId sameShard;
  // A freed slot is reused only within its shard, so the new file must hash to the same shard as
  // fileA_. The loop tries ids until one does.
  for (uint8_t k = 1; sameShard.isZero(); ++k) {
    const FileId candidate = fileIdOf(0x0C, k);
    if (FileIdHash()(candidate) % ContentMap::kShards == FileIdHash()(fileA_) % ContentMap::kShards) sameShard = candidate;
  }
  // The map must know this id as media first, or the add below would leave no entry and no handle.
  media_.add(sameShard);
  const Peer other = peerAt("10.0.0.2");
  map.addPeer(sameShard, other, filesOf(other));
  // Without the reused handle the checks below would pass without testing anything, so the test
  // stops here if it differs.
  ASSERT_EQ(filesOf(other).handles()[0], second.handles()[0]);  // the same handle
  map.removePeerFromOwnFiles(shared, second);
  EXPECT_EQ(peersOf(sameShard), (std::vector<Peer>{other}));
  EXPECT_EQ(countStartingWith(info(), "Removed a peer " + other.toString()), 0u);
  EXPECT_EQ(map.fileIdsOf(filesOf(other)), (std::vector<FileId>{sameShard}));
}

TEST_F(ContentMapTest, RemoveFromOwnFilesErasesEmptied) {
  ContentMap& map = makeMap(2);
  const Peer p = peerAt("10.0.0.1", 4000, 5, 5);
  map.addPeer(fileA_, p, filesOf(p));
  map.addPeer(fileB_, p, filesOf(p));
  // A second holder at the same location keeps fileB_ alive when p leaves, while fileA_ loses its
  // only peer and is erased.
  map.addPeer(fileB_, peerAt("10.0.0.2", 4000, 5, 5), filesOf(peerAt("10.0.0.2", 4000, 5, 5)));
  map.removePeerFromOwnFiles(p, filesOf(p));
  EXPECT_EQ(map.fileCount(), 1);
  EXPECT_EQ(map.fileIds().front(), fileB_);
  EXPECT_EQ(peersOf(fileB_).size(), 1u);
  EXPECT_EQ(countStartingWith(info(), "Erase a file as nobody has the it anymore. Fileid: " + fileA_.toString()), 1u);
}

TEST_F(ContentMapTest, ReplacePeerOnlyWhereTheOldPeerIsHeld) {
  ContentMap& map = makeMap(0);
  const Peer oldPeer = peerAt("10.0.0.1", 4000);
  const Peer newPeer = peerAt("10.0.0.1", 5000);
  const Peer other = peerAt("10.0.0.2");
  map.addPeer(fileA_, oldPeer, filesOf(oldPeer));
  map.addPeer(fileB_, other, filesOf(other));
  monitor_.events.clear();
  const size_t before = info().size();
  // Only fileA_ is in the old peer's list, so fileB_ isn't touched.
  map.replacePeer(oldPeer, newPeer, filesOf(oldPeer));
  EXPECT_EQ(peersOf(fileA_), (std::vector<Peer>{newPeer}));
  EXPECT_EQ(peersOf(fileB_), (std::vector<Peer>{other}));
  EXPECT_EQ(monitor_.events,
            (std::vector<MonitorEvent>{{"fileRemoved", oldPeer, fileA_}, {"fileAdded", newPeer, fileA_}}));
  const auto lines = info();
  const std::vector<std::string> tail(lines.begin() + static_cast<long>(before), lines.end());
  // The old peer was the only holder, yet no erase line appears between the two: the file outlives
  // the swap, and its handle in the list stays good.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Removed a peer " + oldPeer.toString() + " from file..." + fileA_.toString(),
                      "Added a peer " + newPeer.toString() + " from file..." + fileA_.toString(),
                  }));
  // The moved peer's list still names its file: its leave takes the new endpoints out.
  map.removePeerFromOwnFiles(newPeer, filesOf(oldPeer));
  EXPECT_EQ(map.fileCount(), 1);
  EXPECT_TRUE(peersOf(fileA_).empty());
}

TEST_F(ContentMapTest, ReplaceOntoAHeldPeerKeepsTheEntry) {
  ContentMap& map = makeMap(0);
  const Peer oldPeer = peerAt("10.0.0.1");
  const Peer newPeer = peerAt("10.0.0.2");
  map.addPeer(fileA_, oldPeer, filesOf(oldPeer));
  map.addPeer(fileA_, newPeer, filesOf(newPeer));
  // The old peer is taken out before the add of the new one is refused as a duplicate, so two
  // entries become one and the file keeps a holder.
  map.replacePeer(oldPeer, newPeer, filesOf(oldPeer));
  EXPECT_EQ(info().back(), "Unable to add a peer " + newPeer.toString() + " to file...." + fileA_.toString());
  EXPECT_EQ(peersOf(fileA_), (std::vector<Peer>{newPeer}));
  EXPECT_EQ(map.fileCount(), 1);
}

TEST_F(ContentMapTest, AddPeerToFilesSkipsTheZeroId) {
  ContentMap& map = makeMap(0);
  map.addPeerToFiles(peerAt("10.0.0.1"), {fileA_, FileId(), fileB_}, filesOf(peerAt("10.0.0.1")));
  EXPECT_EQ(map.fileCount(), 2);
  EXPECT_EQ(filesOf(peerAt("10.0.0.1")).size(), 2u);
  // Three ids went in, but the zero id is skipped before the media lookup is logged, leaving two
  // lines.
  EXPECT_EQ(countStartingWith(info(), "addPeer - FileID found in DB. FileId="), 2u);
}

TEST_F(ContentMapTest, QueryOfUnknownFileIsEmpty) {
  ContentMap& map = makeMap(1);
  map.addPeer(fileA_, peerAt("10.0.0.1"), filesOf(peerAt("10.0.0.1")));
  // fileB_ is known media without peers: the query answers empty and must not create an entry, as
  // the count below confirms.
  EXPECT_TRUE(map.getPeers(peerAt("10.0.0.1"), fileB_).empty());
  EXPECT_EQ(map.fileCount(), 1);
  EXPECT_EQ(map.getPeers(peerAt("10.0.0.3"), fileA_), (std::vector<Peer>{peerAt("10.0.0.1")}));
}

TEST_F(ContentMapTest, NewEntriesFollowTheCurrentAlgoType) {
  ContentMap& map = makeMap(1);
  map.addPeer(fileA_, peerAt("10.0.0.1"), filesOf(peerAt("10.0.0.1")));
  // Changes the strategy only for files created afterwards; fileA_ keeps the one it started with.
  map.setAlgoType(2);
  map.addPeer(fileB_, peerAt("10.0.0.1"), filesOf(peerAt("10.0.0.1")));
  EXPECT_EQ(contenttest::strategyName(map, fileA_), "Network Order");
  EXPECT_EQ(contenttest::strategyName(map, fileB_), "GeoLocation Order");
}

TEST_F(ContentMapTest, QueryRacingTheLastRemovalSeesPeersOrNothing) {
  Logger quiet(dir_.file("quiet.log"), 5);
  ContentMap map(quiet, media_, monitor_, 0);
  const Peer p = peerAt("10.0.0.1");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Touched by this thread alone; the reader only queries the map, so the list needs no lock.
  PeerFiles files;
  std::thread reader([&] {
    for (int i = 0; i < 20000 && !done.load(); ++i) {
      const auto answer = map.getPeers(p, fileA_);
      // Just two answers are right: no peers, or exactly p. Anything else means the reader saw an
      // entry half built or half removed.
      if (!(answer.empty() || (answer.size() == 1 && answer[0] == p))) ++bad;
    }
  });
  // p is the only holder, so every round creates the file and erases it again, giving the reader
  // 500 chances to meet either step.
  for (int i = 0; i < 500; ++i) {
    map.addPeer(fileA_, p, files);
    map.removePeerFromOwnFiles(p, files);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Each add was paired with a leave, so no file may remain.
  EXPECT_EQ(map.fileCount(), 0);
}
