// Logins, reused walks, the page's files and the sampler of the dashboard service, with a
// fake tracker behind it; the routes also over the real HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/logger.h"
#include "dashboard/dashboard_login.h"
#include "dashboard/dashboard_sampler.h"
#include "dashboard/dashboard_service.h"
#include "dashboard_test_util.h"
#include "metrics/metrics_endpoint.h"
#include "support/held_calls.h"
#include "support/process.h"
#include "support/test_util.h"

namespace tracker {
namespace {

using nlohmann::json;

// A verifier over one account, counting how often the slow check runs.
struct Accounts {
  // Read by the verifier at each check, so a test that changes the password or level between two
  // calls changes the outcome of the next slow check, not of logins already remembered.
  std::string user = "viewer";
  std::string password = "right";
  int level = 1;
  std::atomic<int> checks{0};
  // The lambda keeps a pointer to this object, so the Accounts must outlive the login or service
  // that holds the verifier. The fixtures ensure this by keeping it as a member, while logins and
  // services are locals of the test body.
  DashboardLogin::Verifier verifier() {
    return [this](const std::string& u, const std::string& p) {
      // Counted before the comparison, so right and wrong passwords both count. An unchanged
      // counter therefore shows that a login was answered without the slow check.
      ++checks;
      // 0 means refused. With level set to 0 the right password gives the same answer as a wrong
      // one.
      return u == user && p == password ? level : 0;
    };
  }
};

// Runs the login check on a clock that the tests move by hand, so that lockouts and remembered
// logins run out without sleeping.
class LoginTest : public ::testing::Test {
 protected:
  // Each call gives a login with tables of its own, but all of them share the fixture's log,
  // accounts and clock.
  DashboardLogin make(DashboardLogin::Options o = {}) {
    return DashboardLogin(log, accounts.verifier(), o, [this] { return now.load(); });
  }
  testutil::TempDir dir;
  Logger log{dir.file("server.log"), 0};
  Accounts accounts;
  // In milliseconds: the 60 s lockout ends when this has moved by 60000. Atomic because the
  // parallel test reads it from many threads.
  std::atomic<int64_t> now{1000000};
};

// Checks the bound of five failures and both sides of the moment when the lockout ends.
TEST_F(LoginTest, FiveFailuresShutTheAddressOutForTheLockoutOnly) {
  DashboardLogin login = make();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(login.check("viewer", "guess" + std::to_string(i), "10.0.0.9"));
  EXPECT_EQ(accounts.checks, 5);
  EXPECT_TRUE(login.lockedOut("10.0.0.9"));
  // Refused without a check, the right password too.
  EXPECT_FALSE(login.check("viewer", "right", "10.0.0.9"));
  // The counter must stay at 5 after this try and the one before it: a locked out address costs no
  // slow check.
  EXPECT_FALSE(login.check("viewer", "guess9", "10.0.0.9"));
  EXPECT_EQ(accounts.checks, 5);
  // Other addresses are not touched.
  EXPECT_TRUE(login.check("viewer", "right", "10.0.0.10"));
  // One millisecond before the end. The refused try that follows must not start the lockout again,
  // since 1 ms later, at 60000, the address is open.
  now += 59999;
  EXPECT_FALSE(login.check("viewer", "right", "10.0.0.9"));
  now += 1;
  EXPECT_FALSE(login.lockedOut("10.0.0.9"));
  EXPECT_TRUE(login.check("viewer", "right", "10.0.0.9"));
  const std::string text = testutil::readFile(log.fileName());
  EXPECT_NE(text.find("|WARNING|Dashboard logins from 10.0.0.9 refused for 60 s after 5 failed logins"),
            std::string::npos) << text;
  EXPECT_NE(text.find("|WARNING|Dashboard login of user \"viewer\" from 10.0.0.9 failed"), std::string::npos);
}

// Eight failures in all, but the success between them splits them into four and four, so the bound
// of five is not reached.
TEST_F(LoginTest, ASuccessClearsTheFailuresAndOldFailuresFade) {
  DashboardLogin login = make();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(login.check("viewer", "x", "a"));
  EXPECT_TRUE(login.check("viewer", "right", "a"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(login.check("viewer", "y", "a"));
  EXPECT_FALSE(login.lockedOut("a"));
  now += 60000;  // a lockout's length after the last failure
  // Without fading this would be the fifth failure since the success and would lock the address
  // out. After 60000 ms the four old ones no longer count.
  EXPECT_FALSE(login.check("viewer", "z", "a"));
  EXPECT_FALSE(login.lockedOut("a")) << "one fresh failure, not the fifth";
}

TEST_F(LoginTest, ASuccessIsRememberedBrieflyAndNeverForTheWrongPassword) {
  DashboardLogin login = make();
  EXPECT_TRUE(login.check("viewer", "right", "a"));
  // The address alternates, so a remembered login is not tied to the address it first came from.
  // All 21 logins together cost one check.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(login.check("viewer", "right", i % 2 ? "a" : "b"));
  EXPECT_EQ(accounts.checks, 1) << "one hash and one query for a polling page";
  EXPECT_FALSE(login.check("viewer", "righ", "a"));
  // Joined without a separator, "viewe" and "rright" give the same text as "viewer" and "right".
  // Both wrong logins must reach the verifier, which makes 1 + 2 = 3 checks.
  EXPECT_FALSE(login.check("viewe", "rright", "a")) << "user and password are not just run together";
  EXPECT_EQ(accounts.checks, 3);

  // A changed password or level takes effect once the remembered login runs out.
  accounts.password = "new";
  // The login was remembered at 1000000, so at 1009999 the old password still passes from memory.
  // That hit must not extend the time: at 1010000 the verifier is asked again and refuses.
  now += 9999;
  EXPECT_TRUE(login.check("viewer", "right", "a"));
  now += 1;
  EXPECT_FALSE(login.check("viewer", "right", "a"));
  EXPECT_TRUE(login.check("viewer", "new", "a"));
  // "new" was remembered just now with level 1. Only after a further 10000 ms does the lowered
  // level show.
  accounts.level = 0;
  now += 10000;
  EXPECT_FALSE(login.check("viewer", "new", "a"));
}

TEST_F(LoginTest, AnAccountBelowLevelOneIsRefusedAndCountsAsAFailure) {
  accounts.level = 0;
  DashboardLogin login = make();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(login.check("viewer", "right", "c"));
  EXPECT_TRUE(login.lockedOut("c"));
  accounts.level = 2;
  // A fresh login object, because address "c" is still locked out in the first one. Failures are
  // kept per object.
  DashboardLogin higher = make();
  EXPECT_TRUE(higher.check("viewer", "right", "c"));
}

TEST_F(LoginTest, ParallelGuessesCannotPassTheBound) {
  // A slow verifier: many guesses from one address are in flight at once.
  std::atomic<int> slowChecks{0};
  DashboardLogin login(
      log,
      [&](const std::string&, const std::string&) {
        // Counted before the sleep, so a check that is still running is included.
        ++slowChecks;
        // Keeps each check open long enough for the 16 threads to overlap. A bound that looked
        // only at finished failures would let them all through.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
      },
      DashboardLogin::Options{}, [this] { return now.load(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { EXPECT_FALSE(login.check("viewer", "guess" + std::to_string(i), "d")); });
  }
  for (auto& t : threads) t.join();
  // At most five and not exactly five: what matters is that tries still under way count towards
  // the bound.
  EXPECT_LE(slowChecks, 5);
  EXPECT_TRUE(login.lockedOut("d"));
}

// The table sizes are not visible here. The test overfills both tables and checks that counting
// and logging in still work.
TEST_F(LoginTest, TheTablesStayBounded) {
  DashboardLogin::Options o;
  o.maxAddresses = 8;
  o.maxCached = 4;
  DashboardLogin login = make(o);
  // 100 addresses with one failure each in a table of 8. Making room must not drop the newest, so
  // addr99 keeps its first failure and needs only four more to be locked out.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(login.check("viewer", "x", "addr" + std::to_string(i)));
  // The newest addresses are still counted.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(login.check("viewer", "x", "addr99"));
  EXPECT_TRUE(login.lockedOut("addr99"));
  for (int i = 0; i < 10; ++i) {
    // A new password each time makes each login a new entry, so ten successes pass through a
    // memory of four.
    accounts.password = "p" + std::to_string(i);
    EXPECT_TRUE(login.check("viewer", accounts.password, "z"));
  }
}

// Runs the service on a fake tracker. Most tests call api() and page() directly, without
// credentials; the login is asked for on the HTTP routes only.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::writeFile(dir.file("index.html"), "<!doctype html><title>t</title>");
    testutil::writeFile(dir.file("dashboard.js"), "console.log(1)");
    testutil::writeFile(dir.file(".secret"), "hidden");
    testutil::writeFile(outside.file("passwd"), "root:x:0:0");
    // File 2 has the larger count but stands second, and only file 2 has details. This lets the
    // tests see the sorting and the empty name of file 1.
    source.held = {{fileId(1), 2}, {fileId(2), 5}};
    source.described = {{fileId(2), {"two.mp4", 99}}};
    PlaceCount paris;
    paris.city = "Paris";
    paris.country = "FR";
    paris.latitude = 48.85;
    paris.longitude = 2.35;
    paris.peers = 3;
    // No city or country: these 2 peers are reported as unlocatedPeers and not as a group.
    PlaceCount unknown;
    unknown.peers = 2;
    source.where = {paris, unknown};
  }
  // The number goes into the last byte, so ids differ for n from 0 to 255.
  static FileId fileId(int n) {
    uint8_t b[16] = {0};
    b[15] = static_cast<uint8_t>(n);
    return FileId(b);
  }
  DashboardService::Options options(int64_t snapshotMs = 1000) {
    DashboardService::Options o;
    o.filesDir = dir.path();
    o.snapshotMs = snapshotMs;
    // A short period, so that tests waiting for a few samples finish quickly.
    o.samplePeriodMs = 20;
    return o;
  }
  HttpRequest request(const std::string& path) {
    HttpRequest r;
    r.method = "GET";
    r.path = path;
    return r;
  }

  testutil::TempDir dir;
  testutil::TempDir outside;
  testutil::TempDir logDir;
  Logger log{logDir.file("server.log"), 0};
  // The sampler reads this from its own thread while a service exists. Changes to the totals need
  // its mutex.
  dashtest::FakeSource source;
  Accounts accounts;
};

TEST_F(ServiceTest, WalksAreReusedForTheSnapshotTime) {
  DashboardService service(log, source, accounts.verifier(), options(60000));
  const json first = json::parse(service.api(request("/api/files")).body);
  ASSERT_EQ(first["files"].size(), 2u);
  EXPECT_EQ(first["files"][0]["name"], "two.mp4");
  EXPECT_EQ(first["files"][0]["bytes"], 99);
  EXPECT_EQ(first["files"][1]["name"], "");
  // Must stay out of the answers until a new walk is made.
  source.held.push_back({fileId(3), 9});
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(json::parse(service.api(request("/api/files")).body), first);
    service.api(request("/api/locations"));
  }
  EXPECT_EQ(source.fileWalks, 1);
  EXPECT_EQ(source.placeWalks, 1);

  // A second service has a snapshot of its own. With time 0 its two requests make two walks, which
  // brings the count from 1 to 3.
  DashboardService fresh(log, source, accounts.verifier(), options(0));
  EXPECT_EQ(json::parse(fresh.api(request("/api/files")).body)["files"].size(), 3u);
  fresh.api(request("/api/files"));
  EXPECT_EQ(source.fileWalks, 3) << "no reuse with a snapshot time of 0";
}

TEST_F(ServiceTest, TheSamplerFillsTheRingAndStopsWithTheService) {
  int reads = 0;
  {
    // In a block of its own, so that its destructor, which must stop the sampler, runs before the
    // reads are compared.
    DashboardService service(log, source, accounts.verifier(), options());
    ASSERT_TRUE(testutil::eventually(5000, [&] { return service.samples().size() >= 3; }));
    {
      std::lock_guard<std::mutex> g(source.mutex);  // the sampler reads it meanwhile
      source.totals.peers = 42;
    }
    ASSERT_TRUE(testutil::eventually(5000, [&] {
      const json j = json::parse(service.api(request("/api/timeseries")).body);
      // The empty check comes first because back() on an empty array is undefined. The newest
      // sample is polled for, since samples taken before the change hold the old value.
      return !j["peers"].empty() && j["peers"].back() == 42;
    }));
  }
  {
    // Counted once the service is gone: a sample may still be taken up to its stop.
    std::lock_guard<std::mutex> g(source.mutex);
    reads = source.counterReads;
  }
  // Five sample periods of 20 ms, enough for a sampler still running to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> g(source.mutex);
  EXPECT_EQ(source.counterReads, reads) << "no sample after the service is gone";
}

TEST_F(ServiceTest, TimeseriesArguments) {
  DashboardService service(log, source, accounts.verifier(), options());
  // With samples present, the empty answers below come from the arguments and not from an empty
  // ring.
  ASSERT_TRUE(testutil::eventually(5000, [&] { return service.samples().size() >= 4; }));
  HttpRequest r = request("/api/timeseries");
  r.query["seconds"] = "0";
  EXPECT_TRUE(json::parse(service.api(r).body)["time"].empty());
  r.query["seconds"] = "3600";
  r.query["since"] = "99999999999999";
  EXPECT_TRUE(json::parse(service.api(r).body)["time"].empty());
  // A sign, an exponent, nothing, a leading space, and 21 digits that do not fit in 64 bits.
  // "seconds" stays valid, so "since" alone causes the 400.
  for (const char* bad : {"-1", "1e3", "", " 5", "123456789012345678901"}) {
    r.query["since"] = bad;
    EXPECT_EQ(service.api(r).status, 400) << bad;
  }
  EXPECT_EQ(service.api(request("/api/")).status, 404);
  EXPECT_EQ(service.api(request("/api/summary/x")).status, 404);
}

// The locality answer covers the window asked for, at most the ring's hour.
TEST_F(ServiceTest, LocalityArguments) {
  {
    // Set before the service starts, so each sample holds 7. The total since start is then 7,
    // while the difference within the window is 0.
    std::lock_guard<std::mutex> g(source.mutex);
    source.totals.locality.answers = 7;
  }
  DashboardService service(log, source, accounts.verifier(), options());
  ASSERT_TRUE(testutil::eventually(5000, [&] { return service.samples().size() >= 3; }));
  HttpRequest r = request("/api/locality");
  const json j = json::parse(service.api(r).body);
  EXPECT_EQ(j["sinceStart"]["answers"], 7);
  EXPECT_EQ(j["answers"], 0);
  EXPECT_GT(j["windowSeconds"].get<double>(), 0);
  for (const char* good : {"1", "300", "999999"}) {
    r.query["seconds"] = good;
    EXPECT_EQ(service.api(r).status, 200) << good;
  }
  for (const char* bad : {"-1", "1e3", "", "x"}) {
    r.query["seconds"] = bad;
    EXPECT_EQ(service.api(r).status, 400) << bad;
  }
}

TEST_F(ServiceTest, ThePageServesItsOwnFilesAndNothingElse) {
  DashboardService service(log, source, accounts.verifier(), options());
  const HttpResponse redirect = service.page(request("/dashboard"));
  EXPECT_EQ(redirect.status, 302);
  ASSERT_FALSE(redirect.headers.empty());
  // A relative target: from /dashboard it leads to /dashboard/, and it still fits when a proxy
  // serves the page below a prefix.
  EXPECT_EQ(redirect.headers[0], (std::pair<std::string, std::string>("Location", "dashboard/")));

  const HttpResponse index = service.page(request("/dashboard/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<!doctype html><title>t</title>");
  bool csp = false;
  for (const auto& [k, v] : index.headers) csp = csp || (k == "Content-Security-Policy" && v.find("default-src 'self'") == 0);
  EXPECT_TRUE(csp);
  EXPECT_EQ(service.page(request("/dashboard/dashboard.js")).contentType, "text/javascript; charset=utf-8");

  // Climbs out of the served directory into its sibling, which works as a probe because the passwd
  // file really exists there.
  const std::string up = "/dashboard/../" + outside.path().substr(outside.path().rfind('/') + 1) + "/passwd";
  for (const std::string& path : {up, std::string("/dashboard/.secret"), std::string("/dashboard/%2e%2e/x"),
                                  std::string("/dashboard/sub/index.html"), std::string("/dashboard/missing.js"),
                                  std::string("/dashboard/..")}) {
    const HttpResponse r = service.page(request(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("hidden"), std::string::npos) << path;
  }
}

TEST_F(ServiceTest, WithoutTheBuiltPageTheApiStillWorks) {
  DashboardService::Options o = options();
  o.filesDir = dir.file("nothing-here");
  DashboardService service(log, source, accounts.verifier(), o);
  EXPECT_EQ(service.page(request("/dashboard/")).status, 503);
  EXPECT_EQ(service.api(request("/api/summary")).status, 200);
  EXPECT_FALSE(service.pageFound());
  DashboardService built(log, source, accounts.verifier(), options());
  EXPECT_TRUE(built.pageFound());
}

// The open /metrics route echoes the client address, which first proves that the chosen local
// addresses reach the handlers.
TEST_F(ServiceTest, OverHttpEveryRouteAsksForTheAccountAndSeesTheClientsAddress) {
  DashboardService service(log, source, accounts.verifier(), options());
  HttpServer http(log);
  service.addRoutes(http);
  HttpRoute open;
  open.path = "/metrics";
  open.handler = [](const HttpRequest& r) { return HttpResponse::text(200, "from " + r.clientAddress); };
  http.addRoute(open);
  // Port 0 lets the system choose a free port, so url() may be used only after the start.
  ASSERT_TRUE(http.start("127.0.0.1:0"));
  const auto url = [&](const std::string& p) { return "http://127.0.0.1:" + std::to_string(http.port()) + p; };

  EXPECT_EQ(dashtest::get(url("/metrics"), "", "127.0.0.77").body, "from 127.0.0.77\n");
  for (const char* path : {"/api/summary", "/api/locations", "/api/files", "/api/timeseries", "/dashboard",
                           "/dashboard/", "/dashboard/dashboard.js"}) {
    EXPECT_EQ(dashtest::get(url(path)).status, 401) << path;
    // From the sixth path on, this address is locked out and gets the same 401 as for a wrong
    // password.
    EXPECT_EQ(dashtest::get(url(path), "viewer:wrong", "127.0.0.78").status, 401) << path;
  }
  // 127.0.0.78 failed seven times: shut out; 127.0.0.79 never failed.
  EXPECT_EQ(dashtest::get(url("/api/summary"), "viewer:right", "127.0.0.78").status, 401);
  const dashtest::HttpReply ok = dashtest::get(url("/api/locations"), "viewer:right", "127.0.0.79");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.headers.find("Cache-Control: no-store"), std::string::npos) << ok.headers;
  const json l = json::parse(ok.body);
  EXPECT_EQ(l["groups"][0]["city"], "Paris");
  EXPECT_EQ(l["unlocatedPeers"], 2);
  http.stop();
}

// Password checks are slow on purpose. With as many under way as the bound allows, the
// health check and the metrics still answer, and one login more is refused at once (503,
// come back later) instead of waiting behind them.
TEST_F(ServiceTest, LoginsAtTheirBoundLeaveHealthAndMetricsAnsweringAndOneMoreIsRefusedAtOnce) {
  testutil::HeldCalls held;
  const auto heldVerifier = [&](const std::string&, const std::string&) {
    held.wait();
    return 0;
  };
  DashboardService service(log, source, heldVerifier, options());
  // Health, metrics and dashboard share this endpoint's HTTP server, so blocked logins could hold
  // up the others.
  MetricsEndpoint endpoint(log, [] { return HealthStatus{}; });
  service.addRoutes(endpoint.http());
  ASSERT_TRUE(endpoint.start("127.0.0.1:0"));
  const auto url = [&](const std::string& p) { return "http://127.0.0.1:" + std::to_string(endpoint.http().port()) + p; };
  const auto quick = [&](const std::string& path, const std::string& credentials, const std::string& from) {
    testutil::HttpOptions o;
    o.userPassword = credentials;
    o.fromAddress = from;
    // A request stuck behind the held checks fails after this time instead of hanging the test.
    o.timeoutMs = 3000;
    return testutil::httpRequest(url(path), o);
  };

  const int kHeld = DashboardLogin::Options().maxChecks;
  std::vector<std::thread> logins;
  // Sized beforehand: each thread writes its own element, so no lock is needed.
  std::vector<long> statuses(static_cast<size_t>(kHeld), 0);
  for (int i = 0; i < kHeld; ++i) {
    // Each from an address of its own, so that no address meets its failure bound.
    logins.emplace_back([&, i] {
      statuses[static_cast<size_t>(i)] =
          dashtest::get(url("/api/summary"), "viewer:guess", "127.0.0." + std::to_string(60 + i)).status;
    });
  }
  // EXPECT and not ASSERT: returning here would destroy threads that are still joinable, which
  // ends the program.
  EXPECT_TRUE(held.waitEntered(kHeld)) << held.entered() << " of " << kHeld << " checks came in";

  const dashtest::HttpReply health = quick("/healthz", "", "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(quick("/metrics", "", "").status, 200);
  // The right password from an unused address, so the 503 can come only from the bound on checks
  // under way.
  const dashtest::HttpReply busy = quick("/api/summary", "viewer:right", "127.0.0.90");
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.headers.find("Retry-After: 1"), std::string::npos) << busy.headers;
  EXPECT_EQ(held.entered(), kHeld) << "the refused login was not checked";

  // Must come before the joins, because the clients wait for answers that the held checks keep
  // back.
  held.release();
  for (auto& t : logins) t.join();
  for (long status : statuses) EXPECT_EQ(status, 401);
  EXPECT_NE(testutil::readFile(log.fileName())
                .find("|WARNING|Dashboard login of user \"viewer\" from 127.0.0.90 refused: " + std::to_string(kHeld) +
                      " password checks are under way"),
            std::string::npos);
  endpoint.stop();
}

}  // namespace
}  // namespace tracker
