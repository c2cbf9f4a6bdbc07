// The tracker binary writing its access log and its state file, and a restarted tracker
// serving the state it finds in its working directory.
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/e2e_util.h"

namespace e2e {
namespace {

using testutil::TrackerInstance;

class StateAndLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addMedia(db, fileId(1), "http://media.example:8080/videos/one.mp4", 1000000, "mp4", 1);
    addMedia(db, fileId(2), "http://media.example/two.flv", 2000, "flv", 1);
    addPolicy(db, 1);
    addLocation(db, 1, ipnum(127, 0, 0, 0), ipnum(127, 255, 255, 255), "Rome", "07", "IT", 41.9f, 12.5f);
  }
  TrackerInstance::Options options(const std::string& extra = "") {
    TrackerInstance::Options o;
    o.dsn = db.dsn();
    o.algo = "NETWORK";
    o.extraDaemonSettings = extra;
    return o;
  }
  testutil::TestDatabase db;
};

TEST_F(StateAndLogTest, UpdatesBecomeAccessLogLines) {
  TrackerInstance tracker(options());
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  const Peer other = TestPeer("b", "127.0.0.9", tracker.endpoint()).self();
  a.update(fileId(1), 1, 1000000, {TrafficStats(other, 1, 0, 0, 0, 0, 0, 0, 0, 400000)});  // hit + miss
  a.update(fileId(2), 2, 2000);                                                             // hit
  a.update(fileId(2), 0, 2000);                                                             // nothing
  const std::string path = tracker.dir() + "/squid_access.log";
  ASSERT_TRUE(testutil::eventually(5000, [&] {
    const std::string t = testutil::readFile(path);
    return std::count(t.begin(), t.end(), '\n') >= 3;
  }));
  // Let a wrongly written fourth line show up before looking.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string text = testutil::readFile(path);
  // Handlers may take the three reports in any order; each must give exactly its lines.
  const std::string stamp = "[0-9]+\\.[0-9]{3} 0 127\\.000\\.000\\.005 ";
  const std::vector<std::string> expected = {
      stamp + "TCP_HIT/200 1000000 GET http://media\\.example:8080/videos/one\\.mp4 - NONE/- mp4 ",
      stamp + "TCP_MISS/504 1000000 GET http://media\\.example:8080/videos/one\\.mp4 - DIRECT/media\\.example:8080 mp4 ",
      stamp + "TCP_HIT/200 2000 GET http://media\\.example/two\\.flv - NONE/- flv ",
  };
  std::vector<std::string> got;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_EQ(got.size(), expected.size()) << text;
  for (const auto& pattern : expected) {
    const std::regex re(pattern);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string& l) { return std::regex_match(l, re); }), 1)
        << pattern << "\n" << text;
  }
  // The hit and miss lines of one report follow each other.
  for (size_t k = 0; k + 1 < got.size(); ++k) {
    if (got[k].find("TCP_HIT/200 1000000") != std::string::npos) {
      EXPECT_NE(got[k + 1].find("TCP_MISS/504 1000000"), std::string::npos) << text;
    }
  }

  // The reporting peer now holds both files.
  TestPeer r("r", "127.0.0.7", tracker.endpoint());
  auto answer = r.query(fileId(2));
  ASSERT_TRUE(answer);
  EXPECT_EQ(publicEndpoints(answer->getSenders()), std::vector<Endpoint>{a.endpoint()});
}

// The standalone tracker is its own primary and saves "database" every backup interval; a
// tracker started on a copy of that file (or killed and restarted on it) serves what it held.
TEST_F(StateAndLogTest, SavedStateIsServedAfterRestart) {
  testutil::TempDir firstDir, copyDir;
  std::vector<std::unique_ptr<TestPeer>> peers;
  {
    TrackerInstance first(options("CONTENT_BACKUP_INTERVAL=300\n"), firstDir.path());
    peers.push_back(std::make_unique<TestPeer>("a", "127.0.0.5", first.endpoint()));
    peers.push_back(std::make_unique<TestPeer>("b", "127.0.0.9", first.endpoint()));
    ASSERT_TRUE(peers[0]->join({fileId(1), fileId(2)}));
    ASSERT_TRUE(peers[1]->join({fileId(1)}));
    const size_t joined = first.log().size();
    ASSERT_TRUE(testutil::eventually(5000, [&] {
      return first.log().find("Successfully saved the file..", joined) != std::string::npos;
    }));
    first.kill();  // SIGKILL: nothing is saved on the way out
    std::filesystem::copy_file(firstDir.file("database"), copyDir.file("database"));
  }
  // Restarted in the same directory, and started fresh on a copy of the file.
  for (const std::string& dir : {firstDir.path(), copyDir.path()}) {
    TrackerInstance restarted(options(), dir);
    TestPeer r("r", "127.0.0.7", restarted.endpoint());
    auto one = r.query(fileId(1));
    ASSERT_TRUE(one) << dir;
    EXPECT_EQ(publicEndpoints(one->getSenders()), (std::vector<Endpoint>{peers[0]->endpoint(), peers[1]->endpoint()}));
    auto two = r.query(fileId(2));
    ASSERT_TRUE(two);
    EXPECT_EQ(publicEndpoints(two->getSenders()), std::vector<Endpoint>{peers[0]->endpoint()});
    EXPECT_NE(restarted.log().find("Restored the file successfully."), std::string::npos);
  }
}

TEST_F(StateAndLogTest, StopSignalSavesTheStateAndExitsZero) {
  testutil::TempDir dir;
  Endpoint holderEndpoint;
  {
    TrackerInstance first(options(), dir.path());  // the periodic save is 5 minutes away
    TestPeer a("a", "127.0.0.5", first.endpoint());
    ASSERT_TRUE(a.join({fileId(1), fileId(2)}));
    holderEndpoint = a.endpoint();
    first.process().kill(SIGTERM);
    EXPECT_EQ(first.process().wait(5000), 0);
    EXPECT_TRUE(first.waitForLog("|INFO|Successfully saved the file..", 1000));
  }
  ASSERT_TRUE(testutil::fileExists(dir.file("database")));
  TrackerInstance restarted(options(), dir.path());
  TestPeer r("r", "127.0.0.7", restarted.endpoint());
  auto one = r.query(fileId(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(publicEndpoints(one->getSenders()), std::vector<Endpoint>{holderEndpoint});
}

}  // namespace
}  // namespace e2e
