// The offline account tool as an operator runs it: each command, and each refusal with its
// message and exit status, leaving the accounts as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logger.h"
#include "db/dbmgr.h"
#include "support/process.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace tracker {
namespace {

// Standard output and standard error are kept apart, so a refusal can be shown to print nothing on
// the former.
struct ToolRun {
  int status;
  std::string out, err;
};

// The tool and the checks work on the same database: run() starts the real binary, while
// privilege() and accounts() look at the result from this process. Each test gets its own fixture
// object, so accounts made in one are not counted on in another.
class TrackerAdminTool : public ::testing::Test {
 protected:
  void SetUp() override { testutil::writeFile(dir.file("dsn"), db.dsn()); }

  // The tool with these arguments after the DSN file; env: extra "NAME=value" entries.
  ToolRun run(std::vector<std::string> args, std::vector<std::string> env = {}, const std::string& dsnArg = "") {
    // The DSN argument must come first: {"list"} becomes {"@<dir>/dsn", "list"}. A non-empty
    // dsnArg takes that place unchanged, without the @, which lets a test pass a malformed one.
    // args is a by-value copy, so the caller's vector stays as it was.
    args.insert(args.begin(), dsnArg.empty() ? "@" + dir.file("dsn") : dsnArg);
    testutil::TempDir work;
    // No terminal and an empty stdin: a password must come from the environment or --random.
    testutil::ChildProcess tool(testutil::binaryPath("trackeradmin"), args, work.path(), env);
    // Waiting comes before the output is read, so that the texts hold what the tool wrote up to
    // its end.
    const int status = tool.wait(30000);
    return {status, tool.stdoutText(), tool.stderrText()};
  }
  // Checks a login the way a monitor would, through a DBMgr made for this one call, so nothing is
  // carried over from before the tool's last change. The tests expect the account's level for a
  // right password and 0 for a wrong one.
  int32_t privilege(const std::string& user, const std::string& password) {
    Logger logger(dir.file("check.log"), 0);
    DBMgr mgr(logger, db.dsn());
    return mgr.getMonitorPrivilege(user, password);
  }
  long long accounts() { return db.queryNumber("SELECT COUNT(*) FROM `users`"); }

  testutil::TestDatabase db;
  testutil::TempDir dir;
};

TEST_F(TrackerAdminTool, EachCommandDoesItsOneThing) {
  // The steps build on each other and cannot be reordered: ann starts at level 2, gets two new
  // passwords, rises to 3, is replaced at level 1 and is then deleted. The space in the password
  // shows that it arrives whole.
  ToolRun add = run({"add", "ann", "2"}, {"TRACKER_ADMIN_PASSWORD=first pw"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(add.out, "Account ann saved with level 2.\n");
  ToolRun random = run({"add", "root", "3", "--random"});
  ASSERT_EQ(random.status, 0) << random.err;
  const std::string marker = "Password for root (shown only now): ";
  // rfind with position 0 matches only at the very start, so this is a prefix test. It has to hold
  // before the substr below, which would throw on output shorter than the marker.
  ASSERT_EQ(random.out.rfind(marker, 0), 0u) << random.out;
  // The password is the 24 characters after the marker; whatever follows, such as the line end, is
  // left out.
  const std::string generated = random.out.substr(marker.size(), 24);
  EXPECT_EQ(privilege("root", generated), 3);

  ToolRun list = run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("ann"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("root"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("pbkdf2"), std::string::npos) << "no hash is shown";

  ToolRun passwd = run({"passwd", "ann"}, {"TRACKER_ADMIN_PASSWORD=second pw"});
  ASSERT_EQ(passwd.status, 0) << passwd.err;
  EXPECT_EQ(privilege("ann", "second pw"), 2);  // the level is kept
  EXPECT_EQ(privilege("ann", "first pw"), 0);
  ToolRun passwdRandom = run({"passwd", "ann", "--random"});
  ASSERT_EQ(passwdRandom.status, 0) << passwdRandom.err;
  // Logging in with the printed password proves that it is the stored one, and the level 2 that
  // --random did not touch it.
  EXPECT_EQ(privilege("ann", passwdRandom.out.substr(std::string("Password for ann (shown only now): ").size(), 24)),
            2);

  ToolRun level = run({"set-level", "ann", "3"});
  ASSERT_EQ(level.status, 0) << level.err;
  EXPECT_EQ(level.out, "Account ann now has level 3.\n");
  // ann exists at level 3 here, so --replace is needed; the new password and level 1 both take
  // effect.
  ToolRun replace = run({"add", "ann", "1", "--replace"}, {"TRACKER_ADMIN_PASSWORD=third pw"});
  ASSERT_EQ(replace.status, 0) << replace.err;
  EXPECT_EQ(privilege("ann", "third pw"), 1);

  ToolRun del = run({"delete", "ann"});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "Account ann deleted.\n");
  // Only root is left, so the deletion took ann alone.
  EXPECT_EQ(accounts(), 1);
}

TEST_F(TrackerAdminTool, RefusalsSayWhyAndChangeNothing) {
  // This is the one account the refusals could damage; its level and password are checked again at
  // the end.
  ASSERT_EQ(run({"add", "admin", "3"}, {"TRACKER_ADMIN_PASSWORD=pw"}).status, 0);
  const std::string dsnFile = dir.file("dsn");
  // Status 1 is for a well-formed command that is refused, 2 for a wrong command line. Most rows
  // that would need a password give --random, so the refusal seen is the one meant and not the
  // missing password.
  const struct {
    std::vector<std::string> args;
    std::string dsnArg;  // empty: @dsn
    int status;
    std::string err;  // the first line of standard error
  } cases[] = {
      {{"add", "admin", "3", "--random"}, "", 1, "trackeradmin: account admin exists already; give --replace to replace it"},
      {{"add", "ops", "7", "--random"}, "", 1, "trackeradmin: level 7 is not 1, 2 or 3: no account of it could log in"},
      {{"add", "ops", "0", "--random"}, "", 1, "trackeradmin: level 0 is not 1, 2 or 3: no account of it could log in"},
      {{"set-level", "admin", "4"}, "", 1, "trackeradmin: level 4 is not 1, 2 or 3: no account of it could log in"},
      {{"set-level", "nosuch", "2"}, "", 1, "trackeradmin: no account nosuch"},
      {{"delete", "nosuch"}, "", 1, "trackeradmin: no account nosuch"},
      {{"passwd", "nosuch", "--random"}, "", 1, "trackeradmin: no account nosuch"},
      {{"passwd", "admin"}, "", 1, "trackeradmin: no password: set TRACKER_ADMIN_PASSWORD, give a line on stdin or --random"},
      {{"list"}, dsnFile, 1, "trackeradmin: \"" + dsnFile + "\" is not a connection string; to read one from this file, give @" + dsnFile},
      {{"list"}, "nonsense", 1, "trackeradmin: \"nonsense\" is not a connection string (KEY=value;...) nor @FILE"},
      {{"remove", "admin"}, "", 2, "trackeradmin: unknown command remove"},
      {{"delete"}, "", 2, "trackeradmin: delete takes 1 argument(s), got 0"},
      {{"delete", "admin", "--random"}, "", 2, "trackeradmin: delete takes no --random"},
  };
  for (const auto& c : cases) {
    ToolRun r = run(c.args, {}, c.dsnArg);
    EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
    // Only the first line is compared. Without a line end, find gives npos and substr takes the
    // whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
    EXPECT_EQ(r.out, "");
  }
  // A count of 1 shows that no ops account got in and that admin was not deleted; the login below
  // shows its password and level unchanged.
  EXPECT_EQ(accounts(), 1);
  EXPECT_EQ(privilege("admin", "pw"), 3);
}

}  // namespace
}  // namespace tracker
