// What an operator sees of the database from the tracker's console at the packaged
// DEBUG_LEVEL (5, above every level): the database unreachable at start, back again, and
// lost while running, each one line with the driver's message and the node, on the console
// and in server.log, however many of the tracker's connections run into it.
#include "e2e/e2e_util.h"
#include "support/test_util.h"

namespace e2e {
namespace {

using testutil::countOf;

TEST(DatabaseAlerts, UnreachableAtStartBackAndLostWhileRunningEachGiveOneLine) {
  testutil::PrivateServer server;
  ASSERT_TRUE(server.started());
  const std::string dsn = server.dsn();
  const std::string socket = dsn.substr(dsn.find("Socket=") + 7, dsn.find(';', dsn.find("Socket=")) - dsn.find("Socket=") - 7);
  ASSERT_TRUE(server.stop());

  testutil::TrackerInstance::Options o;
  o.dsn = dsn;
  o.debugLevel = 5;
  o.extraDaemonSettings = "CATALOGUE_REFRESH=200\n";
  testutil::TrackerInstance tracker(o);
  struct {
    testutil::TrackerInstance& t;
    std::string text() const { return t.process().stdoutText(); }
  } out{tracker};
  const std::string unreachable = "LOGGER: WARNING Database unreachable: " + socket +
                                  ": Can't connect to local server through socket '" + socket +
                                  "' (2) (SQL state HY000, error 2002)";
  ASSERT_TRUE(tracker.process().waitForOutput(unreachable, 10000)) << out.text();
  // The handlers, the catalogue and the location table each keep trying meanwhile.
  ASSERT_TRUE(tracker.waitForLog("|WARNING|Database unreachable: " + socket, 10000)) << tracker.log();

  ASSERT_TRUE(server.start());
  const std::string back = "LOGGER: WARNING Database reachable again: connected to " + socket;
  ASSERT_TRUE(tracker.process().waitForOutput(back, 20000)) << out.text();
  ASSERT_TRUE(tracker.process().waitForOutput("Catalogue loaded", 20000)) << out.text();

  ASSERT_TRUE(server.stop());
  const std::string lost = "LOGGER: WARNING Database unreachable: session on " + socket + " lost: ";
  ASSERT_TRUE(tracker.process().waitForOutput(lost, 20000)) << out.text();
  ASSERT_TRUE(tracker.process().running()) << tracker.process().exitDescription();

  const std::string console = out.text();
  EXPECT_EQ(countOf(console, unreachable), 1) << console;
  EXPECT_EQ(countOf(console, back), 1) << console;
  EXPECT_EQ(countOf(console, lost), 1) << console;
  EXPECT_EQ(countOf(console, "LOGGER: WARNING Database "), 3) << console;
  const std::string log = tracker.log();
  EXPECT_EQ(countOf(log, "|WARNING|Database unreachable: "), 2) << log;
  EXPECT_EQ(countOf(log, "|WARNING|Database reachable again: "), 1) << log;
  // Nothing else of the database at this level.
  EXPECT_EQ(countOf(log, "|WARNING|Database "), 3) << log;
}

}  // namespace
}  // namespace e2e
