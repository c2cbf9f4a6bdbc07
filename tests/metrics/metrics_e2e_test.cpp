// The metrics endpoint of the real tracker binary: counters that move by exactly the
// requests made, output a strict parser accepts, /healthz following the database, and a
// metrics address that cannot be had.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>

#include "e2e/e2e_util.h"
#include "base/great_circle.h"
#include "base/unique_fd.h"
#include "metrics_test_util.h"
#include "monitor/monitor_test_util.h"
#include "support/private_db_server.h"
#include "support/process.h"
#include "support/test_util.h"

namespace e2e {
namespace {

using metricstest::Exposition;
using metricstest::httpRequest;

using PrivateServer = testutil::PrivateDbServer;

// A tracker with its metrics on a free loopback port.
struct MetricsTracker {
  MetricsTracker(const std::string& dsn, const std::string& extra = "", const std::string& algo = "NETWORK",
                 const std::string& advanced = "")
      : port(testutil::freePort(false)), tracker(options(dsn, port, extra, algo, advanced)) {}

  static testutil::TrackerInstance::Options options(const std::string& dsn, int port, const std::string& extra,
                                                    const std::string& algo, const std::string& advanced) {
    testutil::TrackerInstance::Options o;
    o.dsn = dsn;
    o.algo = algo;
    o.extraAdvancedSettings = advanced;
    o.extraDaemonSettings = "METRICS_ADDRESS=127.0.0.1:" + std::to_string(port) + "\n" + extra;
    return o;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  long health() const { return httpRequest(url("/healthz")).status; }
  bool waitForHealth(long status, int timeoutMs) const {
    return testutil::eventually(timeoutMs, [&] { return health() == status; });
  }
  // One scrape, checked by the strict parser.
  Exposition scrape() const {
    const metricstest::HttpReply r = httpRequest(url("/metrics"));
    if (r.status != 200) {
      Exposition e;
      e.fault = "GET /metrics answered " + std::to_string(r.status);
      return e;
    }
    return metricstest::checkExposition(r.body);
  }
  // Scrapes until pred holds for a valid scrape (or the time is up); the last scrape.
  Exposition scrapeUntil(int timeoutMs, const std::function<bool(const Exposition&)>& pred) const {
    Exposition last;
    testutil::eventually(timeoutMs, [&] {
      last = scrape();
      return last.valid && pred(last);
    });
    return last;
  }

  int port;
  testutil::TrackerInstance tracker;
};

std::string typed(const char* family, const char* type) {
  return std::string(family) + "{type=\"" + type + "\"}";
}
std::string dropped(const char* reason) { return std::string("tracker_datagrams_dropped_total{reason=\"") + reason + "\"}"; }

constexpr const char* kTypes[] = {"heartbeat", "join",  "join_ack", "query", "response", "update", "nat_conn",
                                  "stat",      "stat_ack", "leave", "leave_ack", "update_ip_geo_loc",
                                  "update_ip_geo_loc_ack"};
constexpr const char* kReasons[] = {"wait_list_full", "malformed", "peer_limit", "reply_budget"};
// What the tracker sends: only these types have a sent count.
const std::set<std::string> kSentTypes = {"heartbeat", "join_ack", "response", "nat_conn",
                                          "stat_ack",  "leave_ack", "update_ip_geo_loc_ack"};

TEST(TrackerMetrics, CountersMoveByExactlyTheJoinQueryAndUpdate) {
  testutil::TestDatabase db;
  const FileId file = fileId(1);
  addMedia(db, file, "http://media.example/one.mp4", 5000000, "mp4", 1);
  addPolicy(db, 1);
  MetricsTracker t(db.dsn(), "CATALOGUE_REFRESH=500\nCONTENT_BACKUP_INTERVAL=300\n");
  ASSERT_TRUE(t.waitForHealth(200, 20000)) << t.tracker.log();

  const Exposition before = t.scrape();
  ASSERT_TRUE(before.valid) << before.fault;
  EXPECT_EQ(before["tracker_peers"], 0);
  EXPECT_EQ(before["tracker_catalogue_rows{table=\"media\"}"], 1);
  EXPECT_EQ(before["tracker_catalogue_usable"], 1);
  EXPECT_GE(before["tracker_db_operations_total{connection=\"catalogue\",operation=\"loadCatalogue\"}"], 1);
  EXPECT_EQ(before["tracker_build_info{version=\"0.1.0\"}"], 1);
  EXPECT_GT(before["process_start_time_seconds"], 1.7e9);

  TestPeer alice("alice", "127.0.0.1", t.tracker.endpoint());
  const JoinMsg join(alice.self(), "alice", {file});
  ASSERT_TRUE(alice.client().send(join));
  const std::unique_ptr<JoinAckMsg> ack = alice.expect<JoinAckMsg>();
  ASSERT_TRUE(ack);
  const QueryMsg query(alice.self(), file, "alice");
  ASSERT_TRUE(alice.client().send(query));
  const std::unique_ptr<ResponseMsg> response = alice.expect<ResponseMsg>();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getStatusCode(), 0);  // granted
  // 1 MB from other peers of a 5 MB file: a hit line and a miss line.
  TrafficStats fromPeers;
  fromPeers.rcvDataByte = 1000000;
  const UpdateMsg update(alice.self(), file, "alice", {fromPeers}, 1, 5000000);
  ASSERT_TRUE(alice.client().send(update));

  const Exposition after = t.scrapeUntil(10000, [&](const Exposition& e) {
    return e[typed("tracker_datagrams_received_total", "update")] > before[typed("tracker_datagrams_received_total", "update")] &&
           e["tracker_accesslog_lines_total"] >= before["tracker_accesslog_lines_total"] + 2;
  });
  ASSERT_TRUE(after.valid) << after.fault;

  for (const char* type : kTypes) {
    const bool in = std::string(type) == "join" || std::string(type) == "query" || std::string(type) == "update";
    const bool out = std::string(type) == "join_ack" || std::string(type) == "response";
    const std::string r = typed("tracker_datagrams_received_total", type);
    const std::string s = typed("tracker_datagrams_sent_total", type);
    ASSERT_TRUE(after.has(r)) << type;
    EXPECT_EQ(after[r] - before[r], in ? 1 : 0) << r;
    ASSERT_EQ(after.has(s), kSentTypes.count(type) == 1) << s;
    if (after.has(s)) {
      EXPECT_EQ(after[s] - before[s], out ? 1 : 0) << s;
    }
  }
  EXPECT_EQ(after["tracker_received_bytes_total"] - before["tracker_received_bytes_total"],
            join.totalLength() + query.totalLength() + update.totalLength());
  EXPECT_EQ(after["tracker_sent_bytes_total"] - before["tracker_sent_bytes_total"],
            ack->totalLength() + response->totalLength());
  for (const char* reason : kReasons) EXPECT_EQ(after[dropped(reason)], before[dropped(reason)]) << reason;
  EXPECT_EQ(after["tracker_accesslog_lines_total"] - before["tracker_accesslog_lines_total"], 2);
  // The finished download: 1 MB from peers, the other 4 MB from the origin.
  EXPECT_EQ(after["tracker_peer_bytes_total"] - before["tracker_peer_bytes_total"], 1000000);
  EXPECT_EQ(after["tracker_origin_bytes_total"] - before["tracker_origin_bytes_total"], 4000000);
  EXPECT_EQ(after["tracker_peers"], 1);
  EXPECT_EQ(after["tracker_files"], 1);
  EXPECT_EQ(after["tracker_file_peer_entries"], 1);  // the update names the file the join announced
  EXPECT_EQ(after["tracker_handler_threads"], 4);

  // The state backup runs every 300 ms; its figures are those of the file it wrote. The next
  // save may replace the file between a scrape and the look at the file (and it renames the
  // file before it counts itself), so a round counts only when no save came between the scrape
  // before and the scrape after the look; a wrong figure fails every round.
  Exposition saved;
  struct stat file_info {};
  bool sameSave = false;
  for (int round = 0; round < 20 && !(sameSave && saved["tracker_state_last_save_bytes"] ==
                                                      static_cast<double>(file_info.st_size));
       ++round) {
    saved = t.scrapeUntil(10000, [&](const Exposition& e) {
      return e["tracker_state_saves_total"] > after["tracker_state_saves_total"];
    });
    ASSERT_TRUE(saved.valid) << saved.fault;
    ASSERT_EQ(::stat((t.tracker.dir() + "/database").c_str(), &file_info), 0);
    const Exposition again = t.scrape();
    ASSERT_TRUE(again.valid) << again.fault;
    sameSave = again["tracker_state_saves_total"] == saved["tracker_state_saves_total"];
  }
  ASSERT_TRUE(sameSave) << "a save came between every scrape and the look at the file";
  EXPECT_EQ(saved["tracker_state_last_save_bytes"], static_cast<double>(file_info.st_size));
  EXPECT_GT(saved["tracker_state_last_save_duration_seconds"], 0);
  EXPECT_EQ(saved["tracker_state_save_failures_total"], 0);
  EXPECT_EQ(saved["tracker_replication_my_index"], 0);
  EXPECT_EQ(saved["tracker_replication_primary_index"], 0);

  // Two malformed datagrams: one that breaks the length rule, one of an unknown type.
  std::vector<uint8_t> unknownType(40, 0);
  unknownType[0] = 200;
  ASSERT_TRUE(alice.client().sendRaw({1, 2, 3}));
  ASSERT_TRUE(alice.client().sendRaw(unknownType));
  const Exposition malformed = t.scrapeUntil(10000, [&](const Exposition& e) {
    return e[dropped("malformed")] >= saved[dropped("malformed")] + 2;
  });
  ASSERT_TRUE(malformed.valid) << malformed.fault;
  EXPECT_EQ(malformed[dropped("malformed")] - saved[dropped("malformed")], 2);
  for (const char* type : kTypes) {
    const std::string r = typed("tracker_datagrams_received_total", type);
    EXPECT_EQ(malformed[r], saved[r]) << r;
  }
}

// promtool, Prometheus' own checker, on one scrape's text: exit 0 and no complaint.
void expectPromtoolAccepts(const std::string& text) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("metrics.txt"), text);
  const std::string cmd =
      "promtool check metrics < " + dir.file("metrics.txt") + " > " + dir.file("out.txt") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testutil::readFile(dir.file("out.txt"));
  EXPECT_EQ(testutil::readFile(dir.file("out.txt")), "");
}

std::string handled(const char* type) {
  return std::string("tracker_message_handling_seconds_count{type=\"") + type + "\"}";
}
std::string refusedFor(const char* reason) {
  return std::string("tracker_queries_refused_total{reason=\"") + reason + "\"}";
}
std::string loginFailures(const char* where) {
  return std::string("tracker_login_failures_total{interface=\"") + where + "\"}";
}
constexpr const char* kRefusals[] = {"unknown_file", "policy", "catalogue_too_old"};
constexpr const char* kLoginKinds[] = {"monitor", "dashboard"};

// Joins, queries granted and refused for a file that is not in the catalogue and for one
// whose policy refuses the peer, and one failed login to the monitor and one to the
// dashboard: every counter and histogram count moves by exactly that, and promtool accepts
// the output.
TEST(TrackerMetrics, RefusalsLoginFailuresAndHandlingTimesMoveByExactlyWhatWasDone) {
  testutil::TestDatabase db;
  const FileId open = fileId(1);
  const FileId closed = fileId(2);
  const FileId unknown = fileId(3);
  addMedia(db, open, "http://media.example/open.mp4", 5000, "mp4", 1);
  addPolicy(db, 1);
  addMedia(db, closed, "http://media.example/closed.mp4", 5000, "mp4", 2);
  addPolicy(db, 2, "~127.0.0.0/8");  // every loopback peer refused
  monitortest::addAccount(db.dsn(), "viewer", "pw-viewer", 1);
  MetricsTracker t(db.dsn(), "MONITOR_ADDRESS=127.0.0.1\n");
  ASSERT_TRUE(t.waitForHealth(200, 20000)) << t.tracker.log();
  const std::string privilege = "{connection=\"main\",operation=\"getMonitorPrivilege\"}";

  const Exposition before = t.scrape();
  ASSERT_TRUE(before.valid) << before.fault;
  for (const char* reason : kRefusals) EXPECT_TRUE(before.has(refusedFor(reason))) << reason;
  for (const char* kind : kLoginKinds) EXPECT_TRUE(before.has(loginFailures(kind))) << kind;
  EXPECT_EQ(before["tracker_catalogue_loaded"], 1);
  EXPECT_TRUE(before.has("tracker_catalogue_age_seconds"));
  EXPECT_TRUE(before.has("tracker_probe_dropped_total"));
  EXPECT_TRUE(before.has("tracker_peers_timed_out_total"));
  for (const char* name : {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                           "process_max_fds"}) {
    EXPECT_GT(before[name], 0) << name;
  }
  // Counted in clock ticks of 10 ms: a tracker that has just started may not have used one yet.
  EXPECT_TRUE(before.has("process_cpu_seconds_total"));
  EXPECT_GE(before["process_cpu_seconds_total"], 0);
  EXPECT_FALSE(before.has("tracker_db_operations_total" + privilege)) << "no login has been checked yet";

  TestPeer alice("alice", "127.0.0.1", t.tracker.endpoint());
  TestPeer bob("bob", "127.0.0.2", t.tracker.endpoint());
  ASSERT_TRUE(alice.join({open}));
  ASSERT_TRUE(bob.join({}));
  const struct {
    TestPeer* peer;
    FileId file;
    uint8_t status;  // 0 granted, 1 refused
  } queries[] = {{&alice, open, 0}, {&bob, open, 0}, {&alice, unknown, 1}, {&bob, closed, 1}, {&alice, closed, 1}};
  for (const auto& q : queries) {
    const std::unique_ptr<ResponseMsg> r = q.peer->query(q.file);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getStatusCode(), q.status) << q.file.toString();
  }

  // One wrong password on the monitor, one on the dashboard.
  auto monitor = monitortest::connectTo("127.0.0.1", t.tracker.monitorPort());
  ASSERT_TRUE(monitor);
  const auto level = monitor->login("viewer", "wrong");
  ASSERT_TRUE(level) << level.error();
  EXPECT_EQ(*level, 0);
  EXPECT_EQ(httpRequest(t.url("/api/summary"), "GET", "viewer:wrong").status, 401);

  const Exposition after = t.scrapeUntil(10000, [&](const Exposition& e) {
    return e[handled("query")] >= before[handled("query")] + 5 &&
           e["tracker_db_operation_duration_seconds_count" + privilege] >= 2;
  });
  ASSERT_TRUE(after.valid) << after.fault;
  EXPECT_EQ(after[refusedFor("unknown_file")] - before[refusedFor("unknown_file")], 1);
  EXPECT_EQ(after[refusedFor("policy")] - before[refusedFor("policy")], 2);
  EXPECT_EQ(after[refusedFor("catalogue_too_old")], before[refusedFor("catalogue_too_old")]);
  for (const char* kind : kLoginKinds) EXPECT_EQ(after[loginFailures(kind)] - before[loginFailures(kind)], 1) << kind;
  // Each datagram handled is timed once, under its type; nothing else moved.
  for (const char* type : kTypes) {
    const std::string r = typed("tracker_datagrams_received_total", type);
    if (!after.has(handled(type))) continue;
    EXPECT_EQ(after[handled(type)] - before[handled(type)], after[r] - before[r]) << type;
  }
  EXPECT_EQ(after[handled("join")] - before[handled("join")], 2);
  EXPECT_EQ(after[handled("query")] - before[handled("query")], 5);
  EXPECT_EQ(after[handled("heartbeat")], before[handled("heartbeat")]);
  EXPECT_EQ(after["tracker_message_handling_seconds_bucket{le=\"+Inf\",type=\"query\"}"], after[handled("query")]);
  // Both logins were checked against the database, each timed once.
  EXPECT_EQ(after["tracker_db_operations_total" + privilege], 2);
  EXPECT_EQ(after["tracker_db_operation_duration_seconds_count" + privilege], 2);
  EXPECT_EQ(after["tracker_peers_timed_out_total"], before["tracker_peers_timed_out_total"]);
  EXPECT_EQ(after["tracker_probe_dropped_total"], before["tracker_probe_dropped_total"]);

  const metricstest::HttpReply text = httpRequest(t.url("/metrics"));
  ASSERT_EQ(text.status, 200);
  expectPromtoolAccepts(text.body);
}

// A tracker whose database has never been reached refuses queries as "catalogue too old",
// shows no catalogue age, and its sweep times out the silent peer: once each.
TEST(TrackerMetrics, NeverLoadedCatalogueAndSweepTimeOutsAreCountedOnce) {
  testutil::TrackerInstance::Options o;
  // Nothing listens on port 1 of the loopback address: the connection is refused at once.
  o.dsn = "Driver={MariaDB Unicode};Server=127.0.0.1;Port=1;Database=none;User=none;";
  o.hbgTimeout = 2000;
  const int port = testutil::freePort(false);
  o.extraDaemonSettings = "METRICS_ADDRESS=127.0.0.1:" + std::to_string(port) + "\n";
  testutil::TrackerInstance tracker(o);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  auto scrape = [&] { return metricstest::checkExposition(httpRequest(url).body); };
  Exposition before;
  ASSERT_TRUE(testutil::eventually(20000, [&] {
    before = scrape();
    return before.valid;
  })) << before.fault;
  EXPECT_EQ(before["tracker_catalogue_loaded"], 0);
  EXPECT_FALSE(before.has("tracker_catalogue_age_seconds"));
  EXPECT_EQ(before["tracker_catalogue_usable"], 0);

  TestPeer carol("carol", "127.0.0.3", tracker.endpoint());
  ASSERT_TRUE(carol.join({fileId(1)}));
  const std::unique_ptr<ResponseMsg> refused = carol.query(fileId(1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->getStatusCode(), 1);

  // carol says nothing more: the sweep (every HBG_TIMEOUT) removes her.
  Exposition swept;
  ASSERT_TRUE(testutil::eventually(20000, [&] {
    swept = scrape();
    return swept.valid && swept["tracker_peers"] == 0;
  })) << swept.fault;
  EXPECT_EQ(swept["tracker_peers_timed_out_total"] - before["tracker_peers_timed_out_total"], 1);
  EXPECT_EQ(swept[refusedFor("catalogue_too_old")] - before[refusedFor("catalogue_too_old")], 1);
  EXPECT_EQ(swept[refusedFor("unknown_file")], before[refusedFor("unknown_file")]);
  EXPECT_EQ(swept[refusedFor("policy")], before[refusedFor("policy")]);
  EXPECT_EQ(swept[handled("join")] - before[handled("join")], 1);
  EXPECT_EQ(swept[handled("query")] - before[handled("query")], 1);
  EXPECT_FALSE(swept.has("tracker_catalogue_age_seconds"));
  expectPromtoolAccepts(httpRequest(url).body);
}

// Peers at known places and addresses: one answer moves every locality figure of the
// tracker's strategy by exactly what its peers are, and no other strategy's.
TEST(TrackerMetrics, LocalityFiguresOfAnAnswerPerStrategy) {
  testutil::TestDatabase db;
  const FileId file = fileId(7);
  addMedia(db, file, "http://media.example/seven.mp4", 5000000, "mp4", 1);
  addPolicy(db, 1);
  struct Place {
    float lat, lon;
  };
  const Place rome{41.9f, 12.5f}, milan{45.4642f, 9.19f}, paris{48.8566f, 2.3522f};
  addLocation(db, 1, 0x7F010000LL, 0x7F01FFFFLL, "Rome", "07", "IT", rome.lat, rome.lon);
  addLocation(db, 2, 0x7F020000LL, 0x7F02FFFFLL, "Milan", "09", "IT", milan.lat, milan.lon);
  addLocation(db, 3, 0x7F030000LL, 0x7F03FFFFLL, "Paris", "A8", "FR", paris.lat, paris.lon);
  // 127.4.0.0/16 has no location.
  const double toMilan = greatCircleKm(rome.lat, rome.lon, milan.lat, milan.lon);  // about 477 km
  const double toParis = greatCircleKm(rome.lat, rome.lon, paris.lat, paris.lon);  // about 1106 km
  ASSERT_GT(toMilan, 250);
  ASSERT_LE(toMilan, 500);
  ASSERT_GT(toParis, 1000);
  ASSERT_LE(toParis, 2500);

  const char* kStrategies[][2] = {{"RANDOM", "random"}, {"NETWORK", "network"}, {"GEOLOCATION", "geolocation"}};
  for (const auto& [algo, name] : kStrategies) {
    SCOPED_TRACE(algo);
    // Every answer measured (by default one in LOCALITY_SAMPLE).
    MetricsTracker t(db.dsn(), "", algo, "LOCALITY_SAMPLE=1\n");
    ASSERT_TRUE(t.waitForHealth(200, 20000)) << t.tracker.log();
    ASSERT_TRUE(t.scrapeUntil(10000, [](const Exposition& e) { return e["tracker_location_index_loads_total"] >= 1; })
                    .valid);
    // The requester in Rome, and who else holds the file: in its /24, in its /16, in Milan,
    // in Paris, and one the table does not place.
    TestPeer requester("r", "127.1.0.5", t.tracker.endpoint());
    std::vector<std::unique_ptr<TestPeer>> others;
    for (const char* address : {"127.1.0.6", "127.1.9.6", "127.2.0.6", "127.3.0.6", "127.4.0.6"}) {
      others.push_back(std::make_unique<TestPeer>(std::string("p") + address, address, t.tracker.endpoint()));
    }
    for (TestPeer* p : [&] {
           std::vector<TestPeer*> all{&requester};
           for (auto& o : others) all.push_back(o.get());
           return all;
         }()) {
      ASSERT_TRUE(p->client().send(JoinMsg(p->self(), p->id(), {file})));
      ASSERT_TRUE(p->expect<JoinAckMsg>());
    }
    const Exposition before = t.scrape();
    ASSERT_TRUE(before.valid) << before.fault;
    ASSERT_TRUE(requester.client().send(QueryMsg(requester.self(), file, "r")));
    const std::unique_ptr<ResponseMsg> response = requester.expect<ResponseMsg>();
    ASSERT_TRUE(response);
    ASSERT_EQ(response->getSenders().size(), 6u);  // the requester holds the file too
    const Exposition after = t.scrapeUntil(10000, [&](const Exposition& e) {
      return e["tracker_match_answers_total{strategy=\"" + std::string(name) + "\"}"] >= 1;
    });
    ASSERT_TRUE(after.valid) << after.fault;

    for (const auto& [other, otherName] : kStrategies) {
      (void)other;
      const bool mine = std::string(otherName) == name;
      const std::string l = std::string("{strategy=\"") + otherName + "\"";
      const auto moved = [&](const std::string& key) { return after[key] - before[key]; };
      EXPECT_EQ(moved("tracker_match_answers_total" + l + "}"), mine ? 1 : 0) << otherName;
      EXPECT_EQ(moved("tracker_match_peers_total" + l + "}"), mine ? 5 : 0) << otherName;
      EXPECT_EQ(moved("tracker_match_unknown_location_total" + l + "}"), mine ? 1 : 0) << otherName;
      EXPECT_EQ(moved("tracker_match_same_country_total" + l + "}"), mine ? 3 : 0) << otherName;
      // The checker lists labels by name.
      const std::string strategy = std::string("strategy=\"") + otherName + "\"}";
      EXPECT_EQ(moved("tracker_match_same_prefix_total{prefix=\"24\"," + strategy), mine ? 1 : 0) << otherName;
      EXPECT_EQ(moved("tracker_match_same_prefix_total{prefix=\"16\"," + strategy), mine ? 2 : 0) << otherName;
      // Distances: two peers in Rome itself, one in Milan, one in Paris; the unplaced one has none.
      const std::pair<const char*, int> buckets[] = {{"1", 2},    {"5", 2},    {"250", 2},   {"500", 3},
                                                     {"1000", 3}, {"2500", 4}, {"20000", 4}, {"+Inf", 4}};
      for (const auto& [le, count] : buckets) {
        EXPECT_EQ(moved("tracker_match_distance_km_bucket{le=\"" + std::string(le) + "\"," + strategy), mine ? count : 0)
            << otherName << " le=" << le;
      }
      EXPECT_EQ(moved("tracker_match_distance_km_count" + l + "}"), mine ? 4 : 0) << otherName;
      EXPECT_NEAR(moved("tracker_match_distance_km_sum" + l + "}"), mine ? toMilan + toParis : 0, 0.01) << otherName;
    }
  }
}

TEST(TrackerMetrics, HealthFollowsTheDatabase) {
  PrivateServer server;
  ASSERT_TRUE(server.started());
  MetricsTracker t(server.dsn(), "CATALOGUE_REFRESH=500\nCATALOGUE_MAX_AGE=2000\n");
  ASSERT_TRUE(t.waitForHealth(200, 20000)) << t.tracker.log();
  EXPECT_EQ(httpRequest(t.url("/healthz")).body, "ok\n");

  ASSERT_TRUE(server.stop());
  ASSERT_TRUE(t.waitForHealth(503, 15000));
  const metricstest::HttpReply down = httpRequest(t.url("/healthz"));
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body.find("catalogue copy out of date: database last reached "), 0u) << down.body;
  EXPECT_NE(down.body.find(" ms ago (CATALOGUE_MAX_AGE 2000 ms)\n"), std::string::npos) << down.body;
  EXPECT_EQ(down.body.find('\n'), down.body.size() - 1) << "one line";
  const Exposition outage = t.scrape();
  ASSERT_TRUE(outage.valid) << outage.fault;
  EXPECT_EQ(outage["tracker_catalogue_usable"], 0);
  EXPECT_GT(outage["tracker_catalogue_age_seconds"], 2);
  EXPECT_GE(outage["tracker_db_operation_failures_total{connection=\"catalogue\",operation=\"tableChangeTimes\"}"], 1);

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(t.waitForHealth(200, 20000)) << t.tracker.log();
  const Exposition back = t.scrape();
  ASSERT_TRUE(back.valid) << back.fault;
  EXPECT_EQ(back["tracker_catalogue_usable"], 1);
  EXPECT_GE(back["tracker_db_reconnects_total{connection=\"catalogue\"}"], 1);
}

// A metrics address the tracker cannot have: one WARNING, and peers are served as ever.
TEST(TrackerMetrics, UnusableAddressGivesOneWarningAndTheTrackerServesPeers) {
  testutil::TestDatabase db;
  // A port another program listens on.
  tracker::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder.get(), 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  const struct {
    std::string address;
    std::string warning;
  } cases[] = {
      {taken, "cannot listen on " + taken + ": Address already in use"},
      {"127.0.0.1:http-alt", "\"127.0.0.1:http-alt\" has no port number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    testutil::TrackerInstance::Options o;
    o.dsn = db.dsn();
    o.extraDaemonSettings = "METRICS_ADDRESS=" + c.address + "\n";
    testutil::TrackerInstance tracker(o);
    const std::string line = "|WARNING|Metrics endpoint not started: " + c.warning + "; the tracker runs without it";
    ASSERT_TRUE(tracker.waitForLog(line, 10000)) << tracker.log();

    TestPeer peer("carol", "127.0.0.1", tracker.endpoint());
    const std::unique_ptr<JoinAckMsg> ack = peer.join({});
    EXPECT_TRUE(ack) << c.address;
    EXPECT_TRUE(tracker.process().running()) << c.address;
    const std::string log = tracker.log();
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one WARNING only";
    EXPECT_EQ(log.find("Metrics on http://"), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
