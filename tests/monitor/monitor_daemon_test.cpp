// The monitor daemon in this process, with a stand-in for the tracker's state and a private
// database: queues and their bound, the login deadline, edits, the listening address and a
// clean stop. The real tracker's behaviour is in monitor_e2e_test.cpp.
#include <gtest/gtest.h>

#include <thread>

#include "base/login_guard.h"
#include "dashboard/dashboard_login.h"
#include "monitor/monitor_daemon.h"
#include "monitor_test_util.h"
#include "support/held_calls.h"
#include "support/process.h"

using namespace tracker;
using namespace monitortest;

namespace {

class MonitorDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addAccount(db.dsn(), "viewer", "pw", 1);
    addAccount(db.dsn(), "editor", "pw", 2);
  }
  void TearDown() override { daemon.reset(); }

  // With logins, the daemon checks passwords through that guard instead of one of its own.
  void start(MonitorOptions o = {}, LoginGuard* logins = nullptr) {
    o.port = 0;
    if (o.address.empty()) o.address = "127.0.0.1";
    daemon = logins ? std::make_unique<MonitorDaemon>(log, dbmgr, dbmgr, source, *logins, o)
                    : std::make_unique<MonitorDaemon>(log, dbmgr, dbmgr, source, o);
    ASSERT_TRUE(daemon->listening());
  }
  LoginGuard::Verifier accounts() {
    return [this](const std::string& user, const std::string& password) {
      return dbmgr.getMonitorPrivilege(user, password);
    };
  }
  int port() const { return daemon->port(); }
  std::vector<std::string> warnings() const { return logTexts(testutil::readFile(log.fileName()), "WARNING"); }
  bool clients(size_t n) {
    return testutil::eventually(3000, [&] { return daemon->clientCount() == n; });
  }

  testutil::TestDatabase db;
  testutil::TempDir dir;
  Logger log{dir.file("server.log"), 0};
  DBMgr dbmgr{log, db.dsn()};
  FakeSource source;
  std::unique_ptr<MonitorDaemon> daemon;
};

std::vector<std::pair<uint8_t, std::string>> fileOps(const MonitorClient::State& s) {
  std::vector<std::pair<uint8_t, std::string>> out;
  for (const auto& f : s.files) out.emplace_back(f.op, f.fileName + "@" + f.endpointText);
  return out;
}

std::vector<std::pair<uint8_t, std::string>> peerOps(const MonitorClient::State& s) {
  std::vector<std::pair<uint8_t, std::string>> out;
  for (const auto& p : s.peers) out.emplace_back(p.op, p.publicEndpoint.toString() + " " + p.city);
  return out;
}

TEST_F(MonitorDaemonTest, ChangesQueuedBeforeLoginArriveInOrderAfterIt) {
  start();
  auto c = connectTo("127.0.0.1", port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(clients(1));
  db.exec("INSERT INTO `media` (`url`,`file_length`,`enc_type`,`id`) VALUES ('http://h/one.mp4', 10, 'mp4', '" +
          fileNumber(1).toString() + "')");
  const Peer a = peerAt("10.0.0.1", 1000, "Rome");
  const Peer b = peerAt("10.0.0.2", 2000, "Oslo");
  daemon->peerAdded(a);
  daemon->fileAdded(a, fileNumber(1));
  daemon->peerAdded(b);
  daemon->fileAdded(b, fileNumber(2));  // no media row
  daemon->fileRemoved(a, fileNumber(1));
  daemon->peerRemoved(a);

  ASSERT_EQ(*c->login("viewer", "pw"), 1);
  auto changes = c->state(false);
  ASSERT_TRUE(changes) << changes.error();
  using Ops = std::vector<std::pair<uint8_t, std::string>>;
  EXPECT_EQ(fileOps(*changes), (Ops{{1, "one.mp4@010.000.000.001:01000"},
                                    {1, "Unknown@010.000.000.002:02000"},
                                    {2, "one.mp4@010.000.000.001:01000"}}));
  EXPECT_EQ(changes->files[1].fileLength, "0");
  EXPECT_EQ(peerOps(*changes), (Ops{{49, "010.000.000.001:01000 Rome"},
                                    {49, "010.000.000.002:02000 Oslo"},
                                    {50, "010.000.000.001:01000 Rome"}}));
  const std::string logText = testutil::readFile(log.fileName());
  EXPECT_NE(logText.find("MONITOR: Adding a new peer: " + a.toString()), std::string::npos);
  EXPECT_NE(logText.find("MONITOR: Removing fileid=" + fileNumber(1).toString() + " from " + a.toString()),
            std::string::npos);
}

TEST_F(MonitorDaemonTest, FullQueueDropsOldestWarnsOncePerEpisodeAndResyncsWithASnapshot) {
  MonitorOptions o;
  o.queueLimit = 3;
  start(o);
  const Peer a = peerAt("10.0.0.1", 1000, "Rome");
  const Peer b = peerAt("10.0.0.2", 2000, "Oslo");
  source.setFiles({{fileNumber(1), {a, b}}});
  source.setPeers({{"a", a}, {"b", b}});
  auto c = loggedIn(port(), "viewer", "pw", 1);
  ASSERT_TRUE(c);

  // Within the limit: the changes themselves.
  for (int i = 0; i < 3; ++i) daemon->peerAdded(peerAt("10.1.0.1", static_cast<uint16_t>(i + 1)));
  auto changes = c->state(false);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->peers.size(), 3u);
  EXPECT_EQ(countContaining(warnings(), "is full"), 0u);

  // Over it, in both queues: one warning, then a snapshot instead of the incomplete changes.
  for (int i = 0; i < 5; ++i) {
    daemon->peerAdded(peerAt("10.2.0.1", static_cast<uint16_t>(i + 1)));
    daemon->fileAdded(peerAt("10.2.0.1", static_cast<uint16_t>(i + 1)), fileNumber(9));
  }
  EXPECT_EQ(countContaining(warnings(), "is full (3 records)"), 1u);
  changes = c->state(false);
  ASSERT_TRUE(changes);
  using Ops = std::vector<std::pair<uint8_t, std::string>>;
  EXPECT_EQ(peerOps(*changes), (Ops{{49, "010.000.000.001:01000 Rome"}, {49, "010.000.000.002:02000 Oslo"}}));
  EXPECT_EQ(fileOps(*changes), (Ops{{1, "Unknown@010.000.000.001:01000"}, {1, "Unknown@010.000.000.002:02000"}}));

  // Back to changes; a new overflow is a new episode with its own warning.
  daemon->peerRemoved(b);
  changes = c->state(false);
  ASSERT_TRUE(changes);
  EXPECT_EQ(peerOps(*changes), (Ops{{50, "010.000.000.002:02000 Oslo"}}));
  for (int i = 0; i < 4; ++i) daemon->fileRemoved(a, fileNumber(i));
  EXPECT_EQ(countContaining(warnings(), "is full (3 records)"), 2u);
}

TEST_F(MonitorDaemonTest, LoginDeadlineHoldsOnlyUntilTheLogin) {
  MonitorOptions o;
  o.loginTimeoutMs = 300;
  start(o);
  auto idle = connectTo("127.0.0.1", port());
  auto member = loggedIn(port(), "viewer", "pw", 1);
  ASSERT_TRUE(idle && member);
  EXPECT_TRUE(idle->closedByTracker(3000));
  EXPECT_EQ(countContaining(warnings(), "no login within 300 ms"), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(member->mainData());
}

TEST_F(MonitorDaemonTest, EditsReachTheDatabaseAndTellTheTracker) {
  start();
  auto c = loggedIn(port(), "editor", "pw", 2);
  ASSERT_TRUE(c);
  // More rows than one message carries.
  std::vector<MediaData> rows;
  for (int i = 0; i < 1500; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%032X", i);
    rows.push_back(MediaData{"http://media.example/some/long/path/file-" + std::to_string(i) + ".mp4", i, "mp4", id});
  }
  ASSERT_TRUE(c->insertMedia(5, rows));
  ASSERT_TRUE(c->editGroupMedia(1, 6, fileNumber(3)));
  PolicyData p;
  p.groupname = "fresh";
  p.subnet_address = "*";
  p.geolocation = "+*|*|*;";
  p.start_time = p.stop_time = "*";
  auto id = c->editPolicy(1, p);
  ASSERT_TRUE(id);
  EXPECT_GT(*id, 0);
  ASSERT_TRUE(c->sync());
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media`"), 1500);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups` WHERE `groupid` = 5"), 1500);
  EXPECT_EQ(db.queryText("SELECT `fileid` FROM `groups` WHERE `groupid` = 6"), fileNumber(3).toString());
  EXPECT_EQ(db.queryNumber("SELECT `groupid` FROM `policy` WHERE `groupname` = 'fresh'"), *id);
  EXPECT_EQ(source.catalogueChanges.load(), 1 + 3 + 1);  // one per InsertMediaMsg (three), link, policy
}

TEST_F(MonitorDaemonTest, UnknownOrMalformedFramesAfterLoginAreSkipped) {
  start();
  auto c = loggedIn(port(), "viewer", "pw", 1);
  ASSERT_TRUE(c);
  const std::vector<uint8_t> frames = {0x63, 0x00, 0x02, 0x01, 0x02,   // no such type
                                       0x07, 0x00, 0x00};              // ContentMgtReqMsg without its byte
  ASSERT_EQ(send(c->socket(), frames.data(), frames.size(), 0), static_cast<ssize_t>(frames.size()));
  auto d = c->mainData();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->first, 1);
  EXPECT_EQ(countContaining(warnings(), "is unknown or malformed; skipped"), 2u);
}

TEST_F(MonitorDaemonTest, ListensOnlyOnItsAddress) {
  start();
  EXPECT_FALSE(MonitorClient::connect("127.0.0.2", static_cast<uint16_t>(port()), 2000));
  EXPECT_TRUE(MonitorClient::connect("127.0.0.1", static_cast<uint16_t>(port()), 2000));
  daemon.reset();

  MonitorOptions o;
  o.address = "127.0.0.1.5";
  daemon = std::make_unique<MonitorDaemon>(log, dbmgr, dbmgr, source, o);
  EXPECT_FALSE(daemon->listening());
  EXPECT_EQ(countContaining(warnings(), "MONITOR_ADDRESS \"127.0.0.1.5\" is not an IPv4 address"), 1u);
  daemon->peerAdded(peerAt("10.0.0.1", 1));  // notifications still only log
}

TEST_F(MonitorDaemonTest, StopsWithClientsConnected) {
  start();
  auto waiting = connectTo("127.0.0.1", port());
  auto member = loggedIn(port(), "viewer", "pw", 1);
  ASSERT_TRUE(waiting && member);
  ASSERT_TRUE(clients(2));
  daemon.reset();  // must return: closes the listener and both connections, joins every thread
  EXPECT_TRUE(waiting->closedByTracker(2000));
  EXPECT_TRUE(member->closedByTracker(2000));
}

}  // namespace

namespace {

// An account change reaches the account's open sessions with their next request, whether it
// came over the monitor or straight into the table (another tool): a demoted user loses the
// requests of the old level at once, a deleted one its session.
TEST_F(MonitorDaemonTest, ADemotedOrDeletedAccountLosesItsOpenSessionsRightsAtOnce) {
  addAccount(db.dsn(), "admin", "pw", 3);
  addAccount(db.dsn(), "other", "pw", 3);
  start();
  auto admin = loggedIn(port(), "admin", "pw", 3);
  auto editor = loggedIn(port(), "editor", "pw", 2);
  auto other = loggedIn(port(), "other", "pw", 3);
  auto viewer = loggedIn(port(), "viewer", "pw", 1);
  ASSERT_TRUE(admin && editor && other && viewer);

  // Demoted over the monitor: the editor's next edit is refused, reading still works.
  ASSERT_TRUE(admin->editAccount(3, "editor", "", 1));
  ASSERT_TRUE(admin->sync());
  ASSERT_TRUE(editor->editGroupMedia(1, 6, fileNumber(3)));
  ASSERT_TRUE(editor->sync());
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups`"), 0);
  EXPECT_EQ(countContaining(warnings(), "Refused request type 16 (GroupMediaEditMsg) of monitor user \"editor\" with level 1"),
            1u);

  // Demoted by another tool, straight in the table: the accounts are out of its reach now.
  db.exec("UPDATE `users` SET `privilege_level` = 2 WHERE `username` = 'other'");
  ASSERT_TRUE(other->send(AccountReqMsg()));
  ASSERT_TRUE(other->sync());
  EXPECT_EQ(countContaining(warnings(), "of monitor user \"other\" with level 2; it needs level 3"), 1u);

  // Deleted, over the monitor or in the table: the session ends with its next request.
  ASSERT_TRUE(admin->editAccount(2, "viewer", "", 0));
  ASSERT_TRUE(admin->sync());
  ASSERT_TRUE(viewer->send(MonitorMsg(MonitorType::kMainDataReq)));
  EXPECT_TRUE(viewer->closedByTracker(3000));
  db.exec("DELETE FROM `users` WHERE `username` = 'editor'");
  ASSERT_TRUE(editor->send(MonitorMsg(MonitorType::kMainDataReq)));
  EXPECT_TRUE(editor->closedByTracker(3000));
  EXPECT_EQ(countContaining(warnings(), "the account is gone or has no monitor rights any more"), 2u);
  // The others go on as they were.
  EXPECT_TRUE(admin->accounts());
  EXPECT_TRUE(other->mainData());
}

}  // namespace

namespace {

// The per-connection limit closed a connection after five failures, and a new connection
// started again from nothing. The count belongs to the address: reconnecting does not
// help, and once shut out even the right password is refused without a check.
TEST_F(MonitorDaemonTest, ReconnectingDoesNotPassTheAddresssFailureBound) {
  start();
  for (int i = 0; i < 5; ++i) {
    auto c = connectTo("127.0.0.1", port());
    ASSERT_TRUE(c);
    auto level = c->login("viewer", "guess" + std::to_string(i));
    ASSERT_TRUE(level) << level.error();
    EXPECT_EQ(*level, 0);
  }
  auto late = connectTo("127.0.0.1", port());
  ASSERT_TRUE(late);
  auto level = late->login("viewer", "pw");
  ASSERT_TRUE(level) << level.error();
  EXPECT_EQ(*level, 0);
  EXPECT_TRUE(late->closedByTracker(3000));
  EXPECT_EQ(countContaining(warnings(), "Monitor logins from 127.0.0.1 refused for 60 s after 5 failed logins"), 1u);
}

}  // namespace

namespace {

// One count of failures per address for the monitor and the dashboard: shut out of one, an
// address is shut out of the other, whichever failed first.
TEST_F(MonitorDaemonTest, AnAddressShutOutOfTheDashboardOrTheMonitorIsShutOutOfBoth) {
  for (const bool dashboardFirst : {true, false}) {
    SCOPED_TRACE(dashboardFirst ? "dashboard first" : "monitor first");
    LoginGuard logins(accounts(), LoginGuard::Options());
    start({}, &logins);
    DashboardLogin dashboard(log, logins, DashboardLogin::Options());
    for (int i = 0; i < 5; ++i) {
      if (dashboardFirst) {
        EXPECT_FALSE(dashboard.check("viewer", "guess", "127.0.0.1"));
      } else {
        auto c = connectTo("127.0.0.1", port());
        ASSERT_TRUE(c);
        EXPECT_EQ(*c->login("viewer", "guess"), 0);
      }
    }
    EXPECT_FALSE(dashboard.check("viewer", "pw", "127.0.0.1"));
    auto c = connectTo("127.0.0.1", port());
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->login("viewer", "pw"), 0);
    EXPECT_TRUE(c->closedByTracker(3000));
    EXPECT_TRUE(dashboard.check("viewer", "pw", "127.0.0.2")) << "other addresses are not touched";
    daemon.reset();
  }
  EXPECT_EQ(countContaining(warnings(), "Dashboard logins from 127.0.0.1 refused for 60 s after 5 failed logins"), 1u);
  EXPECT_EQ(countContaining(warnings(), "Monitor logins from 127.0.0.1 refused for 60 s after 5 failed logins"), 1u);
}

// With as many password checks under way as the bound allows, a monitor login more is
// refused at once (answer 0, connection kept for another try), not checked in parallel.
TEST_F(MonitorDaemonTest, PastTheBoundOnPasswordChecksALoginIsRefusedAtOnce) {
  testutil::HeldCalls held;
  LoginGuard::Options bounds;
  bounds.maxChecks = 2;
  LoginGuard logins(
      [&](const std::string& user, const std::string& password) {
        held.wait();
        return dbmgr.getMonitorPrivilege(user, password);
      },
      bounds);
  start({}, &logins);
  std::vector<std::unique_ptr<MonitorClient>> slow;
  for (int i = 0; i < bounds.maxChecks; ++i) slow.push_back(connectTo("127.0.0.1", port()));
  std::vector<std::thread> logging;
  std::vector<int> levels(slow.size(), -1);
  for (size_t i = 0; i < slow.size(); ++i) {
    ASSERT_TRUE(slow[i]);
    logging.emplace_back([&, i] {
      auto level = slow[i]->login("viewer", "pw");
      levels[i] = level ? *level : -1;
    });
  }
  EXPECT_TRUE(held.waitEntered(bounds.maxChecks));

  auto more = connectTo("127.0.0.1", port());
  ASSERT_TRUE(more);
  auto refused = more->login("viewer", "pw");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(*refused, 0);
  EXPECT_EQ(held.entered(), bounds.maxChecks) << "the refused login was not checked";
  EXPECT_EQ(countContaining(warnings(), "Monitor login of user \"viewer\" from 127.0.0.1 refused: 2 password checks are under way"),
            1u);

  held.release();
  for (auto& t : logging) t.join();
  EXPECT_EQ(levels, std::vector<int>(slow.size(), 1));
  auto again = more->login("viewer", "pw");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 1);
}

}  // namespace

