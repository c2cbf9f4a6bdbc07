// The real tracker binary with its monitor daemon, a private database and peers on loopback;
// monitors speak through the protocol library or run tools/monitor as an administrator would.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "../e2e/e2e_util.h"
#include "monitor_test_util.h"

namespace {

using namespace tracker;
using namespace monitortest;
using e2e::TestPeer;
using e2e::fileId;
using testutil::TrackerInstance;

using Shape = std::vector<std::pair<size_t, size_t>>;

// Turns received messages into pairs of file count and peer count. The message that ends an answer
// shows up as {0, 0}, so a missing or doubled ending fails the comparison too.
Shape shape(const std::vector<std::unique_ptr<AllDataReqMsg_Ack>>& messages) {
  Shape out;
  for (const auto& m : messages) out.emplace_back(m->getFiles().size(), m->getPeers().size());
  return out;
}

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Ten files of group 1 (open policy); every loopback address is in Rome; three accounts.
class MonitorE2E : public ::testing::Test {
 protected:
  // Fills the database before a test body calls start(), so the tracker finds these rows from its
  // first query on. Tests rely on the figures: film3.mp4 has length 3000, group 1 has the one
  // policy, and there are three accounts with levels 1 to 3.
  void SetUp() override {
    for (int i = 1; i <= 10; ++i) {
      e2e::addMedia(db, fileId(i), "http://media.example/film" + std::to_string(i) + ".mp4", 1000 * i, "mp4", 1);
    }
    e2e::addPolicy(db, 1);
    e2e::addLocation(db, 1, e2e::ipnum(127, 0, 0, 0), e2e::ipnum(127, 255, 255, 255), "Rome", "07", "IT", 41.9f, 12.5f);
    addAccount(db.dsn(), "viewer", "pw-viewer", 1);
    addAccount(db.dsn(), "editor", "pw-editor", 2);
    addAccount(db.dsn(), "admin", "pw-admin", 3);
  }

  // advanced: extra [ADVANCED] lines.
  TrackerInstance start(const std::string& advanced = "") {
    // Extra lines go last, behind their own section header, so that the two address settings stay
    // in the section before it. Without extra lines the header is left out.
    TrackerInstance::Options o;
    o.dsn = db.dsn();
    // The own address is given: what the host name resolves to differs between machines.
    o.extraDaemonSettings =
        "MONITOR_ADDRESS=127.0.0.1\nOWN_ADDRESS=127.0.0.1\n" + (advanced.empty() ? "" : "[ADVANCED]\n" + advanced);
    return TrackerInstance(o);
  }

  std::unique_ptr<MonitorClient> viewer(const TrackerInstance& t) { return loggedIn(t.monitorPort(), "viewer", "pw-viewer", 1); }
  std::unique_ptr<MonitorClient> editor(const TrackerInstance& t) { return loggedIn(t.monitorPort(), "editor", "pw-editor", 2); }

  // Joins and leaves are answered before the tracker files the peer; a full snapshot that
  // shows the expected state means every notification of it has been queued.
  static bool settled(MonitorClient& c, size_t files, size_t peers) {
    // Asks for full snapshots until one has the wanted counts or five seconds have passed; a
    // failed request counts as not there yet. These snapshots do not use up the queued changes, so
    // a test can call this first and still collect the changes afterwards.
    return testutil::eventually(5000, [&] {
      auto s = c.state(true);
      return s && s->files.size() == files && s->peers.size() == peers;
    });
  }

  static std::vector<std::string> warnings(const TrackerInstance& t) { return logTexts(t.log(), "WARNING"); }

  // Runs the monitor binary in a directory of its own and returns its exit status with both
  // outputs, which are read after it has ended. The connection options come before the caller's
  // arguments, so args starts with the tool's own options or the command.
  ToolRun runTool(const TrackerInstance& t, const std::string& user, const std::string& password,
                  std::vector<std::string> args, std::vector<std::string> env = {}) {
    testutil::TempDir work;
    std::vector<std::string> all = {"--port", std::to_string(t.monitorPort()), "--user", user};
    all.insert(all.end(), args.begin(), args.end());
    // The password is handed over in the environment, not as an argument. Further variables, such
    // as a new password, come in through env.
    env.push_back("TRACKER_MONITOR_PASSWORD=" + password);
    testutil::ChildProcess tool(testutil::binaryPath("monitor"), all, work.path(), env);
    const int status = tool.wait(30000);
    return {status, tool.stdoutText(), tool.stderrText()};
  }

  // As a member of the fixture the database outlives the TrackerInstance that a test keeps as a
  // local variable, so the tracker is gone before its database is.
  testutil::TestDatabase db;
};

TEST_F(MonitorE2E, WrongPasswordThenRightOnOneConnectionAndRequestBeforeLoginDisconnects) {
  TrackerInstance tracker = start();
  auto c = connectTo("127.0.0.1", tracker.monitorPort());
  ASSERT_TRUE(c);
  // The answer to a login is the account's level, or 0 for a refusal. Two refusals stay below the
  // five that close a connection, so the third try can still succeed here.
  EXPECT_EQ(*c->login("viewer", "wrong"), 0);
  EXPECT_EQ(*c->login("nobody", "pw-viewer"), 0);
  EXPECT_EQ(*c->login("viewer", "pw-viewer"), 1);
  EXPECT_TRUE(c->mainData());
  EXPECT_NE(tracker.process().stdoutText().find(
                "MonitorClient (viewer) failed to authenticate, or does not have monitor privilages.\n"),
            std::string::npos);

  auto early = connectTo("127.0.0.1", tracker.monitorPort());
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->send(MonitorMsg(MonitorType::kMainDataReq)));
  // A request before the login gets no answer: the connection is closed, and the warning below
  // names the request type.
  EXPECT_TRUE(early->closedByTracker(3000));
  EXPECT_EQ(countContaining(warnings(tracker), "request type 5 before logging in"), 1u);
}

TEST_F(MonitorE2E, MainDataFirstByteIsOneThenZero) {
  TrackerInstance tracker = start();
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  ASSERT_TRUE(a.join({fileId(1), fileId(2)}));
  auto c = viewer(tracker);
  ASSERT_TRUE(c);
  // The join is acknowledged before the tracker has filed the peer. Without this wait the counts
  // of 2 files and 1 peer below could still be too low.
  ASSERT_TRUE(settled(*c, 2, 1));
  auto first = c->mainData();
  auto second = c->mainData();
  ASSERT_TRUE(first && second);
  // The first byte is 1 in the first answer on a connection and 0 in the next one. The second
  // login further down gets a 1 again, so the state belongs to the connection and not to the user
  // or the tracker.
  EXPECT_EQ(first->first, 1);
  EXPECT_EQ(second->first, 0);
  EXPECT_EQ(first->fileCount, 2);
  EXPECT_EQ(first->peerCount, 1);
  EXPECT_LT(first->uptime, 600u);
  EXPECT_EQ(first->primaryAddress, first->ownAddress);  // standalone: its own primary
  EXPECT_EQ(first->ownAddress, 0x7F000001u);  // OWN_ADDRESS, as an ipNumber
  auto again = viewer(tracker);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mainData()->first, 1);  // per connection
}

TEST_F(MonitorE2E, SnapshotAndChangesInBatchesEndingWithTheEmptyMessage) {
  TrackerInstance tracker = start();
  // This login has to come before the joins. Changes are queued for connected monitors, and the
  // second half of the test expects to find the joins in this connection's queues.
  auto c = viewer(tracker);
  ASSERT_TRUE(c);
  std::vector<FileId> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(fileId(i));
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  TestPeer b("b", "127.0.0.6", tracker.endpoint());
  TestPeer d("d", "127.0.0.7", tracker.endpoint());
  for (TestPeer* p : {&a, &b, &d}) ASSERT_TRUE(p->join(ten));
  ASSERT_TRUE(settled(*c, 30, 3));

  auto full = c->stateMessages(true);
  ASSERT_TRUE(full) << full.error();
  // There is one file record for every pair of peer and file, so three peers with ten files give
  // 30: 26 in the first message and 4 in the second. The three peers fit into the first message.
  EXPECT_EQ(shape(*full), (Shape{{26, 3}, {4, 0}, {0, 0}}));
  EXPECT_EQ((*full)[0]->getFiles()[0].fileName, "film1.mp4");
  EXPECT_EQ((*full)[0]->getFiles()[0].city, "Rome");

  // The joins were queued too; collecting them empties the queues.
  auto changes = c->stateMessages(false);
  ASSERT_TRUE(changes);
  EXPECT_EQ(shape(*changes), (Shape{{26, 3}, {4, 0}, {0, 0}}));
  auto nothing = c->stateMessages(false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(shape(*nothing), (Shape{{0, 0}}));
}

// Both monitors are connected before anything happens, and the second asks for nothing until the
// end. Its queue must then hold the same history as that of the first, which has been polled with
// snapshots all along.
TEST_F(MonitorE2E, ChangesArriveOldestFirstAndEachMonitorGetsItsOwnCopy) {
  TrackerInstance tracker = start();
  auto m1 = viewer(tracker);
  auto m2 = loggedIn(tracker.monitorPort(), "admin", "pw-admin", 3);
  ASSERT_TRUE(m1 && m2);
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  TestPeer b("b", "127.0.0.6", tracker.endpoint());
  ASSERT_TRUE(a.join({fileId(1)}));
  // Waiting after each step fixes the order in which the tracker files the changes. Without it the
  // second join could overtake the first, and the expected order below would not be certain.
  ASSERT_TRUE(settled(*m1, 1, 1));
  ASSERT_TRUE(b.join({fileId(2)}));
  ASSERT_TRUE(settled(*m1, 2, 2));
  a.client().send(LeaveMsg(a.self(), "a"));
  ASSERT_TRUE(a.expect<LeaveAckMsg>());
  ASSERT_TRUE(settled(*m1, 1, 1));

  using Ops = std::vector<std::pair<uint8_t, std::string>>;
  // File records carry 1 for an addition and 2 for a removal. The peer records below use 49 and 50
  // for the same two cases.
  const Ops files = {{1, "film1.mp4@" + a.endpoint().toString()},
                     {1, "film2.mp4@" + b.endpoint().toString()},
                     {2, "film1.mp4@" + a.endpoint().toString()}};
  const Ops peers = {{49, a.endpoint().toString()}, {49, b.endpoint().toString()}, {50, a.endpoint().toString()}};
  for (MonitorClient* m : {m1.get(), m2.get()}) {  // m1 collecting first leaves m2's copy alone
    auto s = m->state(false);
    ASSERT_TRUE(s);
    Ops gotFiles, gotPeers;
    for (const auto& f : s->files) gotFiles.emplace_back(f.op, f.fileName + "@" + f.endpointText);
    for (const auto& p : s->peers) gotPeers.emplace_back(p.op, p.publicEndpoint.toString());
    EXPECT_EQ(gotFiles, files);
    EXPECT_EQ(gotPeers, peers);
  }
}

TEST_F(MonitorE2E, FiftyOnePoliciesArriveAs25_25_1AndTheEmptyMessage) {
  // Groups 2 to 51 together with group 1 from SetUp make 51 policies, so the third message holds a
  // single one, that of group 51.
  for (int g = 2; g <= 51; ++g) e2e::addPolicy(db, g);
  TrackerInstance tracker = start();
  auto c = viewer(tracker);
  ASSERT_TRUE(c);
  auto messages = c->policyMessages();
  ASSERT_TRUE(messages);
  std::vector<size_t> sizes;
  for (const auto& m : *messages) sizes.push_back(m->getPolicies().size());
  EXPECT_EQ(sizes, (std::vector<size_t>{25, 25, 1, 0}));
  EXPECT_EQ((*messages)[2]->getPolicies()[0].groupname, "g51");
}

// Sends every request in the table once at each of the three levels and checks three things: the
// types of the answers, the rows left in the database, and the warning for a refusal. A new
// request type needs one row here with its lowest level.
TEST_F(MonitorE2E, EachPrivilegeLevelCanDoExactlyItsSet) {
  TrackerInstance tracker = start();
  struct Request {
    const char* what;
    int level;
    std::function<std::unique_ptr<MonitorMsg>(const std::string& user)> make;
    // The list includes the message that ends an answer. Policies and media need two, one with the
    // records and the empty one. A state needs one, because no peer has joined and the empty
    // message is the whole answer.
    std::vector<uint8_t> answer;                           // answer types when allowed
    std::function<long long(const std::string& user)> effect;  // rows it adds; empty: none
  };
  // The number comes from the length of the user name: viewer and editor both get file 106, admin
  // gets 105. This works because viewer runs first and must leave no row, so the row that editor
  // adds is still the first for 106. A further user allowed to edit needs a name of another
  // length.
  auto id = [](const std::string& user) { return FileId(fileId(100 + static_cast<int>(user.size()))); };
  const std::vector<Request> requests = {
      {"main data", 1, [](auto&) { return std::make_unique<MonitorMsg>(MonitorType::kMainDataReq); }, {6}, nullptr},
      {"snapshot", 1, [](auto&) { return std::make_unique<AllDataReqMsg>(true); }, {4}, nullptr},
      {"changes", 1, [](auto&) { return std::make_unique<AllDataReqMsg>(false); }, {4}, nullptr},
      {"policies", 1, [](auto&) { return std::make_unique<ContentMgtReqMsg>(ContentMgtReqMsg::kPolicies); }, {8, 8}, nullptr},
      {"media", 1, [](auto&) { return std::make_unique<ContentMgtReqMsg>(ContentMgtReqMsg::kMedia); }, {9, 9}, nullptr},
      {"insert media", 2,
       [&](const std::string& u) {
         return std::make_unique<InsertMediaMsg>(0, std::vector<MediaData>{{"http://x/" + u, 1, "mp4", id(u).toString()}});
       },
       {},
       [&](const std::string& u) { return db.queryNumber("SELECT COUNT(*) FROM `media` WHERE `id`='" + id(u).toString() + "'"); }},
      {"group link", 2, [&](const std::string& u) { return std::make_unique<GroupMediaEditMsg>(1, 77, id(u)); }, {},
       [&](const std::string& u) {
         return db.queryNumber("SELECT COUNT(*) FROM `groups` WHERE `groupid`=77 AND `fileid`='" + id(u).toString() + "'");
       }},
      {"edit policy", 2,
       [](const std::string& u) {
         PolicyData p;
         p.groupname = "policy-of-" + u;
         return std::make_unique<EditPolicyMsg>(1, p);
       },
       {18},
       [&](const std::string& u) { return db.queryNumber("SELECT COUNT(*) FROM `policy` WHERE `groupname`='policy-of-" + u + "'"); }},
      {"account list", 3, [](auto&) { return std::make_unique<AccountReqMsg>(); }, {21}, nullptr},
      {"account edit", 3, [](const std::string& u) { return std::make_unique<AccountsEditMsg>(1, "made-by-" + u, "pw", 1); },
       {},
       [&](const std::string& u) { return db.queryNumber("SELECT COUNT(*) FROM `users` WHERE `username`='made-by-" + u + "'"); }},
  };
  const std::pair<std::string, std::string> users[] = {{"viewer", "pw-viewer"}, {"editor", "pw-editor"}, {"admin", "pw-admin"}};
  // The levels must run upwards. The viewer's check for zero rows has to come before the editor
  // adds a row under the same file id.
  for (int level = 1; level <= 3; ++level) {
    const std::string& user = users[level - 1].first;
    auto c = loggedIn(tracker.monitorPort(), user, users[level - 1].second, level);
    ASSERT_TRUE(c);
    for (const Request& r : requests) {
      const bool allowed = level >= r.level;
      SCOPED_TRACE(user + ": " + r.what);
      ASSERT_TRUE(c->send(*r.make(user)));
      // A main-data request behind it: whatever arrives before its answer belongs to the request.
      ASSERT_TRUE(c->send(MonitorMsg(MonitorType::kMainDataReq)));
      std::vector<uint8_t> got;
      for (;;) {
        auto m = c->receive();
        ASSERT_TRUE(m) << m.error();
        // The answer to the request behind ends the loop, but only after the expected number of
        // answers has come in. The main data request needs this: its own answer has the same type,
        // so the first one is collected and the second one stops the loop. For a refused request
        // nothing is expected, and a stray answer before the stop would be collected and fail the
        // comparison.
        if ((*m)->getType() == static_cast<uint8_t>(MonitorType::kMainDataReqAck) &&
            got.size() >= (allowed ? r.answer.size() : 0)) {
          break;
        }
        got.push_back((*m)->getType());
      }
      EXPECT_EQ(got, allowed ? r.answer : std::vector<uint8_t>{});
      if (r.effect) {
        // The row count is read after the answer to the second request, when the edit before it
        // has been dealt with. Edits such as the media insert send no answer of their own to wait
        // for.
        EXPECT_EQ(r.effect(user), allowed ? 1 : 0);
      }
    }
    // Every refusal was logged once with the user and the request type; the connection stayed open.
    const std::vector<std::string> logged = warnings(tracker);
    size_t refused = 0;
    for (const Request& r : requests) {
      if (level >= r.level) continue;
      ++refused;
      // The opening bracket after the number keeps a type from matching a longer number that
      // starts with the same digits.
      const std::string type = "Refused request type " + std::to_string(r.make(user)->getType()) + " (";
      EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                              [&](const std::string& w) {
                                return w.rfind(type, 0) == 0 && w.find(") of monitor user \"" + user + "\"") != std::string::npos;
                              }),
                1)
          << user << ": " << r.what;
    }
    // Compares the total with the refusals expected for this user: five for viewer, two for editor
    // and none for admin. The log holds the earlier users' warnings too, which is why the search
    // goes by name.
    EXPECT_EQ(countContaining(logged, "of monitor user \"" + user + "\""), refused);
    EXPECT_TRUE(c->mainData());
  }
}

TEST_F(MonitorE2E, MediaInsertAndPolicyEditChangeThePeersNextQueries) {
  TrackerInstance tracker = start();
  TestPeer r("r", "127.0.0.7", tracker.endpoint());
  const FileId fresh = fileId(40);
  auto before = r.query(fresh);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->getStatusCode(), 1);  // unknown to the catalogue: no group, refused

  auto c = editor(tracker);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->insertMedia(1, {MediaData{"http://media.example/fresh.mp4", 777, "mp4", fresh.toString()}}));
  // The insert is not answered, so this waits until the tracker has handled it. A query sent
  // without it could still be refused for an unknown file.
  ASSERT_TRUE(c->sync());
  auto granted = r.query(fresh);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->getStatusCode(), 0);
  EXPECT_EQ(granted->getURL(), "http://media.example/fresh.mp4");
  EXPECT_EQ(granted->getFileLength(), 777u);

  PolicyData closed;
  closed.groupid = 1;
  closed.groupname = "g1";
  // The rule names the block that holds the address of peer r. The same peer was granted the file
  // a moment ago, so the refusals below come from the replaced policy.
  closed.subnet_address = "~127.0.0.0/8";
  closed.geolocation = "+*|*|*;";
  closed.start_time = closed.stop_time = "*";
  auto replaced = c->editPolicy(3, closed);
  ASSERT_TRUE(replaced);
  // Replacing keeps the group number, and the answer returns it. The file added above and one from
  // SetUp are both refused afterwards, since both belong to group 1.
  EXPECT_EQ(*replaced, 1);
  for (const FileId& f : {fresh, fileId(1)}) {
    auto refused = r.query(f);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->getStatusCode(), 1);
  }
}

TEST_F(MonitorE2E, FullChangeQueueWarnsOnceAndTheNextChangeAnswerIsASnapshot) {
  TrackerInstance tracker = start("MONITOR_QUEUE_LIMIT=5\n");
  auto c = viewer(tracker);
  ASSERT_TRUE(c);
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(std::make_unique<TestPeer>("p" + std::to_string(i), "127.0.1." + std::to_string(i + 1),
                                               tracker.endpoint()));
    ASSERT_TRUE(peers.back()->join({fileId(1)}));
  }
  ASSERT_TRUE(settled(*c, 8, 8));
  // Eight joins and eight files into queues of five: records were lost, the client resyncs.
  EXPECT_EQ(countContaining(warnings(tracker), "is full (5 records): dropping the oldest"), 1u);
  auto s = c->state(false);
  ASSERT_TRUE(s);
  // Queues of five could not have delivered eight records, so this answer to a request for changes
  // must be a snapshot. It also ends the overflow: the next request for changes finds nothing.
  EXPECT_EQ(s->peers.size(), 8u);
  EXPECT_EQ(s->files.size(), 8u);
  auto after = c->stateMessages(false);
  ASSERT_TRUE(after);
  EXPECT_EQ(shape(*after), (Shape{{0, 0}}));
}

TEST_F(MonitorE2E, OneConnectionMoreThanTheLimitIsClosedAtOnce) {
  TrackerInstance tracker = start("MONITOR_MAX_CLIENTS=2\n");
  auto first = viewer(tracker);
  // This connection never logs in, yet it takes the second of the two places. The limit counts
  // connections, not users.
  auto second = connectTo("127.0.0.1", tracker.monitorPort());
  auto third = connectTo("127.0.0.1", tracker.monitorPort());
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(third->closedByTracker(3000));
  EXPECT_TRUE(testutil::eventually(3000, [&] {
    return countContaining(warnings(tracker), "Monitor client limit of 2 connections reached") == 1;
  }));
  EXPECT_TRUE(first->mainData());
  // A closed connection frees its place, and leaves the list without a complaint.
  first.reset();
  // Wait for this line before looking for the complaint below. Checked too early, its absence
  // would prove nothing, because the tracker might not have handled the closing yet.
  EXPECT_TRUE(tracker.process().waitForOutput("Closing a monitor connection.\n", 3000));
  EXPECT_EQ(tracker.process().stdoutText().find("Warning, unable to find server monitor client instance!"),
            std::string::npos);
  // Generous: under a sanitizer on a busy machine one password check alone can take seconds.
  EXPECT_TRUE(testutil::eventually(20000, [&] {
    auto next = MonitorClient::connect("127.0.0.1", static_cast<uint16_t>(tracker.monitorPort()), 5000);
    // A failed connection or login means another try, since the place may not be free yet. The
    // client of a failed try is destroyed on return and so does not hold a place itself.
    if (!next) return false;
    auto level = (*next)->login("viewer", "pw-viewer");
    return level && *level == 1;
  }));
}

TEST_F(MonitorE2E, FiveFailedLoginsCloseTheConnection) {
  TrackerInstance tracker = start();
  auto c = connectTo("127.0.0.1", tracker.monitorPort());
  ASSERT_TRUE(c);
  for (int i = 0; i < 5; ++i) {
    // The names alternate, three tries for nobody and two for viewer, so a count kept per user
    // name would not reach five. The fifth failure is still answered with 0 before the connection
    // is closed.
    auto level = c->login(i % 2 ? "viewer" : "nobody", "guess" + std::to_string(i));
    ASSERT_TRUE(level) << "attempt " << i << ": " << level.error();
    EXPECT_EQ(*level, 0);
  }
  EXPECT_TRUE(c->closedByTracker(3000));
  EXPECT_EQ(countContaining(warnings(tracker), ": 5 failed logins"), 1u);
}

TEST_F(MonitorE2E, AConnectionThatDoesNotLogInWithin30SecondsIsClosed) {
  TrackerInstance tracker = start();
  auto c = connectTo("127.0.0.1", tracker.monitorPort());
  ASSERT_TRUE(c);
  // Still open after a second, so the closing seen next is not an immediate refusal. The 40
  // seconds leave room beyond the limit of 30, and the test takes about half a minute.
  EXPECT_FALSE(c->closedByTracker(1000));
  EXPECT_TRUE(c->closedByTracker(40000));
  EXPECT_EQ(countContaining(warnings(tracker), "no login within 30 s"), 1u);
}

TEST_F(MonitorE2E, ListensOnlyOnMonitorAddress) {
  TrackerInstance tracker = start();
  EXPECT_FALSE(MonitorClient::connect("127.0.0.2", static_cast<uint16_t>(tracker.monitorPort()), 2000));
  EXPECT_TRUE(viewer(tracker));
}

TEST_F(MonitorE2E, AdminToolRunAsAUserWould) {
  TrackerInstance tracker = start();
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  ASSERT_TRUE(a.join({fileId(3)}));
  {
    auto c = viewer(tracker);
    // The tool runs take a single look at the state, so the join has to be filed before the first
    // of them.
    ASSERT_TRUE(c && settled(*c, 1, 1));
  }

  ToolRun status = runTool(tracker, "viewer", "pw-viewer", {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("peers             1\n"), std::string::npos) << status.out;
  // Expects an uptime of less than a minute, so slow steps must not be put before this run.
  EXPECT_NE(status.out.find("uptime            00:00:"), std::string::npos) << status.out;

  ToolRun snapshot = runTool(tracker, "viewer", "pw-viewer", {"--json", "snapshot"});
  ASSERT_EQ(snapshot.status, 0) << snapshot.err;
  const nlohmann::json j = nlohmann::json::parse(snapshot.out);
  ASSERT_EQ(j["files"].size(), 1u);
  EXPECT_EQ(j["files"][0]["fileid"], fileId(3).toString());
  EXPECT_EQ(j["files"][0]["name"], "film3.mp4");
  EXPECT_EQ(j["files"][0]["length"], "3000");
  EXPECT_EQ(j["files"][0]["city"], "Rome");
  ASSERT_EQ(j["peers"].size(), 1u);
  EXPECT_EQ(j["peers"][0]["peer"], a.endpoint().dotted() + ":" + std::to_string(a.endpoint().port));

  ToolRun edit = runTool(tracker, "editor", "pw-editor", {"add-policy", "night", "--start", "1700000000"});
  EXPECT_EQ(edit.status, 0) << edit.err;
  // The tracker picks the group number for a new policy. It is read back from the database and
  // compared with the number that the tool printed.
  const long long group = db.queryNumber("SELECT `groupid` FROM `policy` WHERE `groupname`='night'");
  EXPECT_EQ(edit.out, "Policy night added as group " + std::to_string(group) + ".\n");
  EXPECT_EQ(db.queryText("SELECT `start_time` FROM `policy` WHERE `groupname`='night'"), "1700000000");

  // Refusals exit with 1, usage errors with 2; each says why in one line.
  const struct {
    std::string user, password;
    std::vector<std::string> args;
    int status;
    // The complete error output is compared, so any extra line or changed wording fails. The two
    // usage errors are given with a valid login, which leaves the arguments as the reason for
    // their status.
    std::string err;
  } failures[] = {
      {"viewer", "wrong", {"status"}, 1, "monitor: login refused for user viewer\n"},
      {"viewer", "pw-viewer", {"add-policy", "x"}, 1, "monitor: user viewer has level 1; add-policy needs level 2\n"},
      {"viewer", "pw-viewer", {"link", "not-an-id", "1"}, 2, "monitor: a file id is 32 hexadecimal digits: not-an-id\n"},
      {"viewer", "pw-viewer", {"frobnicate"}, 2, "monitor: unknown command frobnicate; see monitor --help\n"},
  };
  for (const auto& f : failures) {
    ToolRun run = runTool(tracker, f.user, f.password, f.args);
    EXPECT_EQ(run.status, f.status) << f.args[0];
    EXPECT_EQ(run.err, f.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `policy` WHERE `groupname`='x'"), 0);
}

// The tracker's answers to these edits carry no word on a missing target: the client asks
// first and refuses with status 1 and a message, and nothing is changed.
TEST_F(MonitorE2E, AdminToolEditsOfSomethingMissingFailWithAMessage) {
  TrackerInstance tracker = start();
  // Well formed with its 32 digits, so it passes the check on the format of an id and fails for
  // being absent from the media list.
  const std::string missing = "0A0000000000000000000000000000FF";
  const struct {
    std::string user, password;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"admin", "pw-admin", {"delete-account", "nosuch"}, 1, "monitor: no account nosuch\n"},
      {"admin", "pw-admin", {"set-level", "nosuch", "2"}, 1, "monitor: no account nosuch\n"},
      {"admin", "pw-admin", {"add-account", "viewer", "1"}, 1, "monitor: account viewer exists already\n"},
      {"admin", "pw-admin", {"add-account", "ops", "7"}, 2, "monitor: LEVEL must be a number from 1 to 3: 7\n"},
      {"admin", "pw-admin", {"set-level", "viewer", "0"}, 2, "monitor: LEVEL must be a number from 1 to 3: 0\n"},
      {"admin", "pw-admin", {"passwd", "nosuch"}, 1, "monitor: no account nosuch\n"},
      {"admin", "pw-admin", {"passwd", "admin"}, 1,
       "monitor: the password of the account logged in is changed with trackeradmin passwd admin\n"},
      {"editor", "pw-editor", {"unlink", missing}, 1, "monitor: no file " + missing + " in the media list\n"},
      {"editor", "pw-editor", {"delete-policy", "99"}, 1, "monitor: no policy for group 99\n"},
      {"editor", "pw-editor", {"replace-policy", "99", "x"}, 1, "monitor: no policy for group 99\n"},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(tracker, c.user, c.password, c.args);
    // Both arguments go into the failure message, so every row in the table needs at least two.
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // Three accounts and one policy are what SetUp created. The counts show that no case added or
  // removed one, and the level below that the refused set-level did not touch viewer.
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `users`"), 3);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `policy`"), 1);
  EXPECT_EQ(db.queryNumber("SELECT `privilege_level` FROM `users` WHERE `username`='viewer'"), 1);

  // And the one that exists: a new password, the level kept.
  ToolRun passwd = runTool(tracker, "admin", "pw-admin", {"passwd", "editor"}, {"TRACKER_MONITOR_NEW_PASSWORD=new-pw"});
  EXPECT_EQ(passwd.status, 0) << passwd.err;
  EXPECT_EQ(passwd.out, "Password of editor changed (level 2 kept).\n");
  // The message alone would not prove the change. This login needs the new password to be accepted
  // and level 2 to be returned.
  EXPECT_TRUE(loggedIn(tracker.monitorPort(), "editor", "new-pw", 2));
}

// The same list added twice, then linked again: one media row, one link, and the second
// run says which rows were there already.
TEST_F(MonitorE2E, AdminToolAddingExistingMediaAddsNoDuplicate) {
  TrackerInstance tracker = start();
  testutil::TempDir dir;
  const std::string csv = dir.file("media.csv");
  const FileId id = fileId(20);
  testutil::writeFile(csv, "url,file_length,enc_type,id\nhttp://media.example/new.mp4,500,mp4," + id.toString() + "\n");
  ToolRun first = runTool(tracker, "editor", "pw-editor", {"add-media", csv, "--group", "1"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "1 media rows sent (0 already present) and linked to group 1.\n");
  ToolRun second = runTool(tracker, "editor", "pw-editor", {"add-media", csv, "--group", "1"});
  EXPECT_EQ(second.status, 0) << second.err;
  // The number of rows sent includes those already present, so it stays 1 on the second run and
  // the number in brackets goes from 0 to 1.
  EXPECT_EQ(second.out, "File " + id.toString() + " is already in the catalogue: its row is kept as it is.\n"
                        "1 media rows sent (1 already present) and linked to group 1.\n");
  // This asks a third time for a link that both earlier runs had already requested. It has to
  // succeed without adding a second row to the groups table.
  ToolRun link = runTool(tracker, "editor", "pw-editor", {"link", id.toString(), "1"});
  EXPECT_EQ(link.status, 0) << link.err;
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `media` WHERE `id`='" + id.toString() + "'"), 1);
  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `groups` WHERE `fileid`='" + id.toString() + "'"), 1);
}

}  // namespace
