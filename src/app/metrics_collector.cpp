/*
 * Builds the metric set and the health answer from the tracker's running parts, and starts the
 * HTTP endpoint that serves them. The parts are reached through the pointers in s_, and one that
 * is not set is skipped, so a tracker that runs without it still exports the rest. collect() calls
 * one method per area, each of which reads live counters and adds them as labelled series, keeping
 * no values between calls. health() reads the peer sockets and the catalogue's age by itself and
 * does not depend on collect() having run.
 */
#include "app/metrics_collector.h"

#include <utility>

#include "accesslog/squid_logger.h"
#include "app/file_traffic.h"
#include "app/server.h"
#include "base/logger.h"
#include "base/tracker_list.h"
#include "db/catalogue_cache.h"
#include "db/dbmgr.h"
#include "db/geo_index_cache.h"
#include "metrics/process_metrics.h"
#include "monitor/monitor_daemon.h"
#include "peerservice/conn_mgr.h"
#include "peerservice/locality_figures.h"
#include "peerservice/udp_socket.h"
#include "probe/probe.h"
#include "protocol/msg.h"
#include "replication/asynch_tcp.h"
#include "replication/replication_handler.h"

#ifndef TRACKER_VERSION
// Stands in when the build does not define the version, so trackerVersion() and the build info
// label still have a value.
#define TRACKER_VERSION "unknown"
#endif

namespace tracker {

namespace {

// Pairs a type with its label value. The tables below decide what is exported: a type missing from
// them is still counted by the peer service but gets no series here, so a new message type needs a
// row.
struct TypeName {
  MsgType type;
  const char* name;
};

// Every message type of the peer protocol, with the label value its counts carry.
constexpr TypeName kMessageTypes[] = {
    {MsgType::kHeartBeat, "heartbeat"},
    {MsgType::kJoin, "join"},
    {MsgType::kJoinAck, "join_ack"},
    {MsgType::kQuery, "query"},
    {MsgType::kResponse, "response"},
    {MsgType::kUpdate, "update"},
    {MsgType::kNATConn, "nat_conn"},
    {MsgType::kStat, "stat"},
    {MsgType::kStatAck, "stat_ack"},
    {MsgType::kLeave, "leave"},
    {MsgType::kLeaveAck, "leave_ack"},
    {MsgType::kUpdateIPGeoLoc, "update_ip_geo_loc"},
    {MsgType::kUpdateIPGeoLocAck, "update_ip_geo_loc_ack"},
};

// The types the tracker itself sends: answers, and the relayed connection request.
constexpr TypeName kSentTypes[] = {
    {MsgType::kHeartBeat, "heartbeat"}, {MsgType::kJoinAck, "join_ack"},   {MsgType::kResponse, "response"},
    {MsgType::kNATConn, "nat_conn"},    {MsgType::kStatAck, "stat_ack"},   {MsgType::kLeaveAck, "leave_ack"},
    {MsgType::kUpdateIPGeoLocAck, "update_ip_geo_loc_ack"},
};

// Requests a peer sends, whose handling times are always exported; other types only once seen.
bool isRequest(MsgType t) {
  // kNATConn is here as well as in kSentTypes, because the tracker both receives this request and
  // relays it.
  return t == MsgType::kHeartBeat || t == MsgType::kJoin || t == MsgType::kQuery || t == MsgType::kUpdate ||
         t == MsgType::kNATConn || t == MsgType::kStat || t == MsgType::kLeave || t == MsgType::kUpdateIPGeoLoc;
}

// Pairs a channel status with its label value, as TypeName does for messages.
struct StateName {
  int32_t status;
  const char* name;
};

// A status without a row here would show as 0 in all of a channel's series, so a new channel state
// needs a row too.
constexpr StateName kChannelStates[] = {
    {AsynchTCP::kStarting, "starting"},   {AsynchTCP::kBroken, "broken"},       {AsynchTCP::kEstablished, "established"},
    {AsynchTCP::kPending, "pending"},     {AsynchTCP::kConnected, "connected"},
};

// Metrics give times in seconds while the tracker counts in milliseconds: 1500 becomes 1.5. The
// cast comes first, since an integer division would drop the fraction.
double seconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace

// The one place other code gets the version from, so the macro's fallback has to be defined only
// in this file.
const char* trackerVersion() { return TRACKER_VERSION; }

// Fills the set from scratch for one reading. The methods called here share nothing but the set,
// so one area can be changed without regard to the others.
void MetricsCollector::collect(MetricSet& set) const {
  addProcessMetrics(set, s_.startTimeSeconds);
  set.gauge("tracker_build_info", "The tracker's build: always 1, the version in the label.", {"version"})
      .add(1, {trackerVersion()});
  collectPeerService(set);
  collectDatabase(set);
  collectReplication(set);
  collectFiles(set);
  collectSecurity(set);
  collectLocality(set);
}

// Exports the peer service, the traffic totals and the console's dropped lines. The three blocks
// are independent: each tests its own pointer, so a missing connection manager does not hide the
// byte totals.
void MetricsCollector::collectPeerService(MetricSet& set) const {
  if (ConnMgr* c = s_.connMgr) {
    const MessageCounters& m = c->messages();
    MetricFamily& in = set.counter("tracker_datagrams_received_total",
                                   "Peer datagrams received and parsed, by message type.", {"type"});
    MetricFamily& out =
        set.counter("tracker_datagrams_sent_total", "Peer datagrams sent, by message type.", {"type"});
    MetricFamily& handling =
        set.histogram("tracker_message_handling_seconds",
                      "Time from a peer datagram parsed to its handling done (the answer sent), by message type.",
                      {"type"});
    // Received counts are added for each type in the table even at 0, so a rate can be computed
    // from the first message on. Handling times are left out for a type that is neither a request
    // nor seen yet, since a histogram brings a whole group of series.
    for (const TypeName& t : kMessageTypes) {
      const auto code = static_cast<uint8_t>(t.type);
      in.add(m.received(code), {t.name});
      // Read once and then used for both the test and the export, so the count that was tested is
      // the one that is added.
      const LatencyHistogram::Reading times = m.handling(code);
      if (isRequest(t.type) || times.count > 0) handling.add(times, {t.name});
    }
    // Sent counts use their own shorter table, which leaves out types such as kJoin and kQuery
    // that only arrive here.
    for (const TypeName& t : kSentTypes) out.add(m.sent(static_cast<uint8_t>(t.type)), {t.name});
    set.counter("tracker_peers_timed_out_total", "Peers the sweep removed after HBG_TIMEOUT of silence.")
        .add(c->peersTimedOut());
    // Each add() in the chain makes one more series of the same family, told apart by its reason.
    // The malformed series joins two counters, the datagrams the connection manager rejected and
    // those the message counters call unparsable, so 3 of the one and 2 of the other show as 5.
    set.counter("tracker_datagrams_dropped_total",
                "Peer datagrams dropped, by reason: wait_list_full (all handlers busy and BACKLOG waiting), "
                "malformed (length rule broken, unknown type or bad body), peer_limit (a new peer over "
                "MAX_PEERS_PER_ADDRESS or MAX_PEERS), reply_budget (a reply over MAX_REPLY_BYTES_PER_ADDRESS), "
                "not_for_tracker (a type only the tracker sends), location_update_rate (a location update over "
                "MAX_LOCATION_UPDATES_PER_ADDRESS).",
                {"reason"})
        .add(c->pool().dropped(), {"wait_list_full"})
        .add(c->datagramsRejected() + m.unparsable(), {"malformed"})
        .add(c->table().refused(), {"peer_limit"})
        .add(c->repliesDropped(), {"reply_budget"})
        .add(m.notForTracker(), {"not_for_tracker"})
        .add(c->locationUpdatesDropped(), {"location_update_rate"});
    set.gauge("tracker_peers", "Live peers in the peer table.").add(static_cast<uint64_t>(c->table().size()));
    // Waiting and busy are separate figures: a datagram leaves the queue when a handler takes it.
    // A queue that grows while busy equals the number of handler threads means that the handlers
    // cannot keep up.
    set.gauge("tracker_handler_queue_depth", "Received datagrams waiting for a handler.")
        .add(static_cast<uint64_t>(c->pool().waiting()));
    set.gauge("tracker_handlers_busy", "Handler threads handling a datagram now.").add(c->pool().busy());
    set.gauge("tracker_handler_threads", "Handler threads (NUM_THREADS).")
        .add(static_cast<uint64_t>(c->pool().handlers().size()));
  }
  if (s_.server) {
    TrafficCounters& t = s_.server->traffic();
    set.counter("tracker_received_bytes_total", "Bytes of the peer datagrams received and parsed.")
        .add(t.bytesReceived());
    set.counter("tracker_sent_bytes_total", "Bytes of the peer datagrams sent.").add(t.bytesSent());
    // The file count and the entry count differ when files are shared: one file held by three
    // peers is 1 file but 3 entries.
    ContentMap& content = s_.server->contentMap();
    set.gauge("tracker_files", "Files that at least one live peer holds.").add(content.fileCount());
    set.gauge("tracker_file_peer_entries", "(peer, file) entries of the content map, over all files.")
        .add(content.entryCount());
  }
  if (s_.log) {
    set.counter("tracker_console_lines_dropped_total",
                "Console lines dropped because standard output could not keep up.")
        .add(s_.log->consoleLinesDropped());
  }
}

// Exports the database connections, the catalogue copy and the location index. A null or empty
// source leaves out its whole block, so its families are absent and not 0.
void MetricsCollector::collectDatabase(MetricSet& set) const {
  if (!s_.databases.empty()) {
    MetricFamily& ops = set.counter("tracker_db_operations_total", "Database operations run, by connection and operation; an operation appears once it has run.",
                                    {"connection", "operation"});
    MetricFamily& failed =
        set.counter("tracker_db_operation_failures_total",
                    "Database operations that failed (no connection, or a database error), by connection and operation.",
                    {"connection", "operation"});
    MetricFamily& reconnects =
        set.counter("tracker_db_reconnects_total", "Database connections opened again after a loss.", {"connection"});
    MetricFamily& durations =
        set.histogram("tracker_db_operation_duration_seconds",
                      "Time of the database operations, waiting for the connection included, by connection and "
                      "operation; an operation appears once it has run.",
                      {"connection", "operation"});
    // The connection's name in the list becomes its label, so two connections with the same name
    // would produce the same series twice.
    for (const auto& [name, db] : s_.databases) {
      // kCount serves as the end of the enum here, so an operation must be declared before it to
      // be exported.
      for (size_t i = 0; i < static_cast<size_t>(DbOperation::kCount); ++i) {
        // A connection runs a few of the operations only (the catalogue's never looks up a
        // location): each (connection, operation) appears once it has run, not as a
        // series that stays 0 for ever.
        const auto op = static_cast<DbOperation>(i);
        // The failures and times below are added only with a run count, so the three families list
        // the same (connection, operation) pairs.
        const uint64_t runs = db->operations(op);
        if (runs == 0) continue;
        ops.add(runs, {name, dbOperationName(op)});
        failed.add(db->failures(op), {name, dbOperationName(op)});
        durations.add(db->latency(op).read(), {name, dbOperationName(op)});
      }
      // Stands outside the operation loop, so a connection that has run nothing yet still shows
      // its reconnects.
      reconnects.add(db->reconnects(), {name});
    }
  }
  if (const CatalogueCache* c = s_.catalogue) {
    // A negative age means that no copy was loaded yet. The one reading serves both gauges below,
    // so they cannot disagree about it.
    const int64_t age = c->ageMs();
    set.gauge("tracker_catalogue_loaded", "1 once a catalogue copy was loaded from the database, else 0.")
        .add(age < 0 ? 0 : 1);
    MetricFamily& ageFamily = set.gauge(
        "tracker_catalogue_age_seconds",
        "Seconds since the catalogue copy was last known to match the database; absent before the first load.");
    // Without a copy the series is left out, because an age of 0 would look like a copy that has
    // just been checked. An age of 2500 ms is exported as 2.5.
    if (age >= 0) ageFamily.add(seconds(age));
    set.gauge("tracker_catalogue_usable", "1 while the catalogue copy may be served (not older than CATALOGUE_MAX_AGE).")
        .add(c->usable() ? 1 : 0);
    set.counter("tracker_catalogue_loads_total", "Catalogue copies loaded from the database.").add(c->loads());
    using Refusal = CatalogueCache::Refusal;
    set.counter("tracker_queries_refused_total",
                "Queries refused, by reason: unknown_file (not in the catalogue), policy (its access policy "
                "refuses the peer), catalogue_too_old (no catalogue copy loaded, or older than CATALOGUE_MAX_AGE).",
                {"reason"})
        .add(c->refused(Refusal::kUnknownFile), {"unknown_file"})
        .add(c->refused(Refusal::kPolicy), {"policy"})
        .add(c->refused(Refusal::kCatalogueTooOld), {"catalogue_too_old"});
    // Taken once and held for the gauges below: the shared pointer keeps this copy alive if a
    // newer one replaces it meanwhile, so the row counts and the size describe the same copy.
    // Without a copy they are 0.
    const std::shared_ptr<const Catalogue> copy = c->current();
    set.gauge("tracker_catalogue_rows", "Rows of the catalogue copy, by table.", {"table"})
        .add(static_cast<uint64_t>(copy ? copy->mediaRows() : 0), {"media"})
        .add(static_cast<uint64_t>(copy ? copy->groupRows() : 0), {"groups"})
        .add(static_cast<uint64_t>(copy ? copy->policyRows() : 0), {"policy"});
    set.gauge("tracker_catalogue_bytes", "Memory held by the catalogue copy, in bytes.")
        .add(static_cast<uint64_t>(copy ? copy->memoryBytes() : 0));
  }
  if (GeoIndexCache* g = s_.geo) {
    // Held for the same reason as the catalogue copy, so that ranges, locations, segments and
    // bytes come from one index.
    const std::shared_ptr<const GeoIndex> index = g->index();
    set.gauge("tracker_location_index_rows", "Rows of the location index, by kind.", {"kind"})
        .add(static_cast<uint64_t>(index ? index->ranges() : 0), {"ranges"})
        .add(static_cast<uint64_t>(index ? index->locations() : 0), {"locations"})
        .add(static_cast<uint64_t>(index ? index->segments() : 0), {"segments"});
    set.gauge("tracker_location_index_bytes", "Memory held by the location index, in bytes.")
        .add(static_cast<uint64_t>(index ? index->memoryBytes() : 0));
    set.counter("tracker_location_index_loads_total", "Location index copies loaded from the database.")
        .add(g->loads());
  }
}

// Exports the tracker list, the channels and the state backups. The server is required, but its
// replication handler may be null: the channel states then have no series and the other
// replication figures are 0. The list digest is cut to 48 bits, which a double still holds
// exactly, as it does whole numbers up to 2^53.
void MetricsCollector::collectReplication(MetricSet& set) const {
  if (!s_.server) return;
  Server& server = *s_.server;
  set.gauge("tracker_replication_my_index", "This tracker's index in the tracker list.").add(server.myIndex());
  set.gauge("tracker_replication_primary_index", "Index of the tracker this one takes for the primary.")
      .add(server.getPrimaryIndex());
  set.gauge("tracker_replication_trackers", "Trackers on the tracker list, this one included.")
      .add(static_cast<uint64_t>(server.trackers().size()));
  ReplicationHandler* r = server.replication();
  MetricFamily& channels =
      set.gauge("tracker_replication_channel_state",
                "State of the channel to each other tracker: 1 for its current state, 0 for the others.",
                {"index", "address", "state"});
  // The test of r is part of the loop condition, so without a handler the body, which uses r, does
  // not run.
  for (size_t i = 0; r && i < server.trackers().size(); ++i) {
    // A tracker has no channel to itself, so a list of 3 trackers gives 2 channels.
    if (static_cast<int32_t>(i) == server.myIndex()) continue;
    // The status is read once for all the states below. Reading it again for each state could
    // catch a change halfway and show two states at 1, or none.
    const int32_t status = r->channelStatus(static_cast<int>(i));
    const std::string index = std::to_string(i);
    const std::string address = dottedAddress(server.trackers()[i]);
    // An established channel gives 1 for "established" and 0 for the other four. The zeros are
    // needed: they clear the state the channel had at the last reading.
    for (const StateName& st : kChannelStates) channels.add(status == st.status ? 1 : 0, {index, address, st.name});
  }
  // Trackers whose lists differ show different digests; a healthy set of n trackers shows
  // n - 1 established channels on each.
  set.gauge("tracker_replication_list_digest",
            "Digest of this tracker's tracker list (its low 48 bits); equal on trackers whose lists agree.")
      .add(static_cast<uint64_t>(r ? r->listDigest() & 0xFFFFFFFFFFFFull : 0));
  set.gauge("tracker_replication_channels_established", "Channels to other trackers that are established.")
      .add(r ? r->establishedChannels() : 0);
  set.gauge("tracker_replication_list_disagreements",
            "Other trackers whose announced index or list digest does not match this tracker's list.")
      .add(r ? r->listDisagreements() : 0);
  set.counter("tracker_state_files_sent_total", "State files sent whole to another tracker.")
      .add(r ? r->stateFilesSent() : 0);
  set.counter("tracker_state_files_received_total", "State files received whole from another tracker and loaded.")
      .add(r ? r->stateFilesReceived() : 0);
  StateBackup& backup = server.backup();
  set.counter("tracker_state_saves_total", "State backup files saved.").add(backup.savesDone());
  set.counter("tracker_state_save_failures_total", "State backups that could not be saved.").add(backup.savesFailed());
  // The duration is kept in microseconds, so 250000 is exported as 0.25. The cast to double keeps
  // the part below a second.
  set.gauge("tracker_state_last_save_duration_seconds", "Duration of the last successful state save, in seconds.")
      .add(static_cast<double>(backup.lastSaveMicros()) / 1e6);
  set.gauge("tracker_state_last_save_bytes", "Size of the state file the last successful save wrote, in bytes.")
      .add(backup.lastSaveBytes());
}

// Exports the peers' reported traffic and the access log's counts, either of which may be missing.
void MetricsCollector::collectFiles(MetricSet& set) const {
  if (const FileTraffic* t = s_.fileTraffic) {
    set.counter("tracker_peer_bytes_total",
                "Data bytes the peers' traffic reports (status 1 or 2) say they received from other peers.")
        .add(t->receivedBytes());
    set.counter("tracker_origin_bytes_total",
                "Bytes that finished downloads (traffic reports of status 1) took from the origin: the file's "
                "length less the bytes the peers gave.")
        .add(t->originBytes());
  }
  // This return comes after the traffic block and covers only the access log, so metrics that do
  // not need the log must be added above it.
  if (!s_.squid) return;
  set.counter("tracker_accesslog_lines_total", "Lines written to the access log.").add(s_.squid->linesWritten());
  set.counter("tracker_accesslog_rotations_total", "Rotations of the access log.").add(s_.squid->rotations());
}

// Exports refused logins and dropped probes. The login family is made first because two sources
// add to it, each under its own interface label and only if it is set.
void MetricsCollector::collectSecurity(MetricSet& set) const {
  MetricFamily& logins = set.counter("tracker_login_failures_total",
                                     "Logins refused (unknown user, wrong password or too low a level), by interface: "
                                     "monitor (the TCP monitor protocol), dashboard (the dashboard page and its API).",
                                     {"interface"});
  if (s_.monitor) logins.add(s_.monitor->failedLogins(), {"monitor"});
  // This source is something to call and not a pointer to an object, so it is tested for being set
  // and then called for its count.
  if (s_.dashboardLoginFailures) logins.add(s_.dashboardLoginFailures(), {"dashboard"});
  if (s_.probe) {
    set.counter("tracker_probe_dropped_total", "Network probes left unanswered because PROBE_RATE was reached.")
        .add(s_.probe->dropped());
  }
}

// Exports how near the peers handed out were to the requester, by matching strategy. The families
// are made before the loop, and each pass adds one strategy's series to them.
void MetricsCollector::collectLocality(MetricSet& set) const {
  const LocalityFigures* l = s_.locality;
  if (!l) return;
  MetricFamily& answers = set.counter("tracker_match_answers_total",
                                      "Answered queries whose peers the locality figures measured, by strategy.",
                                      {"strategy"});
  MetricFamily& peers = set.counter(
      "tracker_match_peers_total", "Peers handed out in those answers (the requester itself not counted).",
      {"strategy"});
  MetricFamily& unknown = set.counter("tracker_match_unknown_location_total",
                                      "Peers handed out without a distance: the requester or the peer has no "
                                      "location.",
                                      {"strategy"});
  MetricFamily& country = set.counter("tracker_match_same_country_total",
                                      "Peers handed out in the requester's country.", {"strategy"});
  MetricFamily& distance = set.histogram(
      "tracker_match_distance_km",
      "Great-circle distance in km from the requester to each peer handed out, where both have a location.",
      {"strategy"});
  MetricFamily& prefix = set.counter("tracker_match_same_prefix_total",
                                     "Peers handed out whose public address shares the requester's /24 or /16.",
                                     {"strategy", "prefix"});
  // The strategy number is both the index to read and the source of the label. Strategies that
  // have not answered a query are exported as well, so the set of series stays the same while the
  // tracker runs.
  for (int s = 0; s < LocalityFigures::kStrategies; ++s) {
    // One reading supplies all of a strategy's series, so the counters are not fetched again
    // between families.
    const LocalityFigures::Reading r = l->read(s);
    const std::string name = LocalityFigures::strategyName(s);
    answers.add(r.answers, {name});
    peers.add(r.peers, {name});
    unknown.add(r.unknown, {name});
    country.add(r.sameCountry, {name});
    prefix.add(r.samePrefix24, {name, "24"}).add(r.samePrefix16, {name, "16"});
    // The distances arrive already sorted into buckets, so they are added as a finished histogram
    // with its sum. The bounds passed here must be the ones the buckets were counted by, or
    // distances would appear under the wrong limits.
    distance.addHistogram(kDistanceBoundsKm, r.buckets, r.sumKm, {name});
  }
}

// The checks run in order of weight and the first that fails gives the reason: the peer sockets
// first, then the catalogue. A degraded note is looked at last, so it cannot hide a failure.
HealthStatus MetricsCollector::health() const {
  if (s_.peerSockets.empty()) return {false, "no peer socket"};
  for (const UdpSocket* socket : s_.peerSockets) {
    // One closed socket is enough to fail, even if the others are open. A negative descriptor is
    // taken as closed, and the null test must come first.
    if (!socket || socket->fd() < 0) return {false, "peer socket closed"};
  }
  // A tracker set up without a catalogue skips this check and is not reported as failing for it.
  if (s_.catalogue && !s_.catalogue->usable()) {
    const int64_t age = s_.catalogue->ageMs();
    // A copy that was never loaded gets its own reason, since a negative age would make no sense
    // in the message below.
    if (age < 0) return {false, "catalogue not loaded from the database yet"};
    // An age of 90000 with a limit of 60000 reads "database last reached 90000 ms ago
    // (CATALOGUE_MAX_AGE 60000 ms)".
    return {false, "catalogue copy out of date: database last reached " + std::to_string(age) +
                       " ms ago (CATALOGUE_MAX_AGE " + std::to_string(s_.catalogueMaxAgeMs) + " ms)"};
  }
  // Degraded still counts as healthy: the status stays true and the text only tells what is
  // limited.
  if (!s_.degraded.empty()) return {true, s_.degraded};
  return {};
}

// Builds, wires and starts the endpoint. The callbacks hold a reference to the collector, so the
// collector must outlive the returned endpoint. The caller must allow for a null result, which
// means that the tracker goes on without metrics.
std::unique_ptr<MetricsEndpoint> startMetricsEndpoint(Logger& log, const std::string& address,
                                                      const MetricsCollector& collector,
                                                      const std::function<void(HttpServer&)>& addRoutes) {
  auto endpoint = std::make_unique<MetricsEndpoint>(log, [&collector] { return collector.health(); });
  endpoint->registry().addCollector([&collector](MetricSet& set) { collector.collect(set); });
  // The extra routes are added before start(), so they are in place when the first request can
  // arrive. An empty function means that there are none.
  if (addRoutes) addRoutes(endpoint->http());
  if (Status started = endpoint->start(address); !started) {
    log.alert("Metrics endpoint not started: " + started.error() + "; the tracker runs without it");
    // Returning null destroys the endpoint that failed to start, together with its callbacks.
    return nullptr;
  }
  log.info("Metrics on http://" + address + "/metrics");
  return endpoint;
}

}  // namespace tracker
