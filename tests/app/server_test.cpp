/*
 * Tests how a server finds its place in a tracker list, how the process settles on its own
 * address, and that building a server has no side effects before start(). The servers work on
 * empty media and peer tables and log into a temporary directory. Standard output is captured
 * around single calls, so each expected text belongs to one step.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/own_peer.h"
#include "app/server.h"
#include "base/logger.h"
#include "monitor/monitor_events.h"
#include "support/empty_tables.h"
#include "support/test_util.h"

using namespace tracker;

namespace {

TEST(Server, FindsItsIndexOrRunsStandalone) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  testutil::NoMedia media;
  LoggingMonitorEvents monitor(log);
  testutil::NoPeers peers;
  const uint32_t a = 0x0A000001, b = 0x0A000002, c = 0x0A000003;
  // List entries are in host byte order while a Peer takes network order, hence htonl(b) here and
  // plain b in the lists.
  const Peer own(htonl(b), 12345);

  Server inList(log, own, media, monitor, peers, 2, {a, b, c}, 300000, 10000);
  EXPECT_EQ(inList.myIndex(), 1);
  EXPECT_TRUE(inList.isPrimary());
  // The server counts itself as primary although a stands before it in the list.
  EXPECT_EQ(inList.getPrimaryIndex(), 1);
  EXPECT_EQ(inList.trackers().size(), 3u);

  testing::internal::CaptureStdout();
  // The given list is dropped when the own address is not in it, and replaced by one that holds
  // only this server. Index 0 is therefore valid, and an empty list ends the same way.
  Server alone(log, own, media, monitor, peers, 2, {a, c}, 300000, 10000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "We are not on the trackerlist, run in standalone mode.\n");
  EXPECT_EQ(alone.myIndex(), 0);
  EXPECT_EQ(alone.trackers(), std::vector<uint32_t>{b});
  EXPECT_TRUE(alone.isPrimary());

  Server empty(log, own, media, monitor, peers, 2, {}, 300000, 10000);
  EXPECT_EQ(empty.myIndex(), 0);
  EXPECT_EQ(empty.trackers(), std::vector<uint32_t>{b});
}

TEST(OwnPeer, FallsBackToTheWildcardAddress) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  const Peer found = makeOwnPeer(log, 4000, uint32_t{htonl(0x0A000001)});
  EXPECT_EQ(found, Peer(htonl(0x0A000001), 4000));
  // A known address is used as given and leaves no log entry.
  EXPECT_EQ(testutil::readFile(log.fileName()), "");

  testing::internal::CaptureStdout();
  // A failed lookup keeps the port and uses address 0. The messages go to standard output and to
  // the log file, and both are checked.
  const Peer wildcard = makeOwnPeer(log, 4000, fail("cannot resolve host name x"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "LOGGER: SEVERE Unable to locate the local socket address: cannot resolve host name x\n"
            "Trying the wild card IP address..\n"
            "LOGGER: WARNING Own address unknown (cannot resolve host name x); using 0.0.0.0. Set OWN_ADDRESS in "
            "[DAEMON] to the address peers and trackers reach this one on\n");
  EXPECT_EQ(wildcard, Peer(0, 4000));
  EXPECT_EQ(wildcard.getTcpEndpoint().port, 4000);
  const std::string text = testutil::readFile(log.fileName());
  EXPECT_NE(text.find("|SEVERE|Unable to locate the local socket address: cannot resolve host name x\n"),
            std::string::npos);
  EXPECT_NE(text.find("|INFO|Trying the wild card IP address..\n"), std::string::npos);
  // The warning names the host name and the address used, at any DEBUG_LEVEL.
  Logger quiet(dir.file("quiet.log"), 5);
  testing::internal::CaptureStdout();
  (void)makeOwnPeer(quiet, 4000, fail("cannot resolve host name x"));
  (void)testing::internal::GetCapturedStdout();
  // An offset of 13 leaves no room for an earlier message, so at level 5 the warning is the first
  // entry in the file.
  EXPECT_EQ(testutil::readFile(quiet.fileName()).find("|WARNING|Own address unknown (cannot resolve host name x); using 0.0.0.0"),
            13u);
}

int threadCount() {
  int n = 0;
  // Linux keeps one entry per thread in this directory, so counting entries counts the threads of
  // this process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Worker threads reach the server through the context the composition root publishes after
// construction: building a server must start nothing, however short its periods, and only
// start() brings up the backup thread.
TEST(Server, ConstructionStartsNoThreadAndWritesNothingUntilStart) {
  testutil::TempDir dir;
  {
    // The database files are looked for in the temporary directory, so the working directory is
    // moved there. The inner block destroys the server before that directory goes.
    testutil::ChangeDir inDir(dir.path());
    Logger log(dir.file("server.log"), 0);
    testutil::NoMedia media;
    LoggingMonitorEvents monitor(log);
    testutil::NoPeers peers;
    const Peer own(htonl(0x0A000001), 12345);
    const int before = threadCount();
    Server server(log, own, media, monitor, peers, 2, {0x0A000001, 0x0A000002}, 1, 50);
    // Gives a thread started by the constructor time to show up or to write a file; both periods
    // above are much shorter than in the other test.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(server.replication(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.file("database")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("database.tmp")));
    EXPECT_TRUE(server.isPrimary());

    server.start(false);
    // Exactly one more thread than before construction: the count was taken with the logger and
    // tables already in place.
    EXPECT_EQ(threadCount(), before + 1);
  }
}

}  // namespace
