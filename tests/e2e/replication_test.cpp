// Several real trackers on one tracker list, each in a network namespace of its own:
// primary election, state distribution, failover and hand-back.
#include <signal.h>

#include <filesystem>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/netns.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using testutil::TestNetwork;

constexpr int kHeartbeat = 2000;  // keep-alives every 2 s, a tracker is down after 4 s of silence

class ReplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestNetwork::available()) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
    addMedia(db, fileId(1), "http://media.example/one.mp4", 1000, "mp4", 1);
    addMedia(db, fileId(2), "http://media.example/two.mp4", 2000, "mp4", 1);
    addPolicy(db, 1);
  }

  // One working directory per tracker index; the list file names every host.
  void makeNetwork(int trackers) {
    net = std::make_unique<TestNetwork>(trackers);
    std::string list;
    for (int i = 0; i < trackers; ++i) list += net->hostAddress(i) + ":1516;\n";
    testutil::writeFile(dir.file("trackerlist.src"), list);
  }

  std::string workDir(int i, int generation = 0) {
    const std::string d = dir.file("t" + std::to_string(i) + "-" + std::to_string(generation));
    std::filesystem::create_directories(d);
    return d;
  }

  std::unique_ptr<testutil::ChildProcess> startTracker(int i, const std::string& wd) {
    testutil::writeFile(wd + "/settings.ini",
                        "[DAEMON]\nDATABASE_DSN=" + db.dsn() + "\nDEBUG_LEVEL=0\nTRACKER_HEARTBEAT=" +
                            std::to_string(kHeartbeat) + "\nCONTENT_BACKUP_INTERVAL=1000\nTRACKERLIST_URL=file://" +
                            dir.file("trackerlist.src") + "\n[ADVANCED]\nNUM_THREADS=4\nPEER_MATCH_ALGO=NETWORK\n");
    auto p = net->run(i, testutil::binaryPath("tracker"), {}, wd);
    EXPECT_TRUE(p->waitForOutput("Creating server object", 20000)) << p->stdoutText() << p->stderrText();
    return p;
  }

  Endpoint trackerAt(int i) const { return Endpoint::fromDotted(net->hostAddress(i), 12345); }

  static bool waitFor(testutil::ChildProcess& p, const std::string& text, int ms, bool inStderr = true) {
    return testutil::eventually(ms, [&] {
      return (inStderr ? p.stderrText() : p.stdoutText()).find(text) != std::string::npos;
    });
  }
  static bool waitForFile(const std::string& path, const std::string& text, int ms) {
    return testutil::eventually(ms, [&] { return testutil::readFile(path).find(text) != std::string::npos; });
  }

  testutil::TestDatabase db;
  testutil::TempDir dir;
  std::unique_ptr<TestNetwork> net;
};

TEST_F(ReplicationTest, BackupFollowsPrimaryTakesOverAndHandsBack) {
  makeNetwork(2);
  const auto t1Start = std::chrono::steady_clock::now();
  auto t0 = startTracker(0, workDir(0));
  const std::string t1Dir = workDir(1);
  auto t1 = startTracker(1, t1Dir);
  const std::string primaryIs0 = "index of primary tracker changed to 0 (" + net->hostAddress(0) + ")";
  ASSERT_TRUE(waitFor(*t1, primaryIs0, 15000)) << t1->stderrText();

  // Peers live in the root namespace, on the bridge's address.
  TestPeer a("a", net->gateway(), trackerAt(0));
  TestPeer b("b", net->gateway(), trackerAt(0));
  auto ack = a.join({fileId(1), fileId(2)});
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->getPrimIndex(), 0);
  ASSERT_TRUE(b.join({fileId(1)}));

  // The backup points peers to the primary.
  TestPeer asker("r", net->gateway(), trackerAt(1));
  asker.client().send(QueryMsg(asker.self(), fileId(1), "r"));
  auto redirect = asker.expect<JoinAckMsg>();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->getPrimIndex(), 0);

  // The primary's next saves reach the backup, which loads them.
  ASSERT_TRUE(waitFor(*t1, "bak-file received, load it", 10000)) << t1->stderrText();
  ASSERT_TRUE(waitForFile(t1Dir + "/server.log", "peerid=b", 10000));

  // The primary dies: within two heartbeats and a poll the backup takes over with its peers.
  t0->kill(SIGKILL);
  t0->wait(5000);
  ASSERT_TRUE(waitFor(*t1, "index of primary tracker changed to 1 (" + net->hostAddress(1) + ")",
                      2 * kHeartbeat + 3000))
      << t1->stderrText();
  TestPeer r1("r1", net->gateway(), trackerAt(1));
  auto answer = r1.query(fileId(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getStatusCode(), 0);
  EXPECT_EQ(publicEndpoints(answer->getSenders()), (std::vector<Endpoint>{a.endpoint(), b.endpoint()}));

  // Tracker 0 comes back in a fresh directory. Tracker 1 hands its state over (only once it
  // has run for a minute) and yields; tracker 0 then serves the peers it never saw itself.
  std::this_thread::sleep_until(t1Start + 61s);
  const std::string t0Again = workDir(0, 1);
  auto t0b = startTracker(0, t0Again);
  ASSERT_TRUE(waitFor(*t1, "will be the new primary, sending database to it", 15000))
      << "tracker 1 " << (t1->running() ? "running" : "ended") << "\n"
      << (t1->running() ? testutil::stackDump(t1->pid()) : std::string()) << t1->stdoutText() << t1->stderrText();
  ASSERT_TRUE(waitFor(*t1, primaryIs0, 15000));
  ASSERT_TRUE(waitFor(*t0b, "bak-file received, load it", 10000)) << t0b->stderrText();
  // That line comes before the load itself: the peers are served once the load is done.
  TestPeer r0("r0", net->gateway(), trackerAt(0));
  std::vector<Endpoint> senders;
  const bool served = testutil::eventually(10000, [&] {
    auto answer = r0.query(fileId(1));
    senders = answer ? publicEndpoints(answer->getSenders()) : std::vector<Endpoint>{};
    return senders.size() == 2;
  });
  EXPECT_TRUE(served) << t0b->stdoutText();
  EXPECT_EQ(senders, (std::vector<Endpoint>{a.endpoint(), b.endpoint()}));
}

TEST_F(ReplicationTest, MiddleTrackerRestartKeepsPrimaryAndReconnects) {
  makeNetwork(3);
  auto t0 = startTracker(0, workDir(0));
  auto t1 = startTracker(1, workDir(1));
  auto t2 = startTracker(2, workDir(2));
  const std::string primaryIs0 = "index of primary tracker changed to 0 (" + net->hostAddress(0) + ")";
  ASSERT_TRUE(waitFor(*t1, primaryIs0, 15000));
  ASSERT_TRUE(waitFor(*t2, primaryIs0, 15000));

  // While the trackers come up, tracker 2 may meet tracker 1 before tracker 0; from here on
  // nothing but tracker 0 may be primary.
  const size_t t2Settled = t2->stderrText().size();
  t1->kill(SIGKILL);
  t1->wait(5000);
  // Tracker 2 notices tracker 1 is gone but keeps tracker 0 as its primary.
  ASSERT_TRUE(waitFor(*t2, "tracker " + net->hostAddress(1) + " is ", 4 * kHeartbeat + 3000)) << t2->stderrText();
  auto t1b = startTracker(1, workDir(1, 1));
  ASSERT_TRUE(waitFor(*t1b, "accepted a connection on port 1518 from host " + net->hostAddress(2), 15000))
      << t1b->stderrText();
  ASSERT_TRUE(waitFor(*t1b, primaryIs0, 15000));
  // Through all of it nobody but tracker 0 was primary.
  EXPECT_EQ(t0->stderrText().find("index of primary tracker changed to"), std::string::npos) << t0->stderrText();
  EXPECT_EQ(t2->stderrText().find("index of primary tracker changed to", t2Settled), std::string::npos)
      << t2->stderrText().substr(t2Settled);
  TestPeer p("p", net->gateway(), Endpoint::fromDotted(net->hostAddress(2), 12345));
  p.client().send(HeartBeatMsg(p.self(), "p"));
  auto redirect = p.expect<JoinAckMsg>();
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->getPrimIndex(), 0);
}

}  // namespace
}  // namespace e2e
