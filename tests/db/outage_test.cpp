// The database going away and coming back under a running DBMgr, on a private server
// instance of its own so that other tests keep theirs; and the account tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "db/dbmgr.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace tracker {
namespace {

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

using testutil::PrivateServer;

// At the packaged DEBUG_LEVEL (5: above SEVERE) the outage still gives one line when it
// starts and one when it ends, on the console and in the file, with the driver's message and
// the node; the operations in between fail quietly.
TEST(DatabaseOutage, LostAndRegainedEachGiveOneLineAtAnyLevel) {
  PrivateServer server;
  ASSERT_TRUE(server.started());
  testutil::TempDir dir;
  Logger logger(dir.file("server.log"), 5);
  std::FILE* console = std::fopen(dir.file("console").c_str(), "w+");
  ASSERT_NE(console, nullptr);
  logger.setConsole(console);
  DBMgr mgr(logger, server.dsn());
  ASSERT_TRUE(mgr.connect());
  const std::string node = mgr.node();
  uint8_t bytes[FileId::kSize] = {0x42};
  const FileId id(bytes);
  ASSERT_TRUE(mgr.insertMedia({MediaData{"http://media.example/x", 10, "mp4", id.toString()}}, 0));

  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(mgr.getMedia(id).empty());  // the lost connection shows here
  EXPECT_FALSE(mgr.isConnected());
  EXPECT_FALSE(mgr.mediaExists(id));  // still down: no further line
  EXPECT_TRUE(mgr.getMedia(id).empty());
  std::fflush(console);
  std::string log = testutil::readFile(logger.fileName());
  std::string out = testutil::readFile(dir.file("console"));
  const std::string lost = "Database unreachable: session on " + node + " lost: Server has gone away (SQL state 08S01, error 2006); " +
                           node + ": Can't connect to local server through socket '" + node + "'";
  EXPECT_EQ(occurrences(log, "|WARNING|"), 1u) << log;
  EXPECT_EQ(occurrences(log, "|WARNING|" + lost), 1u) << log;
  EXPECT_EQ(occurrences(out, "LOGGER: WARNING " + lost), 1u) << out;

  ASSERT_TRUE(server.start());
  const auto rows = mgr.getMedia(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].url, "http://media.example/x");
  EXPECT_TRUE(mgr.isConnected());
  EXPECT_TRUE(mgr.mediaExists(id));
  std::fflush(console);
  log = testutil::readFile(logger.fileName());
  out = testutil::readFile(dir.file("console"));
  EXPECT_EQ(occurrences(log, "|WARNING|"), 2u) << log;
  EXPECT_EQ(occurrences(log, "|WARNING|Database reachable again: connected to " + node + "\n"), 1u) << log;
  EXPECT_EQ(occurrences(out, "LOGGER: WARNING Database reachable again: connected to " + node + "\n"), 1u) << out;
  EXPECT_EQ(occurrences(out, "Connected to the database. Node: " + node + "\n"), 2u) << out;
  std::fclose(console);
}

// Unreachable from the start: one line naming the node and the driver's words.
TEST(DatabaseOutage, UnreachableAtStartGivesOneLineAtAnyLevel) {
  testutil::TempDir dir;
  Logger logger(dir.file("server.log"), 5);
  std::FILE* console = std::fopen(dir.file("console").c_str(), "w+");
  ASSERT_NE(console, nullptr);
  logger.setConsole(console);
  DBMgr mgr(logger, "Driver={MariaDB Unicode};Server=127.0.0.1:1,;Database=rivu;User=tracker;Password=x;");
  EXPECT_FALSE(mgr.connect());
  EXPECT_FALSE(mgr.connect());
  std::fflush(console);
  // The system's reason in brackets varies (refused, or still in progress).
  const std::string line = "Database unreachable: 127.0.0.1:1: Can't connect to server on '127.0.0.1' (";
  const std::string log = testutil::readFile(logger.fileName());
  const std::string out = testutil::readFile(dir.file("console"));
  EXPECT_EQ(occurrences(log, "|WARNING|"), 1u) << log;
  EXPECT_EQ(occurrences(log, "|WARNING|" + line), 1u) << log;
  EXPECT_NE(log.find(") (SQL state HY000, error 2002)"), std::string::npos) << log;
  EXPECT_EQ(occurrences(out, "LOGGER: WARNING " + line), 1u) << out;
  std::fclose(console);
}

TEST(TrackerAdmin, AddsHashedAccounts) {
  testutil::TestDatabase db;
  testutil::TempDir dir;
  testutil::writeFile(dir.file("dsn"), db.dsn());
  const std::string tool = testutil::binaryPath("trackeradmin") + " @" + dir.file("dsn");

  ASSERT_EQ(std::system(("echo 'typed pw' | " + tool + " add ann 2 >/dev/null").c_str()), 0);
  // Adding again replaces the account only when asked to.
  ASSERT_NE(std::system(("echo 'second pw' | " + tool + " add ann 3 >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system(("echo 'second pw' | " + tool + " add ann 3 --replace >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((tool + " add root 3 --random >" + dir.file("out")).c_str()), 0);
  const std::string out = testutil::readFile(dir.file("out"));
  const std::string marker = "(shown only now): ";
  const auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string generated = out.substr(at + marker.size(), 24);

  EXPECT_EQ(db.queryNumber("SELECT COUNT(*) FROM `users` WHERE `password` LIKE 'pbkdf2-sha256$%'"),
            2);
  Logger logger(dir.file("server.log"), 0);
  DBMgr mgr(logger, db.dsn());
  EXPECT_EQ(mgr.getMonitorPrivilege("ann", "second pw"), 3);
  EXPECT_EQ(mgr.getMonitorPrivilege("ann", "typed pw"), 0);
  EXPECT_EQ(mgr.getMonitorPrivilege("root", generated), 3);

  EXPECT_NE(std::system((tool + " add nobody 1 </dev/null 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((tool + " remove ann 2>/dev/null").c_str()), 0);
}

}  // namespace
}  // namespace tracker
