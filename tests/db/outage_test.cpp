// The database going away and coming back under a running DBMgr, on a private server
// instance of its own so that other tests keep theirs; and the account tool.
#include <gtest/gtest.h>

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

TEST(DatabaseOutage, OperationsFailQuietlyThenReconnect) {
  PrivateServer server;
  ASSERT_TRUE(server.started());
  testutil::TempDir dir;
  Logger logger(dir.file("server.log"), 0);
  DBMgr mgr(logger, server.dsn());
  ASSERT_TRUE(mgr.connect());
  uint8_t bytes[FileId::kSize] = {0x42};
  const FileId id(bytes);
  ASSERT_TRUE(mgr.insertMedia({MediaData{"http://media.example/x", 10, "mp4", id.toString()}}, 0));

  ASSERT_TRUE(server.stop());
  EXPECT_TRUE(mgr.getMedia(id).empty());  // the lost connection shows here
  EXPECT_FALSE(mgr.isConnected());
  std::string log = testutil::readFile(logger.fileName());
  EXPECT_EQ(occurrences(log, "|WARNING|Exception thrown\n"), 1u);

  EXPECT_FALSE(mgr.mediaExists(id));  // down: one failed connection attempt, no INFO
  log = testutil::readFile(logger.fileName());
  EXPECT_EQ(occurrences(log, "|WARNING|Exception thrown\n"), 2u);
  EXPECT_EQ(occurrences(log, "|INFO|Connected to the database."), 1u);

  ASSERT_TRUE(server.start());
  const auto rows = mgr.getMedia(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].url, "http://media.example/x");
  EXPECT_TRUE(mgr.isConnected());
  log = testutil::readFile(logger.fileName());
  EXPECT_EQ(occurrences(log, "|INFO|Connected to the database."), 2u);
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
