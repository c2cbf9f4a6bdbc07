/*
 * Saves a tracker's peers and file entries to disk, reads them back into a fresh tracker, and
 * compares the state, the raw bytes and the log lines. Each test builds one or more trackers over
 * the same base path, so what one writes another can restore, while separate log names keep their
 * log lines apart. Expected bytes are put together by hand from little-endian words and an MD5
 * digest, which lets a test damage a file or forge a body that still passes the digest check. The
 * later tests cover the fallback to older generations, stale peers, repeated restores, received
 * files and failed saves.
 */
#include "content/state_file.h"

#include <gtest/gtest.h>

#include <cstring>

#include "content/content_map.h"
#include "content/content_test_util.h"
#include "content/md5_digest.h"
#include "content/state_format.h"
#include "matching/geolocation_order_peer_match.h"
#include "base/logger.h"

using namespace tracker;
using namespace contenttest;

namespace {

// One tracker's worth of state: its peer table, content map and backup, logging into dir.
struct Tracker {
  // The monitor and the peer table are default-constructed. An algoType of 2 makes the map use
  // location ranges, and base is the path that saveState() writes to.
  Tracker(const std::string& logPath, KnownMedia& media, int algoType, const std::string& base)
      : log(logPath, 0), map(log, media, monitor, algoType), backup(log, map, peers, monitor, base) {}

  // Emplace keeps the first entry for an id, so connecting the same id again does not change its
  // peer; a test that needs a move assigns to peers.connections directly.
  void connect(const std::string& id, const Peer& p) { peers.connections.emplace(id, p); }
  // Puts the peer into the file, listed with its connection when it has one.
  void add(const FileId& f, const Peer& p) { map.addPeer(f, p, peers.filesOf(p)); }
  // The call is qualified because this member hides the free function of the same name.
  std::vector<Peer> filePeers(const FileId& id) {
    return contenttest::filePeers(map, id);
  }
  // Reads the log file again on each call, so the result covers what was logged up to then. Lines
  // of other levels, such as the traced fields, are left out, which is why front() and back()
  // refer to INFO lines.
  std::vector<std::string> info() { return logTexts(log.fileName(), "INFO"); }

  // Declaration order matters here: the log, the monitor and the peer table are handed to the map
  // and the backup, so they must be constructed before them and destroyed after them.
  Logger log;
  RecordingMonitor monitor;
  MapPeerDirectory peers;
  ContentMap map;
  StateBackup backup;
};

// Appends the 16 raw digest bytes that end a state file. A body built by hand then passes the
// digest check, so a rejection has to come from decoding its contents.
std::string withDigest(const std::string& body) {
  const auto d = Md5Digest::of(body.data(), body.size());
  return body + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Lowest byte first: 1000 becomes E8 03 00 00. Going through uint32_t keeps the shift well defined
// for negative values, so -1 becomes four FF bytes.
std::string le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

// Joins the three endpoints of a peer into one string and leaves its location out. The order of
// the peers is kept, so comparing two results also checks that order.
std::vector<std::string> endpointsOf(const std::vector<Peer>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    out.push_back(p.publicEndpoint.toString() + p.privateEndpoint.toString() + p.tcpEndpoint.toString());
  }
  return out;
}

// GoogleTest makes a new fixture object for each test, so the directory, the base path and the
// media table are not shared between tests.
class StateFileTest : public ::testing::Test {
 protected:
  // A test with several trackers should give each its own log name; otherwise info() would mix
  // their lines and the counts would be off.
  std::unique_ptr<Tracker> makeTracker(int algoType, const std::string& logName = "server.log") {
    return std::make_unique<Tracker>(dir_.file(logName), media_, algoType, base_);
  }
  // Three connected peers; the first two hold file A, the last two file B.
  void populate(Tracker& t) {
    // p1 and p2 share one location, so under type 2 file A has a single range, while p3 lies
    // elsewhere and gives file B two. The two files together have four holder entries, the number
    // several tests count.
    t.connect("p1", peerAt("10.0.0.1", 4001, 10, 10));
    t.connect("p2", peerAt("10.0.0.2", 4002, 10, 10));
    t.connect("p3", peerAt("192.168.5.3", 4003, 40, -70));
    t.add(fileA_, t.peers.connections.at("p1"));
    t.add(fileA_, t.peers.connections.at("p2"));
    t.add(fileB_, t.peers.connections.at("p2"));
    t.add(fileB_, t.peers.connections.at("p3"));
  }

  // Initialised in declaration order: base_ needs dir_, and media_ needs both file ids.
  testutil::TempDir dir_;
  const std::string base_ = dir_.file("database");
  const FileId fileA_ = fileIdOf(0x0A, 1);
  const FileId fileB_ = fileIdOf(0x0B, 2);
  KnownMedia media_{{fileA_, fileB_}};
};

// Peer ids come from the peers: the save and restore traces show them escaped, one line each.
TEST_F(StateFileTest, TracedPeerIdsCannotSplitTheLog) {
  auto t = makeTracker(2);
  t->connect("p\n1700000000000|SEVERE|forged", peerAt("10.0.0.1", 4001, 10, 10));
  ASSERT_TRUE(t->backup.save(base_).ok());
  auto other = makeTracker(2, "other.log");
  ASSERT_TRUE(other->backup.restore(base_).ok());
  // The searched text starts at the closing bracket of the index, so one check fits both the save
  // and the restore log. The pipes stay as they are: a reader that splits a line at its first two
  // pipes still gets the right level, as long as the newline is escaped.
  for (const std::string& file : {t->log.fileName(), other->log.fileName()}) {
    const std::string text = testutil::readFile(file);
    EXPECT_NE(text.find("]: peerid=p\\x0A1700000000000|SEVERE|forged; Peer= "), std::string::npos) << text;
    EXPECT_EQ(text.find("\n1700000000000|SEVERE|forged"), std::string::npos) << text;
  }
}

}  // namespace

TEST_F(StateFileTest, EmptyStateIs32Bytes) {
  auto t = makeTracker(1);
  ASSERT_TRUE(t->backup.save(base_).ok());
  const std::string file = testutil::readFile(base_);
  // A 16-byte body and a 16-byte digest. With no peers and no files the body is four words: the
  // algo type, a word not compared here, and the two zero counts.
  ASSERT_EQ(file.size(), 32u);
  EXPECT_EQ(file.substr(0, 4), le32(1));
  EXPECT_EQ(file.substr(8, 8), le32(0) + le32(0));
  // The digest covers the whole body, including the word at offset 4 that has no expectation of
  // its own.
  EXPECT_EQ(file, withDigest(file.substr(0, 16)));
  const auto lines = t->info();
  EXPECT_EQ(lines.front(), "Saving the file..");
  EXPECT_EQ(lines.back(), "Successfully saved the file..");
}

TEST_F(StateFileTest, PeerRecordLayout) {
  auto t = makeTracker(0);
  t->connect("ab", peerAt("10.0.0.1", 4000));
  ASSERT_TRUE(t->backup.save(base_).ok());
  const std::string file = testutil::readFile(base_);
  // 12 bytes up to and including the peer count, 24 for the peer, 4 for the file count and 16 for
  // the digest. The peer takes 4 for the id length, 2 for "ab" and 3 * 6 for its endpoints.
  ASSERT_EQ(file.size(), 12u + 24u + 4u + 16u);
  // The length is passed because the address contains zero bytes, at which a plain C string would
  // end. The address is in reading order, but the port is low byte first: 4000 is 0x0FA0, stored
  // as A0 0F.
  const std::string endpoint("\x0A\x00\x00\x01\xA0\x0F", 6);
  EXPECT_EQ(file.substr(8, 4), le32(1));
  EXPECT_EQ(file.substr(12, 24), le32(2) + "ab" + endpoint + endpoint + endpoint);
  EXPECT_EQ(file.substr(36, 4), le32(0));
}

TEST_F(StateFileTest, SaveThenRestoreReproducesTheStateForEveryStrategy) {
  for (int type : {0, 1, 2}) {
    SCOPED_TRACE(type);
    auto writer = makeTracker(type, "writer" + std::to_string(type) + ".log");
    populate(*writer);
    ASSERT_TRUE(writer->backup.saveState().ok());

    // For type 2 the reader starts with type 0, so the type it ends up with must have come from
    // the file. For 0 and 1 it starts with the writer's type.
    auto reader = makeTracker(type == 2 ? 0 : type, "reader" + std::to_string(type) + ".log");
    ASSERT_TRUE(reader->backup.loadState(base_));
    EXPECT_EQ(reader->map.getAlgoType(), type);
    ASSERT_EQ(reader->peers.connections.size(), 3u);
    for (const auto& [id, p] : writer->peers.connections) {
      ASSERT_TRUE(reader->peers.connections.count(id));
      EXPECT_EQ(reader->peers.connections.at(id), p);
    }
    EXPECT_EQ(reader->map.fileCount(), 2);
    for (const FileId& f : {fileA_, fileB_}) {
      EXPECT_EQ(endpointsOf(reader->filePeers(f)), endpointsOf(writer->filePeers(f)));
    }
    if (type == 2) {
      // File B's last range is the one p3 opened at 40, -70. An ASSERT that fails in here leaves
      // the lambda, not the test.
      reader->map.withEntry(fileB_, [](PeerMatchAlgo* algo) {
        auto* geo = dynamic_cast<GeoLocationOrder_PeerMatch*>(algo);
        ASSERT_NE(geo, nullptr);
        ASSERT_EQ(geo->getRanges().size(), 2u);
        EXPECT_FLOAT_EQ(geo->getRanges().back().latitude, 40);
        EXPECT_FLOAT_EQ(geo->getRanges().back().longitude, -70);
      });
    }
    // Every restored file peer is announced to the monitors.
    EXPECT_EQ(std::count_if(reader->monitor.events.begin(), reader->monitor.events.end(),
                            [](const MonitorEvent& e) { return e.kind == "fileAdded"; }),
              4);
  }
}

TEST_F(StateFileTest, AnyFlippedByteMakesTheFileCorrupt) {
  auto writer = makeTracker(2, "writer.log");
  populate(*writer);
  ASSERT_TRUE(writer->backup.save(base_).ok());
  const std::string good = testutil::readFile(base_);
  ASSERT_GT(good.size(), 32u);

  auto reader = makeTracker(0, "reader.log");
  // Covers the digest bytes as well as the body. A failed restore deletes the file, so it has to
  // be written again on each pass.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    testutil::writeFile(base_, bad);
    ASSERT_FALSE(reader->backup.restore(base_).ok()) << i;
    ASSERT_FALSE(testutil::fileExists(base_)) << i;
  }
  // One reader went through all the passes and nothing resets it, so a single check after the loop
  // shows that no damaged file left anything behind.
  EXPECT_TRUE(reader->peers.connections.empty());
  EXPECT_TRUE(reader->map.fileIds().empty());
  EXPECT_EQ(reader->map.getAlgoType(), 0);
  const auto lines = reader->info();
  EXPECT_EQ(lines[lines.size() - 2], "Found corrupt file: " + base_);
  EXPECT_EQ(lines.back(), "Deleted corrupt file: " + base_);
}

TEST_F(StateFileTest, LoadStateFallsBackToThePreviousGeneration) {
  auto writer = makeTracker(0, "writer.log");
  writer->connect("p1", peerAt("10.0.0.1"));
  ASSERT_TRUE(writer->backup.save(base_).ok());
  writer->connect("p2", peerAt("10.0.0.2"));
  // The second save moves the first file to ".1", so that generation knows p1 but not p2.
  ASSERT_TRUE(writer->backup.save(base_).ok());
  ASSERT_TRUE(testutil::fileExists(base_ + ".1"));
  std::string current = testutil::readFile(base_);
  // Offset 20 lies inside p1's first endpoint: the id length starts at 12, the id at 16 and the
  // endpoints at 18. The file stays well formed and only its digest is wrong.
  current[20] = static_cast<char>(current[20] ^ 0x40);
  testutil::writeFile(base_, current);

  auto reader = makeTracker(0, "reader.log");
  EXPECT_TRUE(reader->backup.loadState(base_));
  EXPECT_FALSE(testutil::fileExists(base_));
  // One peer rather than two proves that the state came from ".1" and that nothing of the damaged
  // file was applied first.
  EXPECT_EQ(reader->peers.connections.size(), 1u);
  EXPECT_TRUE(reader->peers.connections.count("p1"));
  const auto lines = reader->info();
  EXPECT_EQ(countStartingWith(lines, "Restoring File: " + base_ + ".1"), 1u);
  EXPECT_EQ(lines.back(), "Restored the file successfully.");
}

TEST_F(StateFileTest, MissingGenerationsLeaveTheStateAlone) {
  auto reader = makeTracker(1);
  EXPECT_FALSE(reader->backup.loadState(base_));
  const auto lines = reader->info();
  // Comparing the whole list fixes the order in which the generations are tried: the current file,
  // then ".1", then ".tmp".
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Restoring File: " + base_, "Could not find file: " + base_,
                       "Restoring File: " + base_ + ".1", "Could not find file: " + base_ + ".1",
                       "Restoring File: " + base_ + ".tmp", "Could not find file: " + base_ + ".tmp"}));
  EXPECT_EQ(reader->map.getAlgoType(), 1);
}

TEST_F(StateFileTest, ValidDigestWithCountsPastTheEndIsCorrupt) {
  const std::string ep("\x0A\x00\x00\x01\xA0\x0F", 6);
  const std::string peerRecord = le32(2) + "ab" + ep + ep + ep;
  const std::string fileHead(reinterpret_cast<const char*>(fileA_.data()), FileId::kSize);
  // Each body promises more than it holds or gives a negative count. "peer count" announces 1000
  // peers and has one; "file peer count" announces two holders and has the 18 bytes of one; "range
  // peer count" has one endpoint where a peer needs three; "truncated header" stops before the
  // peer count.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"peer count", le32(0) + le32(7) + le32(1000) + peerRecord + le32(0)},
      {"negative peer count", le32(0) + le32(7) + le32(-1) + le32(0)},
      {"id length", le32(0) + le32(7) + le32(1) + le32(5000) + "ab" + ep + ep + ep + le32(0)},
      {"negative id length", le32(0) + le32(7) + le32(1) + le32(-2) + "ab" + ep + ep + ep + le32(0)},
      {"file count", le32(0) + le32(7) + le32(1) + peerRecord + le32(3) + fileHead + le32(0)},
      {"file peer count", le32(0) + le32(7) + le32(1) + peerRecord + le32(1) + fileHead + le32(2) + ep + ep + ep},
      {"range count", le32(2) + le32(7) + le32(1) + peerRecord + le32(1) + fileHead + le32(9)},
      {"range peer count",
       le32(2) + le32(7) + le32(1) + peerRecord + le32(1) + fileHead + le32(1) + le32(0) + le32(0) + le32(1) + ep},
      {"truncated header", le32(0) + le32(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reader = makeTracker(1, std::string("reader-") + c.what + ".log");
    testutil::writeFile(base_, withDigest(c.body));
    EXPECT_FALSE(reader->backup.restore(base_).ok());
    EXPECT_FALSE(testutil::fileExists(base_));
    // Several cases hold a complete peer record ahead of the bad count, as "file count" does. That
    // this peer is not registered either shows that a body is decoded in full before any of it is
    // applied.
    EXPECT_TRUE(reader->peers.connections.empty());
    EXPECT_TRUE(reader->map.fileIds().empty());
    EXPECT_EQ(reader->map.getAlgoType(), 1);
    EXPECT_EQ(countStartingWith(reader->info(), "Found corrupt file: "), 1u);
  }
}

TEST_F(StateFileTest, RangeFileSwitchesTheAlgoType) {
  auto writer = makeTracker(2, "writer.log");
  populate(*writer);
  ASSERT_TRUE(writer->backup.save(base_).ok());

  auto reader = makeTracker(1, "reader.log");
  EXPECT_TRUE(reader->backup.restore(base_).ok());
  EXPECT_EQ(reader->map.getAlgoType(), 2);
  EXPECT_EQ(contenttest::strategyName(reader->map, fileA_), "GeoLocation Order");
  // This file is not in the saved state, so its strategy shows that the switch also holds for
  // entries created after the restore.
  const FileId later = fileIdOf(0x0C);
  media_.add(later);
  reader->add(later, peerAt("10.0.0.1", 4001));
  EXPECT_EQ(contenttest::strategyName(reader->map, later), "GeoLocation Order");
}

TEST_F(StateFileTest, RangesMergeIntoAnEntryOfAnotherStrategy) {
  auto writer = makeTracker(2, "writer.log");
  populate(*writer);
  ASSERT_TRUE(writer->backup.save(base_).ok());

  auto reader = makeTracker(0, "reader.log");
  reader->connect("p1", peerAt("10.0.0.1", 4001, 10, 10));
  reader->add(fileA_, reader->peers.connections.at("p1"));
  EXPECT_TRUE(reader->backup.restore(base_).ok());
  // The entry that was already there keeps its strategy although the map's type becomes that of
  // the file. The saved p1 is the holder it already has, so p2 is the one addition and the count
  // is two.
  EXPECT_EQ(contenttest::strategyName(reader->map, fileA_), "Random");
  EXPECT_EQ(reader->filePeers(fileA_).size(), 2u);
}

TEST_F(StateFileTest, EntryOfAnotherStrategyIsSavedAsRanges) {
  auto writer = makeTracker(0, "writer.log");
  populate(*writer);
  // The entries were made under type 0, and the type changes just before the save. The file must
  // follow the map's current type, so their holders have to be written as ranges.
  writer->map.setAlgoType(2);
  ASSERT_TRUE(writer->backup.save(base_).ok());

  auto reader = makeTracker(0, "reader.log");
  EXPECT_TRUE(reader->backup.restore(base_).ok());
  EXPECT_EQ(reader->map.getAlgoType(), 2);
  for (const FileId& f : {fileA_, fileB_}) {
    EXPECT_EQ(endpointsOf(reader->filePeers(f)), endpointsOf(writer->filePeers(f)));
  }
}

TEST_F(StateFileTest, StalePeerIsWrittenThenDropped) {
  auto t = makeTracker(0);
  const Peer live = peerAt("10.0.0.1");
  const Peer gone = peerAt("10.0.0.9");
  t->connect("live", live);
  t->add(fileA_, live);
  // No connection matches this peer, so filesOf() gives it the shared unlisted list and the save
  // will find it stale.
  t->add(fileA_, gone);
  t->add(fileB_, gone);
  ASSERT_TRUE(t->backup.save(base_).ok());

  const std::string file = testutil::readFile(base_);
  StateImage image;
  // The decoder takes the body alone, so the 16 digest bytes at the end are cut off.
  ASSERT_TRUE(decodeStateBody(reinterpret_cast<const uint8_t*>(file.data()), file.size() - 16, image));
  ASSERT_EQ(image.files.size(), 2u);
  EXPECT_EQ(image.files[0].peers, (std::vector<Peer>{live, gone}));
  EXPECT_EQ(image.files[1].peers, (std::vector<Peer>{gone}));

  // The save dropped the stale peer from file A. File B had no other holder, so its entry went too
  // and one file remains.
  EXPECT_EQ(t->filePeers(fileA_), (std::vector<Peer>{live}));
  EXPECT_EQ(t->map.fileCount(), 1);
  const auto lines = t->info();
  EXPECT_EQ(countStartingWith(lines, "Erase a file as nobody has the it anymore. Fileid: " + fileB_.toString()), 1u);
  EXPECT_EQ(lines.back(), "Successfully saved the file..");

  // Restoring the file elsewhere registers the live peer only; the stale one is reported.
  auto reader = makeTracker(0, "reader.log");
  EXPECT_TRUE(reader->backup.restore(base_).ok());
  EXPECT_EQ(reader->filePeers(fileA_), (std::vector<Peer>{live}));
  // Reported once for each file that names it, A and B.
  EXPECT_EQ(countStartingWith(reader->info(), "Peer: " + gone.toString() + " could not be found in Connections table."),
            2u);
}

// A save removes the entries of peers it found gone only after the file is written. A peer
// found gone that is back by then (it moved away and back, or left and joined again) keeps its
// entry; a peer still gone loses its own. The hook puts the return between the two.
TEST_F(StateFileTest, PeerBackBeforeTheStaleEntriesGoKeepsItsEntry) {
  auto t = makeTracker(0);
  const Peer back = peerAt("10.0.0.1", 4001);
  const Peer away = peerAt("10.0.0.1", 4002);
  const Peer gone = peerAt("10.0.0.9");
  t->connect("p", back);
  t->add(fileA_, back);
  t->add(fileA_, gone);
  // While the image is taken the peer's record has other endpoints: a move under way.
  t->peers.connections["p"] = away;
  // With p recorded at port 4002, the image finds both back and gone unconnected, so both are due
  // for removal. Only a second look at the connections after this hook can tell them apart.
  t->backup.setStaleRemovalHook([&] { t->peers.connections["p"] = back; });
  ASSERT_TRUE(t->backup.save(base_).ok());
  EXPECT_EQ(t->filePeers(fileA_), (std::vector<Peer>{back}));
  EXPECT_EQ(countStartingWith(t->info(), "Removed a peer " + gone.toString()), 1u);
  // Checks that the peer was never taken out, which a look at the final holders alone could not
  // tell from a removal followed by a new add.
  EXPECT_EQ(countStartingWith(t->info(), "Removed a peer " + back.toString()), 0u);
}

TEST_F(StateFileTest, RestoringTwiceAddsNothingTheSecondTime) {
  auto writer = makeTracker(0, "writer.log");
  populate(*writer);
  ASSERT_TRUE(writer->backup.save(base_).ok());
  // The second restore reads its own copy, so it does not depend on what the first one does with
  // the file.
  testutil::writeFile(base_ + ".copy", testutil::readFile(base_));

  auto reader = makeTracker(0, "reader.log");
  ASSERT_TRUE(reader->backup.restore(base_).ok());
  const auto peersAfterFirst = reader->peers.connections;
  const auto eventsAfterFirst = reader->monitor.events.size();
  ASSERT_TRUE(reader->backup.restore(base_ + ".copy").ok());
  EXPECT_EQ(reader->peers.connections, peersAfterFirst);
  EXPECT_EQ(reader->map.fileCount(), 2);
  for (const FileId& f : {fileA_, fileB_}) EXPECT_EQ(reader->filePeers(f), writer->filePeers(f));
  // A holder that is already present must not be announced to the monitors again; the four
  // refusals, two files with two holders each, show up in the log instead.
  EXPECT_EQ(reader->monitor.events.size(), eventsAfterFirst);
  EXPECT_EQ(countStartingWith(reader->info(), "Unable to add a new peer "), 4u);
}

TEST_F(StateFileTest, ReceivedFileReplacesTheCurrentOne) {
  auto writer = makeTracker(0, "writer.log");
  populate(*writer);
  ASSERT_TRUE(writer->backup.save(base_).ok());
  std::rename(base_.c_str(), (base_ + ".rcv").c_str());
  // This text is no valid state, so the three peers found below can only come from the received
  // file.
  testutil::writeFile(base_, "old state");

  auto reader = makeTracker(0, "reader.log");
  reader->backup.loadReceived();
  EXPECT_FALSE(testutil::fileExists(base_ + ".rcv"));
  // The replaced file is not kept as an older generation, unlike in a save.
  EXPECT_FALSE(testutil::fileExists(base_ + ".1"));
  EXPECT_EQ(reader->peers.connections.size(), 3u);
  EXPECT_EQ(reader->info().back(), "Successfully loaded the file..");
}

// A periodic file from the primary is its whole state: what the backup holds beyond it (a
// peer that left the primary, a file entry the primary dropped) goes. A hand-over merges.
TEST_F(StateFileTest, ReplacingWithTheReceivedFileRemovesWhatItDoesNotHold) {
  auto writer = makeTracker(0, "writer.log");
  populate(*writer);
  ASSERT_TRUE(writer->backup.save(base_).ok());
  // Held in memory because loading consumes the ".rcv" file and the loop needs it twice.
  const std::string primaryFile = testutil::readFile(base_);

  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "merge");
    auto reader = makeTracker(0, replace ? "replacing.log" : "merging.log");
    populate(*reader);
    reader->connect("left", peerAt("10.0.0.9", 4009));
    reader->add(fileA_, reader->peers.connections.at("left"));
    // Since no connection leads to this holder, replacing has to find it through the file's entry;
    // removing departed connections would not reach it.
    reader->add(fileA_, peerAt("10.0.0.8", 4008));  // an entry that no connection lists
    testutil::writeFile(base_ + ".rcv", primaryFile);
    if (replace) {
      reader->backup.replaceReceived();
    } else {
      reader->backup.loadReceived();
    }
    EXPECT_EQ(reader->info().back(), "Successfully loaded the file..");
    EXPECT_EQ(reader->peers.connections.size(), replace ? 3u : 4u);
    // Replacing must go through removeConnection for the departed peer, exactly once, and merging
    // must not call it at all.
    EXPECT_EQ(reader->peers.removed, replace ? std::vector<std::string>{"left"} : std::vector<std::string>{});
    EXPECT_EQ(endpointsOf(reader->filePeers(fileB_)), endpointsOf(writer->filePeers(fileB_)));
    if (replace) {
      EXPECT_EQ(endpointsOf(reader->filePeers(fileA_)), endpointsOf(writer->filePeers(fileA_)));
    } else {
      // p1, p2, "left" and the unlisted holder; the two that the received file also names are not
      // added twice.
      EXPECT_EQ(reader->filePeers(fileA_).size(), 4u);
    }
  }
}

TEST_F(StateFileTest, NothingReceivedAndNothingSavedIsNotASuccess) {
  auto reader = makeTracker(0);
  reader->backup.loadReceived();
  const auto lines = reader->info();
  // The failure has to be the first INFO line, ahead of anything else the call logs.
  EXPECT_EQ(lines.front(), "Failed to load the file..");
  EXPECT_EQ(countStartingWith(lines, "Successfully loaded"), 0u);
}

TEST_F(StateFileTest, UnwritableTemporaryFileFailsTheSave) {
  auto t = makeTracker(0);
  t->connect("p1", peerAt("10.0.0.1"));
  // The directory is never created, so no file can be opened under this path, the temporary one
  // included.
  const std::string name = dir_.file("missing-dir/database");
  EXPECT_FALSE(t->backup.save(name).ok());
  const auto lines = t->info();
  EXPECT_EQ(lines.back(), "Failed to save the file..");
  EXPECT_FALSE(testutil::fileExists(name));
}

TEST_F(StateFileTest, SaveKeepsOneGenerationAndTracesFields) {
  auto t = makeTracker(2);
  populate(*t);
  ASSERT_TRUE(t->backup.save(base_).ok());
  const std::string first = testutil::readFile(base_);
  ASSERT_TRUE(t->backup.save(base_).ok());
  EXPECT_EQ(testutil::readFile(base_ + ".1"), first);
  EXPECT_FALSE(testutil::fileExists(base_ + ".tmp"));
  const auto traced = logTexts(t->log.fileName(), "MESSAGE");
  EXPECT_EQ(countStartingWith(traced, "Save(): Type of Algo: 2"), 2u);
  // The peer table is a std::map sorted by id, so p1 has index 0. The count is two because both
  // saves trace it.
  EXPECT_EQ(countStartingWith(traced, "Save(): Peer[0]: peerid=p1; Peer= " + peerAt("10.0.0.1", 4001, 10, 10).toString()),
            2u);
  EXPECT_EQ(countStartingWith(traced, "Save(): Fileid[1]: " + fileB_.toString() + "; # Ranges: 2"), 2u);
  // Both files start with the range at 10, 10: A through p1 and B through p2. Two files in two
  // saves make four lines.
  EXPECT_EQ(countStartingWith(traced, "Save(): Range[0]: Latitude= 10.000000 , Longitude= 10.000000"), 4u);
}
