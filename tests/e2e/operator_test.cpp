// What an operator sees of the tracker's failures and of its start-up checks: messages on the
// console and in server.log whatever DEBUG_LEVEL, refusals with their exit status, SIGHUP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "e2e/e2e_util.h"
#include "support/http_client.h"
#include "support/process.h"

namespace e2e {
namespace {

using testutil::ChildProcess;
using testutil::TrackerInstance;

// A socket of this test holding a loopback port, so that the tracker cannot bind it.
class HeldPort {
 public:
  explicit HeldPort(bool udp) : fd_(::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "bind";
    if (!udp && ::listen(fd_, 1) != 0) ADD_FAILURE() << "listen";
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class OperatorTest : public ::testing::Test {
 protected:
  TrackerInstance::Options options(int debugLevel = 5) {
    TrackerInstance::Options o;
    o.dsn = db.dsn();
    o.debugLevel = debugLevel;
    return o;
  }
  // Runs the tracker in dir on this settings.ini until it ends (at most 20 s).
  static int runUntilEnd(const testutil::TempDir& dir, const std::string& settings, std::unique_ptr<ChildProcess>& p) {
    testutil::writeFile(dir.file("settings.ini"), settings);
    p = std::make_unique<ChildProcess>(testutil::binaryPath("tracker"), std::vector<std::string>{}, dir.path());
    return p->wait(20000);
  }
  std::string daemonSection(int port, int monitorPort) const {
    return "[DAEMON]\nDAEMON_PORT=" + std::to_string(port) + "\nMONITOR_PORT=" + std::to_string(monitorPort) +
           "\nDATABASE_DSN=" + db.dsn() + "\n";
  }
  testutil::TestDatabase db;
};

// Mistyped settings are taken as the reading rules say, and the operator is told each one
// on the console and in server.log although DEBUG_LEVEL=5 writes nothing else there.
TEST_F(OperatorTest, SettingsWarningsReachConsoleAndLogAtStart) {
  TrackerInstance::Options o = options(5);
  o.algo = "network";
  o.extraAdvancedSettings = "RECEIVE_THREAD=4\n";
  o.extraDaemonSettings = "CONTENT_BACKUP_INTERVAL=300000ms\n";
  TrackerInstance tracker(o);
  const std::string out = tracker.process().stdoutText();
  const std::vector<std::string> expected = {
      "Setting PEER_MATCH_ALGO=network is not RANDOM, NETWORK or GEOLOCATION (exact case); using GEOLOCATION",
      "Setting RECEIVE_THREAD=4 in [ADVANCED] is not a known key; ignored, the default is used",
      "Setting CONTENT_BACKUP_INTERVAL=300000ms is not a number; using 300000",
  };
  const std::string log = tracker.log();
  for (const std::string& w : expected) {
    EXPECT_NE(out.find("LOGGER: WARNING " + w + "\n"), std::string::npos) << out;
    EXPECT_NE(log.find("|WARNING|" + w + "\n"), std::string::npos) << log;
  }
  // The tracker runs on what was used.
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  EXPECT_TRUE(a.join({fileId(1)}));
}

// Without a handler or a receiver no peer would ever get an answer: the tracker does not
// start, says why, and ends with status 1 before it writes any file.
TEST_F(OperatorTest, SettingsThatCannotServeAreRefusedAtStart) {
  const struct {
    const char* advanced;
    const char* message;
  } cases[] = {
      {"NUM_THREADS=0\n", "Not starting: Setting NUM_THREADS=0 leaves no handler thread to answer peers"},
      {"RECEIVE_THREADS=0\n", "Not starting: Setting RECEIVE_THREADS=0 leaves no socket to receive datagrams on"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::unique_ptr<ChildProcess> p;
    const int status = runUntilEnd(dir, daemonSection(testutil::freePort(true), testutil::freePort(false)) +
                                            "[ADVANCED]\n" + c.advanced, p);
    EXPECT_EQ(status, 1) << c.advanced << p->exitDescription();
    EXPECT_NE(p->stdoutText().find(c.message), std::string::npos) << p->stdoutText();
    EXPECT_FALSE(testutil::fileExists(dir.file("server.log"))) << c.advanced;
  }
}

TEST_F(OperatorTest, PeerPortTakenNamesAddressPortAndReason) {
  HeldPort held(true);
  testutil::TempDir dir;
  std::unique_ptr<ChildProcess> p;
  const int status = runUntilEnd(dir, daemonSection(held.port(), testutil::freePort(false)), p);
  EXPECT_EQ(status, 1) << p->exitDescription();
  EXPECT_NE(p->stdoutText().find("LOGGER: SEVERE Error binding the peer port 0.0.0.0:" + std::to_string(held.port()) +
                                 " (UDP): Address already in use. Program Aborted"),
            std::string::npos)
      << p->stdoutText();
}

// Peers are served without the monitor, so the tracker runs on, but the operator hears of it
// in server.log at any DEBUG_LEVEL and /healthz says degraded with the reason.
TEST_F(OperatorTest, MonitorPortTakenIsAWarningAndDegradesHealth) {
  HeldPort held(false);
  std::unique_ptr<testutil::TempDir> dir;
  const std::string reason =
      "monitor port 127.0.0.1:" + std::to_string(held.port()) + " not bound: Address already in use";
  // Ports found free may be taken by a parallel test before the tracker binds them: then
  // another pair is tried, as the tracker fixture does.
  std::unique_ptr<ChildProcess> p;
  int port = 0, metricsPort = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = testutil::freePort(true);
    metricsPort = testutil::freePort(false);
    dir = std::make_unique<testutil::TempDir>();
    testutil::writeFile(dir->file("settings.ini"),
                        daemonSection(port, held.port()) + "MONITOR_ADDRESS=127.0.0.1\nDEBUG_LEVEL=5\n" +
                            "METRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\n");
    p = std::make_unique<ChildProcess>(testutil::binaryPath("tracker"), std::vector<std::string>{}, dir->path());
    ASSERT_TRUE(testutil::eventually(20000, [&] {
      const std::string out = p->stdoutText();
      return out.find("Metrics on http") != std::string::npos ||
             out.find("Metrics endpoint not started") != std::string::npos || !p->running();
    })) << p->stdoutText() << p->exitDescription();
    const bool lostAPort = p->stdoutText().find("Error binding the peer port") != std::string::npos ||
                           p->stdoutText().find("Metrics endpoint not started") != std::string::npos;
    if (!lostAPort) break;
    p.reset();
  }
  ASSERT_TRUE(p && p->running()) << (p ? p->stdoutText() + p->exitDescription() : "no free ports");
  EXPECT_NE(p->stdoutText().find("LOGGER: WARNING Error binding: " + reason), std::string::npos) << p->stdoutText();
  EXPECT_NE(testutil::readFile(dir->file("server.log")).find("|WARNING|Error binding: " + reason), std::string::npos);
  testutil::HttpReply health;
  EXPECT_TRUE(testutil::eventually(15000, [&] {
    health = testutil::httpRequest("http://127.0.0.1:" + std::to_string(metricsPort) + "/healthz");
    return health.status == 200;
  })) << health.status << " " << health.body;
  EXPECT_EQ(health.body, "degraded: " + reason + "\n");
  TestPeer a("a", "127.0.0.5", Endpoint(htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port), AF_INET));
  EXPECT_TRUE(a.join({fileId(1)}));
}

// As logrotate does it: the logs are moved away and SIGHUP makes the tracker write new ones
// under the old names; it keeps its peers and goes on answering.
TEST_F(OperatorTest, SighupReopensTheLogsAndTheTrackerKeepsAnswering) {
  addMedia(db, fileId(1), "http://media.example/one.mp4", 1000, "mp4", 1);
  addPolicy(db, 1);
  TrackerInstance tracker(options(0));
  TestPeer a("a", "127.0.0.5", tracker.endpoint());
  ASSERT_TRUE(a.join({fileId(1)}));
  a.update(fileId(1), 2, 1000);
  const std::string access = tracker.dir() + "/squid_access.log";
  const std::string serverLog = tracker.dir() + "/server.log";
  ASSERT_TRUE(testutil::eventually(5000, [&] { return !testutil::readFile(access).empty(); }));
  ASSERT_EQ(std::rename(access.c_str(), (access + ".rotated").c_str()), 0);
  ASSERT_EQ(std::rename(serverLog.c_str(), (serverLog + ".rotated").c_str()), 0);

  tracker.process().kill(SIGHUP);
  ASSERT_TRUE(tracker.waitForLog("|INFO|SIGHUP: logs opened again\n", 5000)) << tracker.process().exitDescription();
  EXPECT_TRUE(tracker.process().running()) << tracker.process().exitDescription();

  EXPECT_TRUE(a.query(fileId(1)));
  EXPECT_TRUE(a.heartbeat());
  a.update(fileId(1), 2, 1000);
  EXPECT_TRUE(testutil::eventually(5000, [&] { return !testutil::readFile(access).empty(); }));
  EXPECT_EQ(testutil::readFile(serverLog).find("Creating server object"), std::string::npos);
  EXPECT_NE(testutil::readFile(serverLog + ".rotated").find("Creating server object"), std::string::npos);
  // Still the same run: the peer is known, a stop saves the state as ever.
  tracker.process().kill(SIGTERM);
  EXPECT_EQ(tracker.process().wait(20000), 0) << tracker.process().exitDescription();
}

}  // namespace
}  // namespace e2e
