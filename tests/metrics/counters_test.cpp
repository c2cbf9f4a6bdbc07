// The counters the metrics read from the parts: access-log lines and rotations, state files
// moved between trackers, and database operations, failures and reconnects.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "accesslog/squid_logger.h"
#include "base/logger.h"
#include "db/dbmgr.h"
#include "replication/asynch_tcp.h"
#include "replication/replicated_state.h"
#include "replication/replication_handler.h"
#include "support/process.h"
#include "support/test_db.h"
#include "support/test_util.h"
#include "support/tracker_fixture.h"

namespace tracker {
namespace {

class OneFileCatalog : public MediaCatalog {
 public:
  std::vector<MediaData> getMedia(const FileId&) override { return {MediaData{"http://m.example/a", 5000, "mp4", ""}}; }
  bool mediaExists(const FileId&) override { return true; }
};

Peer somePeer() {
  const Endpoint e(htonl(0x7F000001), 4000, AF_INET);
  return Peer(e, e, e);
}

TEST(AccessLogCounters, CountLinesWrittenAndRotations) {
  testutil::TempDir dir;
  OneFileCatalog catalog;
  for (bool withWriter : {false, true}) {
    SquidLogger squid(dir.file(withWriter ? "queued.log" : "direct.log"), catalog);
    squid.start();
    if (withWriter) squid.startWriter(4);
    squid.log(somePeer(), FileId(), 1, 1000, 5000);  // a hit and a miss line
    squid.log(somePeer(), FileId(), 2, 0, 5000);     // a hit line
    squid.log(somePeer(), FileId(), 7, 0, 5000);     // no line: not counted
    squid.flush();
    EXPECT_EQ(squid.linesWritten(), 3u) << withWriter;
    EXPECT_EQ(squid.rotations(), 0u);
    squid.rotate();
    squid.rotate();
    EXPECT_EQ(squid.rotations(), 2u);
  }
  // Lines that cannot reach a file are not counted as written.
  SquidLogger lost(dir.file("no-such-dir/access.log"), catalog);
  lost.log(somePeer(), FileId(), 2, 0, 5000);
  EXPECT_EQ(lost.linesWritten(), 0u);
}

// Writes a fixed backup file when asked to save; counts what it is given to load.
class FileState : public ReplicatedState {
 public:
  explicit FileState(std::string file) : file_(std::move(file)) {}
  void saveState() override { testutil::writeFile(file_, "state"); }
  void loadReceived() override { ++loaded; }
  std::atomic<int> loaded{0};

 private:
  std::string file_;
};

TEST(ReplicationCounters, StateFilesSentAndReceivedAreCounted) {
  testutil::TempDir dir;
  std::FILE* logFile = std::fopen(dir.file("replication.log").c_str(), "w");
  ASSERT_NE(logFile, nullptr);
  {
    ReplicationLog log(logFile);
    ReplicationConfig config;
    config.log = &log;
    config.portBase = testutil::freePort(false) - 1;  // tracker 1 reaches tracker 0 on base + 1
    const std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2"};
    FileState zeroState(dir.file("database0"));
    FileState oneState(dir.file("database1"));
    ReplicationHandler zero(2, 0, addresses, dir.file("database0.rcv"), dir.file("database0"), 600, zeroState, config);
    ReplicationHandler one(2, 1, addresses, dir.file("database1.rcv"), dir.file("database1"), 600, oneState, config);
    ASSERT_TRUE(testutil::eventually(10000, [&] {
      return zero.channelStatus(1) == AsynchTCP::kEstablished && one.getPrimaryIndex() == 0;
    }));
    EXPECT_EQ(zero.stateFilesSent(), 0u);
    testutil::writeFile(dir.file("database0"), std::string(25000, 's'));
    zero.distributeBakfile();
    ASSERT_TRUE(testutil::eventually(10000, [&] { return oneState.loaded == 1; }));
    EXPECT_EQ(zero.stateFilesSent(), 1u);
    EXPECT_EQ(one.stateFilesReceived(), 1u);
    EXPECT_EQ(zero.stateFilesReceived(), 0u);
    EXPECT_EQ(one.stateFilesSent(), 0u);
  }
  std::fclose(logFile);
}

TEST(DatabaseCounters, OperationsFailuresAndReconnectsPerOperation) {
  testutil::TestDatabase db;
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  DBMgr mgr(log, db.dsn());
  ASSERT_TRUE(mgr.connect());
  (void)mgr.getMedia(FileId());
  (void)mgr.getMedia(FileId());
  (void)mgr.mediaExists(FileId());
  EXPECT_EQ(mgr.operations(DbOperation::kGetMedia), 2u);
  EXPECT_EQ(mgr.operations(DbOperation::kMediaExists), 1u);
  EXPECT_EQ(mgr.failures(DbOperation::kGetMedia), 0u);
  EXPECT_EQ(mgr.reconnects(), 0u);

  // A statement the database refuses fails its operation but keeps the session.
  db.exec("DROP TABLE `policy`");
  EXPECT_TRUE(mgr.getAllPolicies().empty());
  EXPECT_EQ(mgr.operations(DbOperation::kGetAllPolicies), 1u);
  EXPECT_EQ(mgr.failures(DbOperation::kGetAllPolicies), 1u);
  EXPECT_TRUE(mgr.isConnected());
  EXPECT_EQ(mgr.reconnects(), 0u);

  // A connection the server drops is opened again at once, and the read in hand runs again on it.
  const long long id = db.queryNumber("SELECT `ID` FROM information_schema.PROCESSLIST WHERE `DB` = '" + db.name() +
                                      "' AND `ID` <> CONNECTION_ID() LIMIT 1");
  ASSERT_GT(id, 0);
  db.exec("KILL CONNECTION " + std::to_string(id));
  (void)mgr.getMedia(FileId());
  EXPECT_EQ(mgr.failures(DbOperation::kGetMedia), 0u);
  EXPECT_TRUE(mgr.isConnected());
  EXPECT_EQ(mgr.reconnects(), 1u);
  EXPECT_EQ(mgr.retries(), 1u);
  EXPECT_EQ(mgr.operations(DbOperation::kGetMedia), 3u);

  // Without a server every operation fails at the connect.
  DBMgr nowhere(log, "Driver={MariaDB Unicode};Socket=" + dir.file("no.sock") + ";Database=rivu;User=x;");
  (void)nowhere.lookupGeo(Endpoint());
  EXPECT_EQ(nowhere.operations(DbOperation::kLookupGeo), 1u);
  EXPECT_EQ(nowhere.failures(DbOperation::kLookupGeo), 1u);
  EXPECT_EQ(nowhere.reconnects(), 0u);
  for (size_t i = 0; i < static_cast<size_t>(DbOperation::kCount); ++i) {
    EXPECT_STRNE(dbOperationName(static_cast<DbOperation>(i)), "unknown") << i;
  }
  EXPECT_STREQ(dbOperationName(DbOperation::kTableChangeTimes), "tableChangeTimes");
}

}  // namespace
}  // namespace tracker
