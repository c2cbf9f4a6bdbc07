// The dashboard of the real tracker binary: peers from several loopback addresses with
// places in three countries join, query and report traffic; the JSON API is checked
// against what they did, the login rules against wrong and missing credentials, and then
// headless Chromium renders the page, whose tiles, map, charts, locality panel and top-files
// table are checked against the API and whose screenshot is kept as a test artefact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>
#include <string>
#include <vector>

#include "base/great_circle.h"
#include "dashboard_test_util.h"
#include "db/password_hash.h"
#include "e2e/e2e_util.h"
#include "support/private_db_server.h"
#include "support/process.h"
#include "support/test_util.h"

namespace e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// User and password as the HTTP helper takes them. The same account is inserted by SetUp() and by
// the outage test and is passed to the browser in startBrowserCheck(), so all of these have to
// change together.
constexpr const char* kViewer = "viewer:view-pass";

// One row serves several ends: SetUp() makes a location range of it, populate() starts that many
// peers on its address, and the tests compare the API's groups with it.
struct Place {
  std::string address;  // the peers' loopback address
  std::string city, region, country;
  float latitude, longitude;
  int peers;
};

// Five places in three countries, and one address the location table does not know.
const std::vector<Place> kPlaces = {
    {"127.0.0.11", "Paris", "Île-de-France", "FR", 48.8566f, 2.3522f, 5},
    {"127.0.0.12", "Lyon", "Auvergne-Rhône-Alpes", "FR", 45.7640f, 4.8357f, 2},
    {"127.0.0.13", "Berlin", "Berlin", "DE", 52.5200f, 13.4050f, 3},
    {"127.0.0.14", "Tokyo", "Tokyo", "JP", 35.6850f, 139.7514f, 4},
    {"127.0.0.15", "Osaka", "Osaka", "JP", 34.6937f, 135.5023f, 1},
};
// SetUp() adds no location range for this address, so the single peer on it is the one the API has
// to report as unlocated.
constexpr const char* kNowhere = "127.0.0.30";

// What the answers of populate() hand out: every peer asks for the first file, whose
// holders are the first nine peers; each answer lists them all, the requester itself left
// out. Distances between places, the peer of no place counted apart.
struct ExpectedLocality {
  uint64_t answers = 0, peers = 0, unknown = 0, sameCountry = 0;
  // The parentheses matter: they make kDistanceBuckets zeros, whereas braces would make a list of
  // the two numbers.
  std::vector<uint64_t> distance = std::vector<uint64_t>(tracker::kDistanceBuckets, 0);
};
// Works out independently of the tracker what it should have measured. With 16 peers asking, the
// nine holders get 8 others each and the remaining seven get all 9: 72 + 63 = 135 peers handed
// out. Change this together with populate() if holders or queries change.
ExpectedLocality expectedLocality() {
  std::vector<const Place*> placeOf;
  // Repeats each place once per peer, in the order in which populate() creates them, so an index
  // here is the index of a peer: 0 to 4 Paris, 5 and 6 Lyon, 7 to 9 Berlin, 10 to 13 Tokyo, 14
  // Osaka. The pointers stay valid because kPlaces is never changed.
  for (const Place& p : kPlaces) placeOf.insert(placeOf.end(), p.peers, &p);
  placeOf.push_back(nullptr);  // kNowhere
  ExpectedLocality e;
  for (size_t r = 0; r < placeOf.size(); ++r) {
    ++e.answers;
    for (size_t h = 0; h < 9; ++h) {
      if (h == r) continue;
      ++e.peers;
      // Only the requester can be without a place, since the peer of no place is number 15 and the
      // holders are 0 to 8. It adds all 9 of its peers to the unknown ones and none to a distance
      // or a country.
      if (!placeOf[r]) {
        ++e.unknown;
        continue;
      }
      // The comparison adds 1 or 0. The seven French peers each get 6 others from France and the
      // three in Berlin each get 2 or fewer, in all 42 + 4 = 46.
      e.sameCountry += placeOf[r]->country == placeOf[h]->country;
      const double km = tracker::greatCircleKm(placeOf[r]->latitude, placeOf[r]->longitude, placeOf[h]->latitude,
                                               placeOf[h]->longitude);
      const auto& bounds = tracker::kDistanceBoundsKm;
      // lower_bound finds the first bound not below the distance, so a distance equal to a bound
      // belongs to that bound's bucket and 0 km goes into bucket 0. Beyond the last bound the
      // index is the number of bounds, which is the open last bucket.
      ++e.distance[static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), km) - bounds.begin())];
    }
  }
  return e;
}
// The traffic reports of populate(): bytes from peers (status 1 and 2, the uncatalogued
// file's included) against the finished download's rest from the origin.
constexpr double kOffloadShare = 4500777.0 / (4500777.0 + (12947000.0 - 1500000.0));

// Goes through PATH from left to right and returns the first executable match, or an empty string
// when there is none.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    // After the last colon find() returns npos, and the minimum turns that into the end of the
    // string. For "/usr/bin:/bin" the pieces are 0 to 8 and 9 to 13; start then becomes 14, past
    // the size of 13, and the loop ends.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Headless Chromium on the dashboard (browser_check.mjs), logged in as the viewer, with its
// screenshots under the build's test-artifacts as screenshotName(.png, -390.png).
std::unique_ptr<testutil::ChildProcess> startBrowserCheck(const std::string& dashboardUrl, const std::string& screenshotName,
                                                          const testutil::TempDir& work,
                                                          const std::vector<std::string>& extraEnv = {}) {
  // The three prerequisites are checked with EXPECT, so one run reports everything that has to be
  // installed. Only afterwards does the function give up and return null, which callers must test
  // for.
  const std::string node = findProgram("node");
  EXPECT_FALSE(node.empty()) << "node is not installed: the dashboard's browser test needs Debian's nodejs "
                                "(scripts/install-deps.sh installs it)";
  const std::string chromium = findProgram("chromium");
  EXPECT_FALSE(chromium.empty()) << "chromium is not installed: the dashboard's browser test needs Debian's "
                                    "chromium (scripts/install-deps.sh installs it)";
  const std::string modules = std::string(TRACKER_BINARY_DIR) + "/web/node_modules";
  EXPECT_TRUE(fs::exists(modules + "/puppeteer-core")) << "no " << modules << "/puppeteer-core: the build's "
                                                             "dashboard_web target (npm ci) did not run";
  if (node.empty() || chromium.empty()) return nullptr;
  const std::string artefacts = std::string(TRACKER_BINARY_DIR) + "/test-artifacts";
  fs::create_directories(artefacts);
  const std::string screenshot = artefacts + "/" + screenshotName + ".png";
  // A picture left by an earlier run would otherwise satisfy the test's check of the file even if
  // this run wrote none.
  fs::remove(screenshot);
  // The script's own limit of 25 s is shorter than the 60 s for which the tests wait for it. HOME
  // points into the work directory, so whatever is written under the home directory stays out of
  // the real one.
  std::vector<std::string> env = {"DASHBOARD_URL=" + dashboardUrl, "DASHBOARD_USER=viewer",
                                  "DASHBOARD_PASSWORD=view-pass", "CHROMIUM=" + chromium, "NODE_MODULES=" + modules,
                                  "SCREENSHOT=" + screenshot, "TIMEOUT_MS=25000", "HOME=" + work.path()};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // The process runs in the work directory, so that directory has to outlive it. Both callers
  // declare it before the process, and it is therefore destroyed after it.
  auto check = std::make_unique<testutil::ChildProcess>(
      node, std::vector<std::string>{std::string(TRACKER_SOURCE_DIR) + "/tests/dashboard/browser_check.mjs"},
      work.path(), env);
  check->setLabel("browser check");
  return check;
}

// The JSON object the browser check printed last.
json browserResult(const testutil::ChildProcess& check) {
  // Trailing newlines have to go first, or the last line would be the empty text behind them.
  std::string out = check.stdoutText();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Without any newline rfind() gives npos, and npos + 1 is 0, so the whole output is taken. With
  // exceptions switched off, bad JSON yields a discarded value, which the callers check before
  // they use it.
  return json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
}

// The page at 390 x 844: nothing wider than the screen, the tiles, the map and the locality
// panel on it, chart labels of a readable size, whole-number ticks for counts, file ids shortened on screen.
void expectUsableOnAPhone(const json& narrow) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next check.
  ASSERT_TRUE(narrow.is_object()) << narrow.dump();
  EXPECT_EQ(narrow["viewport"], 390);
  EXPECT_LE(narrow["scrollWidth"].get<int>(), 390) << "the page scrolls sideways";
  // The loop below would pass without checking anything if the list were empty. The same goes for
  // the ticks further down.
  ASSERT_FALSE(narrow["tiles"].empty());
  for (const json& t : narrow["tiles"]) {
    EXPECT_GE(t["left"].get<double>(), 0) << t.dump();
    EXPECT_LE(t["right"].get<double>(), 390) << t.dump();
    // The edges alone would also fit if a tile had collapsed to nothing, so a minimum size is
    // required as well.
    EXPECT_GT(t["width"].get<double>(), 100) << t.dump();
    EXPECT_GT(t["height"].get<double>(), 20) << t.dump();
  }
  EXPECT_GE(narrow["map"]["left"].get<double>(), 0);
  EXPECT_LE(narrow["map"]["right"].get<double>(), 390);
  EXPECT_GT(narrow["map"]["width"].get<double>(), 300) << narrow["map"].dump();
  EXPECT_GT(narrow["map"]["height"].get<double>(), 100) << narrow["map"].dump();
  EXPECT_GT(narrow["landDrawn"].get<int>(), 10000);
  EXPECT_LE(narrow["files"]["right"].get<double>(), 390) << narrow["files"].dump();
  EXPECT_LE(narrow["locality"]["right"].get<double>(), 390) << narrow["locality"].dump();
  EXPECT_GT(narrow["distances"]["width"].get<double>(), 250) << narrow["distances"].dump();
  EXPECT_GE(narrow["smallestLabelPx"].get<double>(), 10) << "chart labels too small to read";
  ASSERT_FALSE(narrow["peerTicks"].empty());
  for (const json& v : narrow["peerTicks"]) EXPECT_EQ(v.get<double>(), std::floor(v.get<double>())) << v;
}

// Every test gets its own database and its own tracker process, so peers, counters and failed
// logins of one test do not reach another. populate() is separate because not every test needs
// peers.
class DashboardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    files = {fileId(1), fileId(2), fileId(3)};
    // The third name has quotes and markup in it: the API must escape it, the page show it as text.
    names = {"big-buck-bunny.mp4", "sintel.webm", "\"overture\" <live>.ogg"};
    // Each URL ends in the file's name, which is what the API is later expected to show for it.
    addMedia(db, files[0], "http://media.example/films/" + names[0], 5510872, "mp4", 1);
    addMedia(db, files[1], "http://media.example/films/" + names[1], 12947000, "webm", 1);
    addMedia(db, files[2], "http://media.example/music/" + names[2], 3145728, "ogg", 1);
    addPolicy(db, 1);
    int locid = 1;
    for (const Place& p : kPlaces) {
      const long long a = ipnum(127, 0, 0, std::stoi(p.address.substr(p.address.rfind('.') + 1)));
      addLocation(db, locid++, a, a, p.city, p.region, p.country, p.latitude, p.longitude);
    }
    db.exec("INSERT INTO `users` VALUES ('viewer', '" + PasswordHash::create("view-pass", 1000) + "', 1)");
    // The two accounts differ in the last column: with 1 the login is accepted, with 0 it is
    // refused even though the password is right.
    db.exec("INSERT INTO `users` VALUES ('nobody', '" + PasswordHash::create("zero-pass", 1000) + "', 0)");

    // The port is chosen before the start because it goes into the tracker's settings, and url()
    // builds every address from it.
    metricsPort = testutil::freePort(false);
    testutil::TrackerInstance::Options o;
    o.dsn = db.dsn();
    o.extraDaemonSettings = "METRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) + "\nCATALOGUE_REFRESH=500\n";
    o.extraAdvancedSettings = "LOCALITY_SAMPLE=1\n";  // every answer measured
    tracker = std::make_unique<testutil::TrackerInstance>(o);
    // Waits until all ranges are loaded, so that the checks of places do not race against the
    // loading of the table. A failed ASSERT in SetUp() keeps the test body from running.
    ASSERT_TRUE(tracker->waitForLog("Location table loaded: " + std::to_string(kPlaces.size()) + " ranges", 20000))
        << tracker->log();
    ASSERT_TRUE(testutil::eventually(20000, [&] { return dashtest::get(url("/healthz")).status == 200; }));
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(metricsPort) + path; }

  // Fetches an API answer as the viewer. It is called from polling loops too, where a single reply
  // with another status fails the test even if a later poll succeeds. A body that is not JSON
  // comes back as a discarded value.
  json api(const std::string& what) {
    const dashtest::HttpReply r = dashtest::get(url("/api/" + what), kViewer);
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
    return json::parse(r.body, nullptr, false);
  }

  // Peers join (each with its share of the files), query and some report traffic. Files 1,
  // 2 and 3 end with 9, 6 and 3 holders.
  void populate() {
    // The order must match that of expectedLocality(), which identifies peers by index alone.
    std::vector<std::string> addresses;
    for (const Place& p : kPlaces) addresses.insert(addresses.end(), p.peers, p.address);
    addresses.push_back(kNowhere);
    for (size_t i = 0; i < addresses.size(); ++i) {
      std::vector<FileId> held;
      // The ranges overlap: peers 5 to 8 hold files 1 and 2, while peers 14 and 15 hold nothing.
      // The holder counts 9, 6 and 3 all differ, so the order of the top files has no ties.
      if (i < 9) held.push_back(files[0]);
      if (i >= 5 && i < 11) held.push_back(files[1]);
      if (i >= 11 && i < 14) held.push_back(files[2]);
      peers.push_back(std::make_unique<TestPeer>("peer-" + std::to_string(i), addresses[i], tracker->endpoint()));
      ASSERT_TRUE(peers.back()->join(held)) << i;
    }
    // All joins are complete before the first query, so each answer can list all nine holders. A
    // query sent in between would find fewer and upset expectedLocality().
    for (auto& p : peers) ASSERT_TRUE(p->query(files[0]));
    TrafficStats fromPeers;
    fromPeers.rcvDataByte = 3000000;
    fromPeers.sndDataByte = 250000;
    // This report adds 3000000 bytes from peers. Though the file is larger, nothing is counted as
    // the origin's, since only the report with status 1 below enters kOffloadShare with a
    // remainder.
    peers[0]->update(files[0], 2, 5510872, {fromPeers});
    fromPeers.rcvDataByte = 1500000;
    fromPeers.sndDataByte = 0;
    // Here the remainder of 12947000 - 1500000 = 11447000 bytes counts as the origin's.
    peers[5]->update(files[1], 1, 12947000, {fromPeers});
    // A report for a file the catalogue does not know adds to no file's bytes.
    fromPeers.rcvDataByte = 777;
    // The 777 bytes still count towards the tracker's total from peers, which is why kOffloadShare
    // contains them.
    peers[1]->update(fileId(99), 2, 1000, {fromPeers});
  }

  // Members are destroyed in reverse order: first the peers, then the tracker they talk to, and
  // last the database the tracker uses. Keep the declarations in this order.
  testutil::TestDatabase db;
  std::vector<FileId> files;
  std::vector<std::string> names;
  int metricsPort = 0;
  std::unique_ptr<testutil::TrackerInstance> tracker;
  std::vector<std::unique_ptr<TestPeer>> peers;
};

TEST_F(DashboardEndToEnd, ApiAnswersTheTrackersStateAndThePageRendersIt) {
  populate();
  const int peerCount = static_cast<int>(peers.size());

  // --- the API against what the peers did ---
  json summary;
  // populate() sends three reports, and polling goes on until the tracker has counted them all.
  // The figures checked afterwards depend on that.
  ASSERT_TRUE(testutil::eventually(10000, [&] {
    summary = api("summary");
    return summary.value("updateCount", 0) == 3;
  })) << summary.dump();
  EXPECT_EQ(summary["peers"], peerCount);
  EXPECT_EQ(summary["files"], 3);
  EXPECT_GE(summary["uptimeSeconds"].get<int>(), 0);
  // A standalone tracker is its own primary.
  EXPECT_TRUE(summary["ownAddress"].is_string()) << summary.dump();
  EXPECT_EQ(summary["primaryAddress"], summary["ownAddress"]);
  EXPECT_TRUE(summary["queriesPerSecond"].is_number());

  const json locations = api("locations");
  ASSERT_EQ(locations["groups"].size(), kPlaces.size()) << locations.dump();
  std::map<std::string, const Place*> byCity;
  for (const Place& p : kPlaces) byCity[p.city] = &p;
  // Starts at the largest value so that the first group passes the comparison.
  uint64_t previous = UINT64_MAX;
  for (const json& g : locations["groups"]) {
    const std::string city = g["city"];
    // This has to stop the test, because the lookup that follows would insert a null pointer for
    // an unknown city and then dereference it.
    ASSERT_TRUE(byCity.count(city)) << g.dump();
    const Place& p = *byCity[city];
    EXPECT_EQ(g["count"], p.peers) << city;
    EXPECT_EQ(g["country"], p.country) << city;
    EXPECT_EQ(g["region"], p.region) << city;
    // The places are stored as floats and have passed through the database, so they are compared
    // with a tolerance.
    EXPECT_NEAR(g["latitude"].get<double>(), p.latitude, 1e-3) << city;
    EXPECT_NEAR(g["longitude"].get<double>(), p.longitude, 1e-3) << city;
    EXPECT_LE(g["count"].get<uint64_t>(), previous) << "largest first";
    previous = g["count"];
    EXPECT_EQ(g.size(), 6u) << "nothing but the place and its count: " << g.dump();
  }
  EXPECT_EQ(locations["unlocatedPeers"], 1);
  EXPECT_EQ(locations["locatedPeers"], peerCount - 1);
  // The raw text is searched, so an address or a peer id would be found in whatever field it
  // appeared.
  const std::string locationsText = dashtest::get(url("/api/locations"), kViewer).body;
  EXPECT_EQ(locationsText.find("127.0.0"), std::string::npos) << "no peer addresses";
  EXPECT_EQ(locationsText.find("peer-"), std::string::npos) << "no peer ids";

  json top;
  ASSERT_TRUE(testutil::eventually(5000, [&] {
    top = api("files");
    return top["files"].size() == 3 && top["files"][1]["bytes"] == 1500000;
  })) << top.dump();
  const int holders[] = {9, 6, 3};
  // Only received bytes count for a file: the 250000 that peer 0 sent do not appear in the first
  // number. No report names the third file, so it stays at 0.
  const uint64_t bytes[] = {3000000, 1500000, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(top["files"][i]["id"], files[i].toString()) << i;
    EXPECT_EQ(top["files"][i]["name"], names[i]) << i;
    EXPECT_EQ(top["files"][i]["peers"], holders[i]) << i;
    EXPECT_EQ(top["files"][i]["bytes"], bytes[i]) << i;
  }
  EXPECT_EQ(top["totalFiles"], 3);
  const std::string filesText = dashtest::get(url("/api/files"), kViewer).body;
  // The raw string literal shows the name as it must stand in the JSON text, with its quotes
  // escaped by backslashes.
  EXPECT_NE(filesText.find(R"("\"overture\" <live>.ogg")"), std::string::npos) << filesText;

  json series;
  ASSERT_TRUE(testutil::eventually(10000, [&] {
    series = api("timeseries");
    // Samples are taken at intervals, so the newest may still be from before the last join.
    // Polling ends once it shows the final state.
    return !series["peers"].empty() && series["peers"].back() == peerCount && series["files"].back() == 3;
  })) << series.dump();
  EXPECT_EQ(series["intervalMs"], 1000);
  for (const char* column : {"time", "files", "joinsPerSecond", "queriesPerSecond", "updatesPerSecond",
                             "sentMBPerSecond", "receivedMBPerSecond"}) {
    EXPECT_EQ(series[column].size(), series["peers"].size()) << column;
  }
  double joins = 0;
  double queries = 0;
  for (size_t i = 0; i < series["time"].size(); ++i) {
    // Joins and queries may fall into any of the samples, so the sums are checked and not a
    // particular one.
    joins += series["joinsPerSecond"][i].get<double>();
    queries += series["queriesPerSecond"][i].get<double>();
    if (i > 0) {
      EXPECT_GT(series["time"][i].get<int64_t>(), series["time"][i - 1].get<int64_t>());
    }
  }
  EXPECT_GT(joins, 0);
  EXPECT_GT(queries, 0);
  const int64_t lastTime = series["time"].back();
  // Sampling goes on during the test. The answer may therefore be empty or already hold newer
  // samples, but never the one at lastTime itself.
  EXPECT_TRUE(api("timeseries?since=" + std::to_string(lastTime))["time"].empty() ||
              api("timeseries?since=" + std::to_string(lastTime))["time"][0].get<int64_t>() > lastTime);
  EXPECT_EQ(dashtest::get(url("/api/timeseries?since=-5"), kViewer).status, 400);
  // The offload share of the minute up to the newest sample: all three reports.
  ASSERT_TRUE(testutil::eventually(10000, [&] {
    series = api("timeseries");
    // The share is null while no bytes have been reported, hence the type check before the number
    // is read. The expected value is 4500777 of 15947777 bytes, about 0.282.
    return !series["offloadShare"].empty() && series["offloadShare"].back().is_number() &&
           std::abs(series["offloadShare"].back().get<double>() - kOffloadShare) < 1e-6;
  })) << series["offloadShare"].dump();
  EXPECT_EQ(series["offloadShare"].size(), series["time"].size());

  // The locality figures of the last five minutes: every answer since the start.
  const ExpectedLocality want = expectedLocality();
  json locality;
  ASSERT_TRUE(testutil::eventually(10000, [&] {
    // 300 seconds is also the window the page shows by default here, so this answer can be
    // compared with the locality panel further down.
    locality = api("locality?seconds=300");
    return locality.value("answers", 0) == static_cast<int>(want.answers) &&
           locality["offloadShare"].is_number();
  })) << locality.dump();
  EXPECT_EQ(locality["strategy"], "network");
  EXPECT_EQ(locality["peers"], want.peers);
  EXPECT_EQ(locality["unknownLocation"], want.unknown);
  EXPECT_EQ(locality["distancePeers"], json(want.distance)) << locality.dump();
  EXPECT_EQ(locality["sameCountry"], want.sameCountry);
  // Every loopback peer here is in 127.0.0.0/24.
  EXPECT_EQ(locality["sameNetwork24"], want.peers);
  EXPECT_EQ(locality["sameNetwork16"], want.peers);
  // The share is taken of all peers handed out, including those of unknown distance: 46 of 135,
  // about 0.341.
  EXPECT_NEAR(locality["sameCountryShare"].get<double>(), double(want.sameCountry) / double(want.peers), 1e-6);
  EXPECT_EQ(locality["sameNetwork24Share"], 1);
  EXPECT_NEAR(locality["offloadShare"].get<double>(), kOffloadShare, 1e-6);
  EXPECT_EQ(locality["sinceStart"]["answers"], want.answers);
  EXPECT_NEAR(locality["sinceStart"]["offloadShare"].get<double>(), kOffloadShare, 1e-6);
  EXPECT_EQ(dashtest::get(url("/api/locality?seconds=x"), kViewer).status, 400);
  EXPECT_EQ(dashtest::get(url("/api/nothing"), kViewer).status, 404);

  // --- the browser ---
  testutil::TempDir work;
  const auto check = startBrowserCheck(url("/dashboard"), "dashboard", work, {"MIN_UPDATES=2", "MIN_SAMPLES=3"});
  ASSERT_TRUE(check);
  const int status = check->wait(60000);
  // The exit status comes first, because the output is only worth parsing when the script
  // succeeded; on failure its messages are printed.
  ASSERT_EQ(status, 0) << check->exitDescription() << "\n" << check->stderrText() << check->stdoutText();
  const json page = browserResult(*check);
  ASSERT_FALSE(page.is_discarded()) << check->stdoutText();

  EXPECT_TRUE(page["problems"].empty()) << page["problems"].dump(2);
  EXPECT_EQ(page["title"], "Tracker dashboard");
  EXPECT_EQ(page["tiles"]["peers"]["value"], std::to_string(peerCount)) << page["tiles"].dump();
  EXPECT_EQ(page["tiles"]["files"]["value"], "3");
  EXPECT_EQ(page["tiles"]["updateCount"]["value"], "3");
  EXPECT_GT(page["landDrawn"].get<int>(), 10000) << "the world outline is drawn";

  // One circle per place, its area in proportion to the peers there.
  const json& circles = page["circles"];
  ASSERT_EQ(circles.size(), kPlaces.size()) << circles.dump();
  double largestR = 0;
  int largestCount = 0;
  for (const json& c : circles) {
    // Finds the circle with the most peers, whose radius serves as the scale for all the others.
    if (c["count"].get<int>() > largestCount) {
      largestCount = c["count"];
      largestR = c["r"];
    }
  }
  std::vector<int> counts;
  for (const json& c : circles) {
    counts.push_back(c["count"]);
    // Area grows with the square of the radius. Lyon with 2 peers against 5 in Paris must have 0.4
    // of the area, which is about 0.63 of the radius.
    const double area = std::pow(c["r"].get<double>() / largestR, 2);
    EXPECT_NEAR(area, c["count"].get<double>() / largestCount, 0.01) << c.dump();
  }
  std::sort(counts.begin(), counts.end());
  std::vector<int> expected;
  for (const Place& p : kPlaces) expected.push_back(p.peers);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(counts, expected);
  EXPECT_NE(page["mapNote"].get<std::string>().find("1 peer of unknown place"), std::string::npos) << page["mapNote"];

  EXPECT_GE(page["charts"]["chart-peers"]["samples"].get<int>(), 3) << page["charts"].dump();
  EXPECT_GE(page["charts"]["chart-rates"]["series"]["queriesPerSecond"]["samples"].get<int>(), 3);
  EXPECT_EQ(page["windows"], json::parse("[300, 900, 3600]"));

  ASSERT_EQ(page["files"].size(), 3u) << page["files"].dump();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(page["files"][i]["id"], files[i].toString()) << i;
    EXPECT_EQ(page["files"][i]["peers"], holders[i]) << i;
    EXPECT_EQ(page["files"][i]["name"], names[i]) << "shown as text, not markup";
  }

  // The locality panel shows what the API says for the window the page shows (5 minutes):
  // a bar per distance bucket and one for the peers without a location, the shares.
  const json& panel = page["locality"];
  EXPECT_EQ(panel["answers"], locality["answers"]) << panel.dump();
  EXPECT_EQ(panel["peers"], locality["peers"]);
  ASSERT_EQ(panel["bars"].size(), tracker::kDistanceBuckets + 1) << panel.dump();
  double tallest = 0;
  uint64_t tallestCount = 0;
  for (const json& b : panel["bars"]) {
    // Remembers the height of the bar with the highest count, so that the bars can be compared as
    // ratios whatever the chart's size in pixels.
    if (b["count"].get<uint64_t>() > tallestCount) {
      tallestCount = b["count"];
      tallest = b["height"];
    }
  }
  for (size_t i = 0; i < panel["bars"].size(); ++i) {
    const json& b = panel["bars"][i];
    // The bar after the last distance bucket stands for the peers without a location.
    const bool unknown = i == tracker::kDistanceBuckets;
    EXPECT_EQ(b["bucket"], unknown ? "unknown" : std::to_string(i)) << b.dump();
    EXPECT_EQ(b["count"], unknown ? locality["unknownLocation"] : locality["distancePeers"][i]) << b.dump();
    EXPECT_NEAR(b["height"].get<double>() / tallest, b["count"].get<double>() / double(tallestCount), 0.02) << b.dump();
  }
  EXPECT_EQ(panel["bars"][0]["label"], "1");
  EXPECT_EQ(panel["bars"][tracker::kDistanceBuckets - 1]["label"], ">20k");
  for (const char* share : {"sameCountryShare", "sameNetwork24Share", "sameNetwork16Share", "offloadShare"}) {
    ASSERT_TRUE(panel["shares"].contains(share)) << share << " " << panel["shares"].dump();
    // "value" carries the unrounded figure and "text" what the reader sees. stod() stops at the
    // first character that is not part of the number, so a percent sign behind it does no harm.
    // The tolerance of 0.051 for the text is just over half of its last decimal.
    EXPECT_NEAR(std::stod(panel["shares"][share]["value"].get<std::string>()), locality[share].get<double>(), 1e-9)
        << share;
    // Shown as a percentage with one decimal.
    EXPECT_NEAR(std::stod(panel["shares"][share]["text"].get<std::string>()), locality[share].get<double>() * 100, 0.051)
        << panel["shares"][share].dump();
  }
  EXPECT_NEAR(std::stod(panel["shares"]["offloadShareSinceStart"]["value"].get<std::string>()), kOffloadShare, 1e-6);
  EXPECT_NE(panel["note"].get<std::string>().find("network order"), std::string::npos) << panel["note"];
  // The offload share's history, in percent.
  const json& offload = page["charts"]["chart-offload"]["series"]["offloadPercent"];
  // Samples without any bytes in their minute have no share, so only one defined point is asked
  // for and not one per sample.
  EXPECT_GE(offload["defined"].get<int>(), 1) << page["charts"].dump();
  EXPECT_NEAR(std::stod(offload["last"].get<std::string>()), kOffloadShare * 100, 1e-3) << offload.dump();

  // Rates as the API gives them, to three significant digits (1.222 reads 1.22, 0.1 stays 0.1).
  for (const char* tile : {"queriesPerSecond", "joinsPerSecond", "datagramsPerSecond"}) {
    const double value = std::stod(page["tiles"][tile]["value"].get<std::string>());
    const double shown = std::stod(page["tiles"][tile]["text"].get<std::string>());
    // Rounding to three digits changes a value by at most 0.5 percent, which is the bound below
    // 100, with 0.005 as the least. From 100 on the allowance is half a unit, enough for rounding
    // to whole numbers.
    EXPECT_NEAR(shown, value, value < 100 ? std::max(0.005, value * 0.005) : 0.5) << page["tiles"][tile].dump();
  }
  expectUsableOnAPhone(page["narrow"]);
  ASSERT_TRUE(page["health"].is_object()) << "no health line on the page";
  EXPECT_EQ(page["health"]["text"], "Database and catalogue: serving") << page["health"].dump();
  EXPECT_EQ(page["health"]["bad"], false);
  const std::string firstId = files[0].toString();
  // On the narrow screen the id is reduced to its first eight and last four characters around an
  // ellipsis.
  EXPECT_EQ(page["narrow"]["idShown"], firstId.substr(0, 8) + "\u2026" + firstId.substr(firstId.size() - 4));
  // The whole id remains in the page but takes up practically no width, so it can be copied
  // without widening the table.
  EXPECT_LE(page["narrow"]["idFullWidth"].get<double>(), 1);
  EXPECT_NE(page["narrow"]["idTitle"].get<std::string>().find(firstId), std::string::npos);
  EXPECT_NE(page["narrow"]["idText"].get<std::string>().find(firstId), std::string::npos) << "a copy takes the whole id";

  const std::string screenshot = std::string(TRACKER_BINARY_DIR) + "/test-artifacts/dashboard.png";
  const std::string png = testutil::readFile(screenshot);
  ASSERT_GT(png.size(), 10000u) << "screenshot " << screenshot;
  // These are the eight bytes every PNG file starts with, so an error text saved under that name
  // would not pass.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The database goes away under an open page: once the catalogue copy is too old to serve,
// the page says so, with the tracker's reason, even though the API can no longer check the
// login against the accounts in the database.
TEST(DashboardOutage, ThePageShowsThatTheTrackerStoppedServing) {
  // This test has to stop its database, so it runs a server of its own and does not use the
  // fixture.
  testutil::PrivateDbServer server;
  ASSERT_TRUE(server.started());
  {
    // Few hash iterations, as above: the page's first requests each check the password.
    soci::session accounts(soci::odbc, server.dsn());
    // The account has to exist before the page logs in. The session sits in its own block, so its
    // connection is closed before the tracker starts and long before the server is stopped.
    accounts << "INSERT INTO `users` VALUES ('viewer', '" + PasswordHash::create("view-pass", 1000) + "', 1)";
  }
  const int metricsPort = testutil::freePort(false);
  testutil::TrackerInstance::Options o;
  o.dsn = server.dsn();
  // The catalogue is refreshed every 500 ms and may be 1000 ms old, so a healthy database always
  // keeps it fresh enough, while after the stop it expires within about a second.
  o.extraDaemonSettings = "METRICS_ADDRESS=127.0.0.1:" + std::to_string(metricsPort) +
                          "\nCATALOGUE_REFRESH=500\nCATALOGUE_MAX_AGE=1000\n";
  testutil::TrackerInstance tracker(o);
  const std::string base = "http://127.0.0.1:" + std::to_string(metricsPort);
  ASSERT_TRUE(testutil::eventually(20000, [&] { return dashtest::get(base + "/healthz").status == 200; }));

  testutil::TempDir work;
  const auto check =
      startBrowserCheck(base + "/dashboard", "dashboard-outage", work, {"MIN_UPDATES=1", "MIN_SAMPLES=1", "OUTAGE_WAIT=1"});
  ASSERT_TRUE(check);
  // The script prints READY and then waits for the outage. Stopping the server any earlier could
  // keep the page from ever showing the healthy state that is checked below.
  ASSERT_TRUE(check->waitForOutput("READY\n", 60000)) << check->exitDescription() << "\n" << check->stderrText();
  ASSERT_TRUE(server.stop());
  const int status = check->wait(60000);
  ASSERT_EQ(status, 0) << check->exitDescription() << "\n" << check->stderrText() << check->stdoutText();
  const json page = browserResult(*check);
  ASSERT_FALSE(page.is_discarded()) << check->stdoutText();
  EXPECT_EQ(page["health"]["text"], "Database and catalogue: serving") << "before the outage";
  const json& outage = page["outage"];
  EXPECT_EQ(outage["bad"], true) << outage.dump();
  EXPECT_EQ(outage["visible"], true) << outage.dump();
  // A position of 0 means that the text begins with these words. The time that follows varies and
  // is not compared.
  EXPECT_EQ(outage["text"].get<std::string>().find("Not serving queries: catalogue copy out of date: database last reached "),
            0u)
      << outage.dump();
  EXPECT_NE(outage["text"].get<std::string>().find("(CATALOGUE_MAX_AGE 1000 ms)"), std::string::npos) << outage.dump();
}

TEST_F(DashboardEndToEnd, WithoutTheRightCredentialsNothingButA401) {
  populate();
  // The unknown API path is in the list on purpose: without a login it gives 401 like the others,
  // and only a logged-in viewer learns that it is a 404.
  const std::vector<std::string> guarded = {"/api/summary", "/api/locations", "/api/files", "/api/timeseries",
                                            "/api/unknown", "/dashboard",   "/dashboard/", "/dashboard/dashboard.js"};
  for (const std::string& path : guarded) {
    // In turn: no credentials, a wrong password, the right password of an account that is not
    // enabled, and a user who does not exist. All four must get the same reply.
    for (const char* credentials : {"", "viewer:wrong", "nobody:zero-pass", "ghost:view-pass"}) {
      // All these requests come from one address and make far more than five failed logins, so
      // later ones may meet the lockout. That does not disturb the checks, as a locked address
      // must get the same 401 and body.
      const dashtest::HttpReply r = dashtest::get(url(path), credentials, "127.0.0.40");
      EXPECT_EQ(r.status, 401) << path << " with \"" << credentials << "\"";
      EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"tracker dashboard\""), std::string::npos) << r.headers;
      EXPECT_EQ(r.body, "authentication required\n") << path;
    }
  }
  // The same requests with the right account, from an address that has not failed.
  const std::map<std::string, long> granted = {{"/api/summary", 200}, {"/api/locations", 200}, {"/api/files", 200},
                                               {"/api/timeseries", 200}, {"/api/unknown", 404}, {"/dashboard", 302},
                                               {"/dashboard/", 200}, {"/dashboard/dashboard.js", 200}};
  // /dashboard without the slash answers with a redirect, which the helper reports as 302 and does
  // not follow. The address differs from the one above so that its failed logins have no effect
  // here.
  for (const auto& [path, status] : granted) EXPECT_EQ(dashtest::get(url(path), kViewer, "127.0.0.41").status, status) << path;
  // The scrapers' endpoints stay open.
  EXPECT_EQ(dashtest::get(url("/metrics")).status, 200);
  EXPECT_EQ(dashtest::get(url("/healthz")).status, 200);
}

TEST_F(DashboardEndToEnd, FiveFailedLoginsShutAnAddressOut) {
  // An address used for nothing else in this test, so exactly the five guesses below count against
  // it.
  const std::string intruder = "127.0.0.50";
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(dashtest::get(url("/api/summary"), "viewer:guess" + std::to_string(i), intruder).status, 401) << i;
  }
  // The log line shows that the limit was reached at five. Waiting for it also makes sure the
  // lockout is in force before the right password is tried.
  EXPECT_TRUE(tracker->waitForLog("Dashboard logins from " + intruder + " refused for 60 s after 5 failed logins", 5000))
      << tracker->log();
  // Now even the right password is refused from there, and answered with nothing...
  const dashtest::HttpReply locked = dashtest::get(url("/api/summary"), kViewer, intruder);
  // The reply is the same as for a wrong password, so from outside a locked address cannot be told
  // from a failed login.
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.body, "authentication required\n");
  // ... while other addresses log in as before.
  EXPECT_EQ(dashtest::get(url("/api/summary"), kViewer, "127.0.0.51").status, 200);
  EXPECT_EQ(dashtest::get(url("/api/summary"), kViewer).status, 200);
  // Besides the lockout, each failed login is logged with its user and address, so the log shows
  // which account was tried.
  EXPECT_NE(tracker->log().find("Dashboard login of user \"viewer\" from " + intruder + " failed"), std::string::npos);
}

}  // namespace
}  // namespace e2e
