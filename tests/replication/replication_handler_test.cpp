#include "replication/replication_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "replication_test_support.h"

namespace {

using reptest::trackerAddress;
using tracker::AsynchTCP;
using tracker::ReplicationConfig;
using tracker::ReplicationHandler;

std::vector<std::string> addressList(int count) {
  std::vector<std::string> list;
  for (int i = 0; i < count; ++i) list.push_back(trackerAddress(i));
  return list;
}

// One tracker of a test: its handler, its own log and its recorded state, with files in dir.
struct Node {
  Node(const testutil::TempDir& dir, int count, int index, int portBase, int64_t heartbeat,
       ReplicationConfig config = ReplicationConfig(), int generation = 0)
      : name(std::to_string(index) + "-" + std::to_string(generation)),
        log(dir.file("repl" + name + ".log")),
        backupFile(dir.file("database" + name)),
        receivedFile(backupFile + ".rcv"),
        state(backupFile, receivedFile, "state of tracker " + name) {
    config.portBase = portBase;
    config.log = &log.log();
    handler = std::make_unique<ReplicationHandler>(count, index, addressList(count), receivedFile, backupFile,
                                                   heartbeat, state, config);
  }

  std::string name;
  reptest::CapturedLog log;
  std::string backupFile;
  std::string receivedFile;
  reptest::RecordingState state;
  std::unique_ptr<ReplicationHandler> handler;
};

constexpr const char* kPrimaryChange = "ReplicationHandler::update_who_is_primary(): index of primary tracker changed to ";
// The head of the connection table entry: the function name followed by a line feed.
constexpr const char* kTableEntry = "ReplicationHandler::handle_failed_conns(): \n";

// Reads one message type byte from a stand-in tracker's socket, skipping keep-alives.
char nextNonKeepAlive(int fd) {
  for (;;) {
    std::string b = reptest::receiveBytes(fd, 1);
    if (b.empty()) return '\0';
    if (b[0] != 'k') return b[0];
  }
}

class ReplicationHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = reptest::freePortBase(3);
    ASSERT_NE(base, 0);
  }

  // Tracker 0 as a handler, and tracker 1 played by a plain socket connected from 127.0.0.2.
  void startWithStandIn(int64_t heartbeat) {
    node = std::make_unique<Node>(dir, 2, 0, base, heartbeat);
    ASSERT_TRUE(node->log.waitFor("listen sock ready on port " + std::to_string(base + 1)));
    connectStandIn();
  }

  void connectStandIn() {
    standIn = reptest::tcpConnect(trackerAddress(1), trackerAddress(0), base + 1);
    ASSERT_TRUE(standIn.valid());
    ASSERT_TRUE(reptest::waitUntil([&] { return node->handler->channelStatus(1) == AsynchTCP::kEstablished; }));
  }

  testutil::TempDir dir;
  int base = 0;
  std::unique_ptr<Node> node;
  tracker::UniqueFd standIn;
};

TEST_F(ReplicationHandlerTest, TrackerAloneOnItsListIsPrimaryWithoutChannels) {
  Node alone(dir, 1, 0, base, 400);
  EXPECT_TRUE(alone.handler->isPrimary());
  EXPECT_EQ(alone.handler->getPrimaryIndex(), 0);
  EXPECT_EQ(alone.handler->channelStatus(0), 0);
  testutil::writeFile(alone.backupFile, "x");
  alone.handler->distributeBakfile();
  ASSERT_TRUE(reptest::waitUntil([&] { return alone.handler->pollCount() >= 3; }));
  EXPECT_TRUE(alone.log.contains("ReplicationHandler::ReplicationHandler(): connecting to 0 trackers\n"));
  EXPECT_TRUE(alone.log.contains("ReplicationHandler::ReplicationHandler(): accepting 0 trackers\n"));
  // The table never changes for a lone tracker: it is written once, at the first poll.
  EXPECT_EQ(alone.log.count(std::string(kTableEntry) + "\t ** 127.0.0.1: 1 (myself)\n"), 1u);
  EXPECT_EQ(alone.log.count(kTableEntry), 1u);
  EXPECT_FALSE(alone.log.contains("send_file()"));
  EXPECT_FALSE(alone.log.contains("AsynchTCP"));
  EXPECT_TRUE(alone.handler->isPrimary());
}

// Every peer message asks whether this tracker is the primary: the answer must not wait for
// the replication thread, which holds its lock while it decides and logs a change.
TEST_F(ReplicationHandlerTest, WhoIsPrimaryIsAnsweredWhileTheReplicationThreadHoldsItsLock) {
  Node alone(dir, 1, 0, base, 400);
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    openutils::ScopedLock lock(openutils::objectLockName(alone.handler.get(), "-wip"));
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto answer = std::async(std::launch::async, [&] { return alone.handler->isPrimary(); });
  const bool prompt = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  holder.join();
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(answer.get());
}

// A handler's four per-object locks go with it.
TEST_F(ReplicationHandlerTest, DestroyedHandlersLeaveNoLocksBehind) {
  { Node warmUp(dir, 1, 0, base, 400); }
  const size_t before = openutils::lockRegistrySize();
  for (int i = 0; i < 20; ++i) {
    Node alone(dir, 1, 0, base, 400, ReplicationConfig(), i);
    // Its own locks and its log's, while it lives.
    EXPECT_GT(openutils::lockRegistrySize(), before);
    EXPECT_LE(openutils::lockRegistrySize(), before + 4);
  }
  EXPECT_EQ(openutils::lockRegistrySize(), before);
}

TEST_F(ReplicationHandlerTest, PollIntervalFollowsTheHeartbeatWithinBounds) {
  const struct {
    int64_t heartbeat;
    int64_t interval;
  } cases[] = {{10000, 3000}, {5000, 2000}, {1400, 200}, {1000, 100}, {300, 100}};
  for (const auto& c : cases) {
    Node alone(dir, 1, 0, base, c.heartbeat, ReplicationConfig(), static_cast<int>(c.heartbeat));
    EXPECT_EQ(alone.handler->pollInterval(), c.interval) << "heartbeat " << c.heartbeat;
  }
}

TEST_F(ReplicationHandlerTest, TwoTrackersAgreeOnTheLowerIndexAndTheStateTravels) {
  Node zero(dir, 2, 0, base, 600);
  Node one(dir, 2, 1, base, 600);
  ASSERT_TRUE(reptest::waitUntil([&] {
    return one.handler->getPrimaryIndex() == 0 && zero.handler->channelStatus(1) == AsynchTCP::kEstablished;
  }));
  EXPECT_TRUE(one.log.contains("AsynchTCP::do_connect(): connecting to tracker 127.0.0.1:" + std::to_string(base + 1)));
  EXPECT_TRUE(zero.log.contains("AsynchTCP::do_listen(): accepted a connection on port " + std::to_string(base + 1) +
                                " from host 127.0.0.2\n"));
  EXPECT_TRUE(one.log.contains(std::string(kPrimaryChange) + "0 (127.0.0.1)\n"));
  EXPECT_FALSE(one.handler->isPrimary());
  EXPECT_TRUE(zero.handler->isPrimary());

  // Several pieces, the last one short.
  const std::string content = reptest::sampleContent(3 * 10240 + 123, 7);
  testutil::writeFile(zero.backupFile, content);
  zero.handler->distributeBakfile();
  ASSERT_TRUE(reptest::waitUntil([&] { return !one.state.loaded().empty(); }));
  EXPECT_TRUE(one.state.loaded().front() == content);
  EXPECT_TRUE(one.log.contains("ReplicationHandler::pick_bakfile(): bak-file received, load it\n"));
  EXPECT_TRUE(zero.log.contains("ReplicationHandler::send_file(): sending " + zero.backupFile + " (file_len: " +
                                std::to_string(content.size()) + ", type_2: false) to 127.0.0.2\n"));
  EXPECT_TRUE(zero.log.contains("done with sending the file " + zero.backupFile + " to 127.0.0.2\n"));

  // Keep-alives flow both ways and tracker 0 never saw another primary.
  EXPECT_TRUE(one.log.waitFor("received a keep-alive from 127.0.0.1\n"));
  EXPECT_TRUE(zero.log.waitFor("received a keep-alive from 127.0.0.2\n"));
  EXPECT_FALSE(zero.log.contains(kPrimaryChange));
  EXPECT_TRUE(zero.handler->isPrimary());
  EXPECT_EQ(zero.state.saves(), 0);
  EXPECT_EQ(one.state.saves(), 0);
}

TEST_F(ReplicationHandlerTest, ConnectionTableIsWrittenOnlyWhenItChanges) {
  const std::string down = std::string(kTableEntry) + "\t ** 127.0.0.1: 1 (myself)\n\t ** 127.0.0.2: 0\n";
  const std::string up = std::string(kTableEntry) + "\t ** 127.0.0.1: 1 (myself)\n\t ** 127.0.0.2: 1\n";
  Node zero(dir, 2, 0, base, 600);
  auto waitPolls = [&](uint64_t more) {
    const uint64_t target = zero.handler->pollCount() + more;
    return reptest::waitUntil([&] { return zero.handler->pollCount() >= target; });
  };
  ASSERT_TRUE(waitPolls(3));
  EXPECT_EQ(zero.log.count(kTableEntry), 1u);
  EXPECT_EQ(zero.log.count(down), 1u);

  auto one = std::make_unique<Node>(dir, 2, 1, base, 600);
  ASSERT_TRUE(reptest::waitUntil([&] { return zero.handler->channelStatus(1) == AsynchTCP::kEstablished; }));
  // Keep-alives go on being logged every heartbeat while the table stays as it is.
  ASSERT_TRUE(zero.log.waitFor("received a keep-alive from 127.0.0.2\n", 3));
  ASSERT_TRUE(waitPolls(3));
  EXPECT_EQ(zero.log.count(up), 1u);
  EXPECT_EQ(zero.log.count(kTableEntry), 2u);

  one.reset();
  ASSERT_TRUE(zero.log.waitFor("tracker 127.0.0.2 is not connected, re-listen for it\n"));
  ASSERT_TRUE(waitPolls(3));
  EXPECT_EQ(zero.log.count(down), 2u);
  EXPECT_EQ(zero.log.count(kTableEntry), 3u);
  // The newest table is the one that holds.
  const std::string text = zero.log.text();
  EXPECT_GT(text.rfind(down), text.rfind(up));
}

TEST_F(ReplicationHandlerTest, SilentTrackerIsDeclaredDownAndListenedForAgain) {
  startWithStandIn(/*heartbeat=*/1000);
  ASSERT_TRUE(node->log.waitFor(
      "ReplicationHandler::check_keep_alives(): tracker 127.0.0.2 is down (have not sent any keep-alive for 2s)\n"));
  EXPECT_TRUE(node->log.waitFor("tracker 127.0.0.2 is not connected, re-listen for it\n"));
  EXPECT_TRUE(node->log.waitFor("listen sock ready on port " + std::to_string(base + 1), 2));
}

TEST_F(ReplicationHandlerTest, UnknownFirstByteBreaksTheChannelUntilItIsReestablished) {
  startWithStandIn(/*heartbeat=*/2000);
  ASSERT_TRUE(reptest::sendBytes(standIn.get(), "x"));
  ASSERT_TRUE(node->log.waitFor(
      "\t**\tWEIRED!!! first byte of received data is x, indicating neither a keep-alive message nor a backup "
      "file --> disconnect and re-connect\n"));
  ASSERT_TRUE(node->log.waitFor("listen sock ready on port " + std::to_string(base + 1), 2));
  connectStandIn();
  ASSERT_TRUE(reptest::sendBytes(standIn.get(), "k"));
  EXPECT_TRUE(node->log.waitFor("received a keep-alive from 127.0.0.2\n"));
}

TEST_F(ReplicationHandlerTest, BackupFileFromATrackerThatIsNotPrimaryIsReadAndDiscarded) {
  startWithStandIn(/*heartbeat=*/2000);
  // The discarded body is full of bytes that would be messages if the stream slipped.
  const std::string body(20000, 'x');
  ASSERT_TRUE(reptest::sendBytes(standIn.get(), reptest::fileHeader('b', body.size()) + body + "k"));
  ASSERT_TRUE(node->log.waitFor("received a keep-alive from 127.0.0.2\n"));
  EXPECT_TRUE(node->log.contains(
      "ReplicationHandler::check_keep_alives(): \t**\tWEIRED!!! received a backup file from 127.0.0.2 while the "
      "primary is 127.0.0.1; ignore the file\n"));
  EXPECT_TRUE(node->log.contains("ReplicationHandler::ignore_bakfile(): read and ignored 20000 bytes from the socket\n"));
  EXPECT_FALSE(node->log.contains("received data is"));
  EXPECT_TRUE(node->state.loaded().empty());
  EXPECT_EQ(node->handler->channelStatus(1), AsynchTCP::kEstablished);
}

TEST_F(ReplicationHandlerTest, TypeTwoFileFromAHigherTrackerIsRefusedByABackup) {
  // Tracker 1 as a handler; tracker 0 played by a plain listening socket.
  // A port found free may be taken by another test process before it is bound: take others.
  tracker::UniqueFd listening = reptest::tcpListen(trackerAddress(0), base + 1);
  for (int attempt = 0; attempt < 5 && !listening.valid(); ++attempt) {
    base = reptest::freePortBase(3);
    listening = reptest::tcpListen(trackerAddress(0), base + 1);
  }
  ASSERT_TRUE(listening.valid());
  node = std::make_unique<Node>(dir, 2, 1, base, 2000);
  standIn = tracker::UniqueFd(::accept(listening.get(), nullptr, nullptr));
  ASSERT_TRUE(standIn.valid());
  ASSERT_TRUE(reptest::waitUntil([&] { return node->handler->getPrimaryIndex() == 0; }));
  ASSERT_TRUE(reptest::sendBytes(standIn.get(), reptest::fileHeader('h', 5) + "hello" + "k"));
  ASSERT_TRUE(node->log.waitFor("received a keep-alive from 127.0.0.1\n"));
  EXPECT_TRUE(node->log.contains("\t**\tWEIRED!!! unexpected type-2 bak-file from 127.0.0.1; ignore it\n"));
  EXPECT_TRUE(node->state.loaded().empty());

  // A 'b' from the primary is taken over.
  ASSERT_TRUE(reptest::sendBytes(standIn.get(), reptest::fileHeader('b', 5) + "state"));
  ASSERT_TRUE(reptest::waitUntil([&] { return !node->state.loaded().empty(); }));
  EXPECT_EQ(node->state.loaded().front(), "state");
}

TEST_F(ReplicationHandlerTest, RequestsPostedBeforeThePollGiveOneTransfer) {
  startWithStandIn(/*heartbeat=*/2000);
  const std::string content = reptest::sampleContent(12345, 9);
  testutil::writeFile(node->backupFile, content);
  // Hold the handler's thread inside a transfer from the stand-in while two requests are posted.
  ASSERT_TRUE(reptest::sendBytes(standIn.get(), reptest::fileHeader('b', 100) + std::string(10, 'k')));
  ASSERT_TRUE(node->log.waitFor("ignoring the file from socket to tracker 127.0.0.2\n"));
  node->handler->distributeBakfile();
  node->handler->distributeBakfile();
  EXPECT_EQ(node->log.count("ReplicationHandler::distribute_bakfile(): the last request-for-distribution is not "
                            "handled yet and is ignored now; replaced by the new one\n"),
            1u);
  ASSERT_TRUE(reptest::sendBytes(standIn.get(), std::string(90, 'k')));

  ASSERT_EQ(nextNonKeepAlive(standIn.get()), 'b');
  const std::string header = reptest::receiveBytes(standIn.get(), 4);
  EXPECT_EQ('b' + header, reptest::fileHeader('b', content.size()));
  EXPECT_TRUE(reptest::receiveBytes(standIn.get(), content.size()) == content);

  const uint64_t polls = node->handler->pollCount();
  ASSERT_TRUE(reptest::waitUntil([&] { return node->handler->pollCount() >= polls + 3; }));
  EXPECT_EQ(node->log.count("ReplicationHandler::send_file(): sending "), 1u);
}

TEST_F(ReplicationHandlerTest, PrimaryHandsItsStateToALowerIndexNewcomer) {
  ReplicationConfig quick;
  quick.handoverIntervalMs = 300;
  Node one(dir, 2, 1, base, 600, quick);
  ASSERT_TRUE(one.log.waitFor("error in connect(): ip_addr=127.0.0.1"));
  ASSERT_TRUE(one.handler->isPrimary());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the shortened quiet time after start-up

  Node zero(dir, 2, 0, base, 600);
  ASSERT_TRUE(reptest::waitUntil([&] { return !zero.state.loaded().empty(); }));
  EXPECT_EQ(zero.state.loaded().front(), "state of tracker 1-0");
  EXPECT_EQ(one.state.saves(), 1);
  EXPECT_TRUE(one.log.contains("ReplicationHandler::handle_failed_conns(): 127.0.0.1 will be the new primary, sending " +
                               one.backupFile + " to it\n"));
  EXPECT_TRUE(one.log.contains("(file_len: 20, type_2: true) to 127.0.0.1\n"));
  ASSERT_TRUE(reptest::waitUntil([&] { return one.handler->getPrimaryIndex() == 0; }));
  EXPECT_TRUE(one.log.contains(std::string(kPrimaryChange) + "0 (127.0.0.1)\n"));
  EXPECT_FALSE(zero.log.contains("WEIRED"));
  EXPECT_TRUE(zero.handler->isPrimary());
}

TEST_F(ReplicationHandlerTest, NoHandOverWithinTheQuietTimeAfterStartUp) {
  Node one(dir, 2, 1, base, 600);  // the production 60 s rule
  Node zero(dir, 2, 0, base, 600);
  ASSERT_TRUE(reptest::waitUntil([&] { return one.handler->getPrimaryIndex() == 0; }));
  EXPECT_FALSE(one.log.contains("will be the new primary"));
  EXPECT_EQ(one.state.saves(), 0);
  EXPECT_TRUE(zero.state.loaded().empty());
}

TEST_F(ReplicationHandlerTest, MiddleTrackerRestartKeepsThePrimaryAndReconnects) {
  ReplicationConfig shared;
  shared.listenOnOwnAddress = true;  // three trackers on one host share port numbers
  Node zero(dir, 3, 0, base, 600, shared);
  auto one = std::make_unique<Node>(dir, 3, 1, base, 600, shared);
  Node two(dir, 3, 2, base, 600, shared);
  auto allUp = [&] {
    return two.handler->channelStatus(0) == AsynchTCP::kEstablished &&
           two.handler->channelStatus(1) == AsynchTCP::kEstablished &&
           one->handler->channelStatus(2) == AsynchTCP::kEstablished && one->handler->getPrimaryIndex() == 0 &&
           two.handler->getPrimaryIndex() == 0;
  };
  ASSERT_TRUE(reptest::waitUntil(allUp));
  const size_t changesBefore = two.log.count(kPrimaryChange);

  one.reset();
  ASSERT_TRUE(reptest::waitUntil([&] { return two.handler->channelStatus(1) != AsynchTCP::kEstablished; }));
  EXPECT_TRUE(two.log.waitFor("tracker 127.0.0.2 is not connected, re-connect to it\n"));
  EXPECT_EQ(two.handler->getPrimaryIndex(), 0);

  one = std::make_unique<Node>(dir, 3, 1, base, 600, shared, /*generation=*/1);
  ASSERT_TRUE(reptest::waitUntil(allUp));
  EXPECT_EQ(two.log.count(kPrimaryChange), changesBefore);
  EXPECT_FALSE(zero.log.contains(kPrimaryChange));
  EXPECT_TRUE(zero.handler->isPrimary());
}

// A lower tracker that stays away: its connect is retried every poll, but the log says so
// once, and counts the repeats when the tracker comes back.
TEST_F(ReplicationHandlerTest, RetriesAgainstATrackerThatIsDownAreLoggedOnce) {
  Node one(dir, 2, 1, base, 600);
  ASSERT_TRUE(reptest::waitUntil([&] { return one.handler->pollCount() >= 12; }));
  EXPECT_EQ(one.log.count("error in connect(): ip_addr=127.0.0.1, err=111\n"), 1u) << one.log.text();
  EXPECT_EQ(one.log.count("tracker 127.0.0.1 is not connected, re-connect to it\n"), 1u);
  EXPECT_TRUE(one.handler->isPrimary());

  Node zero(dir, 2, 0, base, 600);
  ASSERT_TRUE(reptest::waitUntil([&] { return one.handler->getPrimaryIndex() == 0; }));
  EXPECT_TRUE(one.log.waitFor("error in connect(): ip_addr=127.0.0.1, err=111 (repeated "));
}

// A connection that the other side's kernel completed is not yet a live tracker: until a
// keep-alive comes on it, it does not make the other tracker primary.
TEST_F(ReplicationHandlerTest, SilentConnectionDoesNotCountForTheElection) {
  tracker::UniqueFd listening = reptest::tcpListen(trackerAddress(0), base + 1);
  for (int attempt = 0; attempt < 5 && !listening.valid(); ++attempt) {
    base = reptest::freePortBase(3);
    listening = reptest::tcpListen(trackerAddress(0), base + 1);
  }
  ASSERT_TRUE(listening.valid());
  node = std::make_unique<Node>(dir, 2, 1, base, 1000);
  // Never accepted: the connect completes in the backlog and nothing ever answers on it.
  ASSERT_TRUE(reptest::waitUntil([&] { return node->handler->channelStatus(0) == AsynchTCP::kEstablished; }));
  // Once start-up has settled (a heartbeat), the silent tracker is not taken for the primary.
  ASSERT_TRUE(reptest::waitUntil([&] { return node->handler->isPrimary(); }, 3000));
  const uint64_t polls = node->handler->pollCount();
  ASSERT_TRUE(reptest::waitUntil([&] { return node->handler->pollCount() >= polls + 4; }));
  EXPECT_TRUE(node->handler->isPrimary());

  standIn = tracker::UniqueFd(::accept(listening.get(), nullptr, nullptr));
  ASSERT_TRUE(standIn.valid());
  ASSERT_TRUE(reptest::sendBytes(standIn.get(), "k"));
  EXPECT_TRUE(reptest::waitUntil([&] { return node->handler->getPrimaryIndex() == 0; }));
}

// Until its first connects have settled, a tracker with lower-index trackers on its list
// answers as a backup; a connect that is refused settles it at once.
TEST_F(ReplicationHandlerTest, StartUpAnswersAsBackupUntilTheFirstConnectsSettle) {
  tracker::UniqueFd listening = reptest::tcpListen(trackerAddress(0), base + 2);
  for (int attempt = 0; attempt < 5 && !listening.valid(); ++attempt) {
    base = reptest::freePortBase(3);
    listening = reptest::tcpListen(trackerAddress(0), base + 2);
  }
  ASSERT_TRUE(listening.valid());
  // Tracker 2 of three: tracker 0 is a silent listener, tracker 1 is not running at all.
  Node two(dir, 3, 2, base, 2000);
  EXPECT_FALSE(two.handler->isPrimary());
  EXPECT_EQ(two.handler->getPrimaryIndex(), 0);
  // Tracker 0 never speaks: a heartbeat after start the tracker stops waiting for it.
  EXPECT_TRUE(reptest::waitUntil([&] { return two.handler->isPrimary(); }, 5000));
  EXPECT_TRUE(two.log.waitFor(std::string(kPrimaryChange) + "2 (127.0.0.3)\n"));
}

TEST(ReplicationHandlerInstance, ProcessWideHandlerIsCreatedOnce) {
  // Only the first run in a process sees no handler; the handler then lives until the process ends.
  ReplicationHandler* existing = ReplicationHandler::instance();
  static reptest::RecordingState state("unused-database", "unused-database.rcv", "");
  ReplicationHandler* first =
      ReplicationHandler::instance(1, 0, {"127.0.0.1"}, "database.rcv", "database", 10000, &state);
  ASSERT_NE(first, nullptr);
  if (existing != nullptr) {
    EXPECT_EQ(first, existing);
  }
  EXPECT_EQ(ReplicationHandler::instance(), first);
  EXPECT_EQ(ReplicationHandler::instance(3, 2, addressList(3), "x.rcv", "x", 500, &state), first);
  EXPECT_TRUE(first->isPrimary());
}

}  // namespace
