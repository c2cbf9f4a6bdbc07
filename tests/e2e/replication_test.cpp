// Several real trackers on one tracker list, each in a network namespace of its own:
// primary election, state distribution, failover and hand-back.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "e2e/e2e_util.h"
#include "support/http_client.h"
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

  // extraDaemon: more [DAEMON] lines; list: the tracker list file in dir (the shared one by default).
  std::unique_ptr<testutil::ChildProcess> startTracker(int i, const std::string& wd, const std::string& extraDaemon = "",
                                                       const std::string& list = "trackerlist.src") {
    testutil::writeFile(wd + "/settings.ini",
                        "[DAEMON]\nDATABASE_DSN=" + db.dsn() + "\nDEBUG_LEVEL=0\nTRACKER_HEARTBEAT=" +
                            std::to_string(kHeartbeat) + "\nCONTENT_BACKUP_INTERVAL=1000\nTRACKERLIST_URL=file://" +
                            dir.file(list) + "\n" + extraDaemon + "[ADVANCED]\nNUM_THREADS=4\nPEER_MATCH_ALGO=NETWORK\n");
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

  std::string primaryIs(int i) const {
    return "index of primary tracker changed to " + std::to_string(i) + " (" + net->hostAddress(i) + ")";
  }
  // Waits for text in the tracker's replication log after the first `from` characters.
  static bool waitForAfter(testutil::ChildProcess& p, size_t from, const std::string& text, int ms) {
    return testutil::eventually(ms, [&] {
      const std::string all = p.stderrText();
      return all.size() > from && all.find(text, from) != std::string::npos;
    });
  }
  // The senders the asker's tracker lists for the file, once it lists want of them (or the
  // last answer when ms pass first).
  static std::vector<Endpoint> sendersAt(TestPeer& asker, const FileId& file, size_t want, int ms) {
    std::vector<Endpoint> senders;
    testutil::eventually(ms, [&] {
      asker.client().send(QueryMsg(asker.self(), file, asker.id()));
      std::unique_ptr<Msg> m = asker.client().receive(1000);
      auto* answer = dynamic_cast<ResponseMsg*>(m.get());
      senders = answer ? publicEndpoints(answer->getSenders()) : std::vector<Endpoint>{};
      return senders.size() == want;
    });
    return senders;
  }

  testutil::TestDatabase db;
  testutil::TempDir dir;
  std::unique_ptr<TestNetwork> net;
};

// What a query to a tracker brings back: a primary answers, a backup points to the primary.
enum class Answer { kNone, kResponse, kRedirect };
Answer ask(TestPeer& asker, const FileId& file, int timeoutMs = 1000) {
  asker.client().send(QueryMsg(asker.self(), file, asker.id()));
  std::unique_ptr<Msg> m = asker.client().receive(timeoutMs);
  if (dynamic_cast<ResponseMsg*>(m.get())) return Answer::kResponse;
  if (dynamic_cast<JoinAckMsg*>(m.get())) return Answer::kRedirect;
  return Answer::kNone;
}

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

// A frozen primary keeps its sockets: connects to its host still complete in the kernel. The
// backup takes over for as long as no keep-alive comes, and yields once the primary runs again.
TEST_F(ReplicationTest, FrozenPrimaryIsReplacedForTheFreezeAndGetsItsRoleBack) {
  makeNetwork(2);
  auto t0 = startTracker(0, workDir(0));
  const std::string t1Dir = workDir(1);
  auto t1 = startTracker(1, t1Dir);
  ASSERT_TRUE(waitFor(*t1, primaryIs(0), 15000)) << t1->stderrText();
  TestPeer a("a", net->gateway(), trackerAt(0));
  ASSERT_TRUE(a.join({fileId(1)}));
  ASSERT_TRUE(waitForFile(t1Dir + "/server.log", "peerid=a", 10000));

  const size_t beforeFreeze = t1->stderrText().size();
  t0->kill(SIGSTOP);
  ASSERT_TRUE(waitForAfter(*t1, beforeFreeze, primaryIs(1), 2 * kHeartbeat + 5000)) << t1->stderrText();
  // For the rest of the freeze (three heartbeats more) every query to the backup is answered.
  TestPeer r1("r1", net->gateway(), trackerAt(1));
  int answered = 0, redirected = 0, lost = 0;
  const auto freezeEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kHeartbeat);
  while (std::chrono::steady_clock::now() < freezeEnd) {
    switch (ask(r1, fileId(1))) {
      case Answer::kResponse: ++answered; break;
      case Answer::kRedirect: ++redirected; break;
      case Answer::kNone: ++lost; break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(redirected, 0) << t1->stderrText().substr(beforeFreeze);
  EXPECT_EQ(lost, 0);
  // A peer that joins the stand-in meanwhile.
  TestPeer b("b", net->gateway(), trackerAt(1));
  ASSERT_TRUE(b.join({fileId(1)}));

  const size_t beforeThaw = t1->stderrText().size();
  t0->kill(SIGCONT);
  ASSERT_TRUE(waitForAfter(*t1, beforeThaw, primaryIs(0), 4 * kHeartbeat + 5000)) << t1->stderrText().substr(beforeThaw);
  EXPECT_EQ(ask(r1, fileId(1)), Answer::kRedirect);
  // The stand-in's state goes back with the role (when the hand-over window allows: a minute
  // after the stand-in's start): the primary then serves the peer it never saw.
  TestPeer r0("r0", net->gateway(), trackerAt(0));
  EXPECT_EQ(sendersAt(r0, fileId(1), 2, 75000), (std::vector<Endpoint>{a.endpoint(), b.endpoint()}))
      << t1->stderrText().substr(beforeThaw);
}

TEST_F(ReplicationTest, PeersThatLeftThePrimaryAreGoneOnTheNewPrimaryAfterFailover) {
  makeNetwork(2);
  auto t0 = startTracker(0, workDir(0));
  const std::string t1Dir = workDir(1);
  auto t1 = startTracker(1, t1Dir);
  ASSERT_TRUE(waitFor(*t1, primaryIs(0), 15000)) << t1->stderrText();
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (const char* id : {"stay", "gone1", "gone2"}) {
    peers.push_back(std::make_unique<TestPeer>(id, net->gateway(), trackerAt(0)));
    ASSERT_TRUE(peers.back()->join({fileId(1), fileId(2)}));
  }
  ASSERT_TRUE(waitForFile(t1Dir + "/server.log", "peerid=gone2", 10000));
  for (size_t k = 1; k < peers.size(); ++k) {
    peers[k]->client().send(LeaveMsg(peers[k]->self(), peers[k]->id()));
    ASSERT_TRUE(peers[k]->expect<LeaveAckMsg>());
  }
  // The next state files from the primary take the two away on the backup too.
  EXPECT_TRUE(testutil::eventually(10000, [&] {
    const std::string log = testutil::readFile(t1Dir + "/server.log");
    size_t removed = 0;
    for (size_t at = log.find("Removing a client: "); at != std::string::npos; at = log.find("Removing a client: ", at + 1)) {
      ++removed;
    }
    return removed >= 2;
  })) << testutil::readFile(t1Dir + "/server.log");

  t0->kill(SIGKILL);
  t0->wait(5000);
  ASSERT_TRUE(waitFor(*t1, primaryIs(1), 2 * kHeartbeat + 5000)) << t1->stderrText();
  TestPeer r1("r1", net->gateway(), trackerAt(1));
  for (const FileId& file : {fileId(1), fileId(2)}) {
    auto answer = r1.query(file);
    ASSERT_TRUE(answer);
    EXPECT_EQ(publicEndpoints(answer->getSenders()), (std::vector<Endpoint>{peers[0]->endpoint()}));
  }
}

// A partition makes two primaries, as the election means; once it heals, the backup must
// find the primary again within two heartbeats, not after the kernel's connect back-off.
TEST_F(ReplicationTest, HealedPartitionConvergesWithinTwoHeartbeats) {
  if (!TestNetwork::haveNftables()) GTEST_SKIP() << "needs nftables";
  makeNetwork(2);
  auto t0 = startTracker(0, workDir(0));
  auto t1 = startTracker(1, workDir(1));
  ASSERT_TRUE(waitFor(*t1, primaryIs(0), 15000)) << t1->stderrText();

  const size_t beforeCut = t1->stderrText().size();
  const size_t t0BeforeCut = t0->stderrText().size();
  ASSERT_TRUE(net->block(1, 0));
  ASSERT_TRUE(waitForAfter(*t1, beforeCut, primaryIs(1), 2 * kHeartbeat + 5000)) << t1->stderrText();
  // Both sides have given the old channel up; the backup's connects go unanswered meanwhile.
  ASSERT_TRUE(waitForAfter(*t0, t0BeforeCut, "tracker " + net->hostAddress(1) + " is not connected", 2 * kHeartbeat + 5000));
  EXPECT_TRUE(waitForAfter(*t1, beforeCut, "error in connect(): ip_addr=" + net->hostAddress(0), 10000))
      << t1->stderrText().substr(beforeCut);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kHeartbeat));

  const size_t beforeHeal = t1->stderrText().size();
  ASSERT_TRUE(net->unblock(1));
  EXPECT_TRUE(waitForAfter(*t1, beforeHeal, primaryIs(0), 2 * kHeartbeat)) << t1->stderrText().substr(beforeHeal);
  EXPECT_TRUE(waitForAfter(*t1, beforeHeal, primaryIs(0), 20000));
}

// Joins made on the backup while it stands in must reach the primary, also when the primary
// comes back a second time within the minute that separates hand-overs.
TEST_F(ReplicationTest, TwoHandOversWithinAMinuteLoseNoJoin) {
  makeNetwork(2);
  auto t0 = startTracker(0, workDir(0));
  const auto t1Start = std::chrono::steady_clock::now();
  const std::string t1Dir = workDir(1);
  auto t1 = startTracker(1, t1Dir);
  ASSERT_TRUE(waitFor(*t1, primaryIs(0), 15000)) << t1->stderrText();
  t0->kill(SIGKILL);
  t0->wait(5000);
  ASSERT_TRUE(waitFor(*t1, primaryIs(1), 2 * kHeartbeat + 5000));
  TestPeer a("a", net->gateway(), trackerAt(1));
  ASSERT_TRUE(a.join({fileId(1)}));

  // The first hand-over, once tracker 1 has run for a minute.
  std::this_thread::sleep_until(t1Start + 61s);
  size_t mark = t1->stderrText().size();
  auto t0b = startTracker(0, workDir(0, 1));
  ASSERT_TRUE(waitForAfter(*t1, mark, "will be the new primary, sending database to it", 15000)) << t1->stderrText();
  ASSERT_TRUE(waitForAfter(*t1, mark, primaryIs(0), 15000));
  TestPeer r0("r0", net->gateway(), trackerAt(0));
  ASSERT_EQ(sendersAt(r0, fileId(1), 1, 10000), (std::vector<Endpoint>{a.endpoint()}));

  // The primary goes again; a second peer joins the stand-in, and the primary comes back
  // well within the minute.
  mark = t1->stderrText().size();
  t0b->kill(SIGKILL);
  t0b->wait(5000);
  ASSERT_TRUE(waitForAfter(*t1, mark, primaryIs(1), 2 * kHeartbeat + 5000));
  TestPeer b("b", net->gateway(), trackerAt(1));
  ASSERT_TRUE(b.join({fileId(1)}));
  mark = t1->stderrText().size();
  auto t0c = startTracker(0, workDir(0, 2));
  ASSERT_TRUE(waitForAfter(*t1, mark, primaryIs(0), 15000)) << t1->stderrText().substr(mark);
  // The second hand-over waits for the end of the window, and then carries both joins.
  TestPeer r0c("r0c", net->gateway(), trackerAt(0));
  EXPECT_EQ(sendersAt(r0c, fileId(1), 2, 75000), (std::vector<Endpoint>{a.endpoint(), b.endpoint()}))
      << t1->stderrText().substr(mark) << testutil::readFile(t1Dir + "/server.log");
  EXPECT_TRUE(waitForAfter(*t1, mark, "will be the new primary, sending database to it", 1000));
}

// Two lists with the first two trackers swapped: the trackers learn each other's view from
// the first message of each channel, report it once, and export what monitoring compares.
TEST_F(ReplicationTest, ListsInDifferentOrderAreReportedAndExported) {
  makeNetwork(3);
  testutil::writeFile(dir.file("swapped.src"), net->hostAddress(1) + ":1516;\n" + net->hostAddress(0) + ":1516;\n" +
                                                 net->hostAddress(2) + ":1516;\n");
  auto metricsAt = [&](int i) { return "METRICS_ADDRESS=" + net->hostAddress(i) + ":9469\n"; };
  const std::string t0Dir = workDir(0), t2Dir = workDir(2);
  auto t0 = startTracker(0, t0Dir, metricsAt(0));
  auto t1 = startTracker(1, workDir(1), metricsAt(1));
  auto t2 = startTracker(2, t2Dir, metricsAt(2), "swapped.src");
  const std::string disagree = "|SEVERE|tracker lists disagree: tracker ";
  ASSERT_TRUE(waitForFile(t0Dir + "/server.log", disagree + net->hostAddress(2) + " says it is index 2", 20000))
      << t0->stderrText();
  ASSERT_TRUE(waitForFile(t2Dir + "/server.log", disagree + net->hostAddress(0) + " says it is index 0", 20000))
      << t2->stderrText();

  auto metric = [&](int i, const std::string& name) -> std::string {
    const std::string body = testutil::httpRequest("http://" + net->hostAddress(i) + ":9469/metrics").body;
    const size_t at = body.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return body.substr(from, body.find('\n', from) - from);
  };
  EXPECT_NE(metric(0, "tracker_replication_list_digest"), "");
  EXPECT_EQ(metric(0, "tracker_replication_list_digest"), metric(1, "tracker_replication_list_digest"));
  EXPECT_NE(metric(0, "tracker_replication_list_digest"), metric(2, "tracker_replication_list_digest"));
  EXPECT_EQ(metric(0, "tracker_replication_list_disagreements"), "1");
  EXPECT_EQ(metric(2, "tracker_replication_list_disagreements"), "2");
  EXPECT_TRUE(testutil::eventually(10000, [&] { return metric(0, "tracker_replication_channels_established") == "2"; }));

  // Reported once, not on every reconnect or keep-alive: a few heartbeats later still one line.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kHeartbeat));
  const std::string log0 = testutil::readFile(t0Dir + "/server.log");
  const size_t first = log0.find(disagree + net->hostAddress(2));
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log0.find(disagree + net->hostAddress(2), first + 1), std::string::npos) << log0;
}

// A tracker that restarts with an old state file must not serve it before it knows whether a
// lower-index tracker is up: until its first connects settle it points peers elsewhere.
TEST_F(ReplicationTest, RestartedTrackerDoesNotAnswerAsPrimaryBeforeItsConnectsSettle) {
  makeNetwork(2);
  auto t0 = startTracker(0, workDir(0));
  const std::string t1Dir = workDir(1);
  auto t1 = startTracker(1, t1Dir);
  ASSERT_TRUE(waitFor(*t1, primaryIs(0), 15000)) << t1->stderrText();
  TestPeer a("a", net->gateway(), trackerAt(0));
  ASSERT_TRUE(a.join({fileId(1)}));
  ASSERT_TRUE(waitForFile(t1Dir + "/server.log", "peerid=a", 10000));
  const size_t t0Mark = t0->stderrText().size();
  t1->kill(SIGKILL);
  t1->wait(5000);
  ASSERT_TRUE(std::filesystem::exists(t1Dir + "/database"));
  // The primary listens again, so the restarted tracker's first connect can succeed.
  ASSERT_TRUE(waitForAfter(*t0, t0Mark, "listen sock ready on port 1517", 2 * kHeartbeat + 5000)) << t0->stderrText();

  // Ask from the moment it starts, as fast as it answers, until it has found the primary.
  TestPeer r1("r1", net->gateway(), trackerAt(1));
  std::atomic<bool> started{false}, settled{false};
  int responses = 0, redirects = 0;
  std::thread asker([&] {
    while (!started) std::this_thread::sleep_for(1ms);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!settled && std::chrono::steady_clock::now() < end) {
      switch (ask(r1, fileId(1), 20)) {
        case Answer::kResponse: ++responses; break;
        case Answer::kRedirect: ++redirects; break;
        case Answer::kNone: break;
      }
    }
  });
  started = true;
  auto t1b = startTracker(1, t1Dir);
  const bool found = waitFor(*t1b, primaryIs(0), 15000);
  settled = true;
  asker.join();
  ASSERT_TRUE(found) << t1b->stderrText();
  EXPECT_EQ(responses, 0) << t1b->stderrText();
  // Once settled it is a plain backup.
  EXPECT_EQ(ask(r1, fileId(1)), Answer::kRedirect);
  EXPECT_EQ(t1b->stderrText().find(primaryIs(1)), std::string::npos) << t1b->stderrText();
  (void)redirects;
}

}  // namespace
}  // namespace e2e
