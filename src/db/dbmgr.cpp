#include "db/dbmgr.h"

#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "db/catalogue.h"
#include "db/database_alerts.h"
#include "db/geo_index.h"
#include "db/password_hash.h"
#include "db/policy_check.h"
#include "base/clock.h"

namespace tracker {

namespace {

const char kMediaColumns[] =
    "COALESCE(`url`, ''), COALESCE(`file_length`, 0), COALESCE(`enc_type`, ''), "
    "COALESCE(`id`, '')";
const char kPolicyColumns[] =
    "COALESCE(`groupid`, 0), COALESCE(`groupname`, ''), COALESCE(`subnet_address`, ''), "
    "COALESCE(`geolocation`, ''), COALESCE(`start_time`, ''), COALESCE(`stop_time`, '')";

const char kGeoColumns[] =
    "SELECT COALESCE(l.`city`, ''), COALESCE(l.`country`, ''), COALESCE(l.`region`, ''), "
    "COALESCE(l.`postalcode`, ''), COALESCE(l.`areacode`, ''), COALESCE(l.`dmacode`, ''), "
    "COALESCE(l.`latitude`, 0), COALESCE(l.`longitude`, 0) ";

// Runs a prepared selection and calls onRow once per row, with the bound variables filled.
template <typename Fn>
void forEachRow(soci::statement& st, Fn&& onRow) {
  if (!st.execute(true)) return;
  do {
    onRow();
  } while (st.fetch());
}

// A well-formed hash of the default strength that no password is known to match: logins
// for unknown users are checked against it, so they cost as much as real ones.
const std::string& dummyPasswordHash() {
  static const std::string hash = "pbkdf2-sha256$" + std::to_string(PasswordHash::kDefaultIterations) +
                                  "$6d6f6e69746f722d64756d6d792d3031"
                                  "$0000000000000000000000000000000000000000000000000000000000000000";
  return hash;
}

}  // namespace

// The statements of the hot paths (peer queries and new peers), each prepared on first use
// and then reused for the life of the connection, with the variables they read and write.
struct DBMgr::Prepared {
  explicit Prepared(soci::session& s) : sql(s) {}

  soci::statement& mediaById() {
    if (!mediaById_) {
      mediaById_.emplace((sql.prepare << "SELECT " << kMediaColumns
                                      << " FROM `media` WHERE `id` = :id",
                          soci::into(media.url), soci::into(media.file_length),
                          soci::into(media.enc_type), soci::into(media.id),
                          soci::use(mediaKey)));
    }
    return *mediaById_;
  }

  soci::statement& groupOfFile() {
    if (!groupOfFile_) {
      groupOfFile_.emplace((sql.prepare << "SELECT COALESCE(`groupid`, 0), "
                                           "COALESCE(`fileid`, '') FROM `groups` "
                                           "WHERE `fileid` = :id",
                            soci::into(group.groupid), soci::into(group.fileid),
                            soci::use(groupKey)));
    }
    return *groupOfFile_;
  }

  soci::statement& policyById() {
    if (!policyById_) {
      policyById_.emplace((sql.prepare << "SELECT " << kPolicyColumns
                                       << " FROM `policy` WHERE `groupid` = :g",
                           soci::into(policy.groupid), soci::into(policy.groupname),
                           soci::into(policy.subnet_address), soci::into(policy.geolocation),
                           soci::into(policy.start_time), soci::into(policy.stop_time),
                           soci::use(policyKey)));
    }
    return *policyById_;
  }

  // The file's group links with the policy of each (none: NULL columns). A peer query needs
  // exactly one link whose group has exactly one policy, which is exactly one row here with a
  // policy in it; one statement instead of two halves the round trips of every query.
  soci::statement& policyOfFile() {
    if (!policyOfFile_) {
      policyOfFile_.emplace(
          (sql.prepare << "SELECT COALESCE(g.`groupid`, 0), COALESCE(p.`groupid`, 0), "
                          "COALESCE(p.`groupname`, ''), COALESCE(p.`subnet_address`, ''), "
                          "COALESCE(p.`geolocation`, ''), COALESCE(p.`start_time`, ''), "
                          "COALESCE(p.`stop_time`, '') FROM `groups` g "
                          "LEFT JOIN `policy` p ON p.`groupid` = g.`groupid` WHERE g.`fileid` = :id",
           soci::into(group.groupid), soci::into(policy.groupid), soci::into(policy.groupname),
           soci::into(policy.subnet_address), soci::into(policy.geolocation), soci::into(policy.start_time),
           soci::into(policy.stop_time), soci::use(groupKey)));
    }
    return *policyOfFile_;
  }

  // The spatial test narrows the search to the ranges whose rectangle holds the address;
  // the exact bounds then decide. A location table that has only the plain range columns
  // (an installation that predates the spatial column) gets the plain range filter; which
  // of the two applies is found out once per connection.
  soci::statement& geoByAddress() {
    if (!geoByAddress_) {
      if (!spatialRanges_) spatialRanges_ = hasSpatialRanges();
      if (*spatialRanges_) {
        geoByAddress_.emplace((sql.prepare << kGeoColumns
                                           << "FROM `geo_city_lite_blocks` b FORCE INDEX (`blocks_range`) "
                                              "JOIN `geo_city_lite_loc` l ON b.`locid` = l.`locid` "
                                              "WHERE MBRContains(b.`iprange`, Point(:n1, 0)) "
                                              "AND b.`startipnum` <= :n2 AND :n3 <= b.`endipnum`",
                               soci::into(geo.city), soci::into(geo.country),
                               soci::into(geo.region), soci::into(geo.postalcode), soci::into(geo.areacode),
                               soci::into(geo.dmacode), soci::into(latitude), soci::into(longitude),
                               soci::use(geoKey), soci::use(geoKey), soci::use(geoKey)));
      } else {
        geoByAddress_.emplace((sql.prepare << kGeoColumns
                                           << "FROM `geo_city_lite_blocks` b "
                                              "JOIN `geo_city_lite_loc` l ON b.`locid` = l.`locid` "
                                              "WHERE b.`startipnum` <= :n1 AND :n2 <= b.`endipnum`",
                               soci::into(geo.city), soci::into(geo.country), soci::into(geo.region),
                               soci::into(geo.postalcode), soci::into(geo.areacode), soci::into(geo.dmacode),
                               soci::into(latitude), soci::into(longitude), soci::use(geoKey), soci::use(geoKey)));
      }
    }
    return *geoByAddress_;
  }

  // Whether the range table carries the spatial column and its index.
  bool hasSpatialRanges() {
    long long found = 0;
    sql << "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
           "AND TABLE_NAME = 'geo_city_lite_blocks' AND INDEX_NAME = 'blocks_range' AND COLUMN_NAME = 'iprange'",
        soci::into(found);
    return found > 0;
  }

  soci::session& sql;
  std::string mediaKey;
  MediaData media;
  std::string groupKey;
  GroupData group;
  int policyKey = 0;
  PolicyData policy;
  long long geoKey = 0;
  GeoData geo;
  double latitude = 0;
  double longitude = 0;

 private:
  std::optional<soci::statement> mediaById_;
  std::optional<soci::statement> groupOfFile_;
  std::optional<soci::statement> policyById_;
  std::optional<soci::statement> geoByAddress_;
  std::optional<soci::statement> policyOfFile_;
  std::optional<bool> spatialRanges_;
};

// What the logs and the retry rules need to know of a database error.
struct DbErrorInfo {
  std::string message;  // the driver's message, with the library's context
  std::string sqlState;
  long nativeCode = 0;
  bool lost = false;      // the link failed or the node may not be used: reconnect
  bool conflict = false;  // a deadlock or a cluster conflict: the transaction may run again

  std::string text() const {
    if (sqlState.empty()) return message;
    return message + " (SQL state " + sqlState + ", error " + std::to_string(nativeCode) + ")";
  }
};

namespace {

// A session on a Galera node that is not ready or not in the Primary component.
class NodeNotReady : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

DbErrorInfo describeError(const std::exception& e) {
  DbErrorInfo info;
  info.message = e.what();
  // The driver's own words: the library wraps them as "context: [driver][server]message
  // (SQL state S) while ... statement ...".
  if (auto at = info.message.find("[ma-"); at != std::string::npos) {
    while (at < info.message.size() && info.message[at] == '[') {
      const auto close = info.message.find(']', at);
      at = close == std::string::npos ? info.message.size() : close + 1;
    }
    std::string own = info.message.substr(at);
    if (const auto state = own.find(" (SQL state "); state != std::string::npos) own.resize(state);
    if (!own.empty()) info.message = own;
  }
  while (!info.message.empty() && (info.message.back() == '\n' || info.message.back() == ' ')) {
    info.message.pop_back();
  }
  if (dynamic_cast<const NodeNotReady*>(&e)) {
    info.lost = true;
    return info;
  }
  const auto* odbc = dynamic_cast<const soci::odbc_soci_error*>(&e);
  if (!odbc) return info;
  info.sqlState = reinterpret_cast<const char*>(odbc->odbc_error_code());
  info.nativeCode = static_cast<long>(odbc->native_error_code());
  // Class 08 and the time-outs; the client library's "gone away" (2006), "lost connection"
  // (2013) and "cannot connect" (2002, 2003); a killed session (1927); a Galera node that is
  // not ready (1047).
  static constexpr long kLostCodes[] = {1047, 1927, 2002, 2003, 2006, 2013, 4031};
  info.lost = odbc->get_error_category() == soci::soci_error::connection_error || info.sqlState == "HYT00" ||
              std::find(std::begin(kLostCodes), std::end(kLostCodes), info.nativeCode) != std::end(kLostCodes);
  info.conflict = info.nativeCode == 1213 || info.sqlState == "40001";
  return info;
}

bool isWrite(DbOperation op) {
  switch (op) {
    case DbOperation::kInsertMedia:
    case DbOperation::kDeleteMedia:
    case DbOperation::kEditGroupMedia:
    case DbOperation::kDeleteGroup:
    case DbOperation::kEditPolicy:
    case DbOperation::kEditAccount:
    case DbOperation::kUpdateIpGeoLocation:
      return true;
    default:
      return false;
  }
}

// The whole-table loads hand rows to a builder as they come: a failed one is not resumed but
// left to the next refresh, on the connection opened again meanwhile.
bool isLoad(DbOperation op) { return op == DbOperation::kLoadCatalogue || op == DbOperation::kLoadGeoIndex; }

// The refreshes of the in-memory copies look at the node first: a node cut off from the
// cluster still answers them, from data that no longer changes.
bool checksNode(DbOperation op) { return isLoad(op) || op == DbOperation::kTableChangeTimes; }

}  // namespace

DBMgr::DBMgr(Logger& logger, std::string connectionString, DbTimeouts timeouts, DatabaseAlerts* alerts)
    : logger_(logger),
      connectionString_(std::move(connectionString), timeouts),
      ownAlerts_(alerts ? nullptr : std::make_unique<DatabaseAlerts>(logger)),
      alerts_(alerts ? *alerts : *ownAlerts_) {}

DBMgr::~DBMgr() {
  prepared_.reset();
  session_.reset();
}

Status DBMgr::connect() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connectLocked();
}

bool DBMgr::isConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

std::string DBMgr::node() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_ ? connectionString_.nodeName(currentTarget_) : std::string();
}

Status DBMgr::connectLocked(const std::string& cause) {
  prepared_.reset();
  session_.reset();
  connected_ = false;
  std::string errors;
  const size_t targets = connectionString_.targets();
  for (size_t k = 0; k < targets; ++k) {
    const size_t target = (nextTarget_ + k) % targets;
    const std::string node = connectionString_.nodeName(target);
    try {
      soci::connection_parameters params(soci::odbc, connectionString_.forTarget(target));
      params.set_option(soci::odbc_option_driver_complete, "0");  // SQL_DRIVER_NOPROMPT
      session_ = std::make_unique<soci::session>(params);
      int on = 0;
      soci::indicator known = soci::i_ok;
      *session_ << "SELECT @@global.wsrep_on", soci::into(on, known);
      wsrep_ = known == soci::i_ok && on == 1;
      requireReadyLocked();
      // A node applies the others' writes a moment after they commit: reads wait until it has
      // everything committed before they started, so a session that moved to another node
      // (or a tool that wrote on one) is not answered from before its own last write.
      if (wsrep_) *session_ << "SET SESSION wsrep_sync_wait = 1";
      prepared_ = std::make_unique<Prepared>(*session_);
      connected_ = true;
      currentTarget_ = target;
      nextTarget_ = target;
      if (generation_ > 0) reconnects_.fetch_add(1, std::memory_order_relaxed);
      ++generation_;
      if (!errors.empty()) logger_.warning("Database nodes skipped: " + errors);
      logger_.info("Connected to the database. Node: " + node);
      alerts_.connected(node);
      return okStatus();
    } catch (const std::exception& e) {
      prepared_.reset();
      session_.reset();
      errors += (errors.empty() ? "" : "; ") + node + ": " + describeError(e).text();
    }
  }
  alerts_.unreachable(cause.empty() ? errors : cause + "; " + errors);
  return fail(errors);
}

void DBMgr::requireReadyLocked() {
  if (!wsrep_) return;
  std::string ready, status;
  soci::indicator readyKnown = soci::i_ok, statusKnown = soci::i_ok;
  *session_ << "SELECT (SELECT `VARIABLE_VALUE` FROM information_schema.GLOBAL_STATUS WHERE "
               "`VARIABLE_NAME` = 'WSREP_READY'), (SELECT `VARIABLE_VALUE` FROM information_schema.GLOBAL_STATUS "
               "WHERE `VARIABLE_NAME` = 'WSREP_CLUSTER_STATUS')",
      soci::into(ready, readyKnown), soci::into(status, statusKnown);
  if (readyKnown != soci::i_ok || statusKnown != soci::i_ok || ready != "ON" || status != "Primary") {
    throw NodeNotReady("Galera node not ready (wsrep_ready " + (readyKnown == soci::i_ok ? ready : "?") +
                       ", cluster status " + (statusKnown == soci::i_ok ? status : "?") + ")");
  }
}

bool DBMgr::sessionSurvived(const DbErrorInfo& error) {
  if (!session_ || error.lost) return false;
  try {
    int one = 0;
    *session_ << "SELECT 1", soci::into(one);
    requireReadyLocked();
    return one == 1;
  } catch (const std::exception&) {
    return false;
  }
}

void DBMgr::recoverLocked(const std::string& node, const DbErrorInfo& error) {
  prepared_.reset();
  session_.reset();
  connected_ = false;
  nextTarget_ = (currentTarget_ + 1) % connectionString_.targets();
  const std::string what = error.text();
  if (connectLocked("session on " + node + " lost: " + what)) {
    alerts_.nodeLost(node, what, connectionString_.nodeName(currentTarget_));
  }
}

template <typename Body>
Status DBMgr::run(DbOperation op, Body&& body) {
  Counts& counts = counts_[static_cast<size_t>(op)];
  counts.operations.fetch_add(1, std::memory_order_relaxed);
  LatencyTimer timer(&counts.latency);
  std::lock_guard<std::mutex> lock(mutex_);
  const bool write = isWrite(op);
  const int attempts = isLoad(op) ? 1 : write ? kWriteAttempts : 2;
  for (int attempt = 1;; ++attempt) {
    if (!connected_) {
      if (Status connected = connectLocked(); !connected) {
        counts.failures.fetch_add(1, std::memory_order_relaxed);
        return connected;
      }
    }
    const std::string node = connectionString_.nodeName(currentTarget_);
    try {
      if (checksNode(op)) requireReadyLocked();
      body(*session_, *prepared_);
      return okStatus();
    } catch (const std::exception& e) {
      DbErrorInfo error = describeError(e);
      // Only a lost session is dropped: an error caused by one request's data (too long,
      // malformed, a missing table) leaves a working session, and reconnecting would let
      // every such request cost a reconnect.
      if (!error.lost && !sessionSurvived(error)) error.lost = true;
      logger_.warning("Database error on " + node + " in " + dbOperationName(op) + ": " + error.text());
      if (error.lost) recoverLocked(node, error);
      const bool again = attempt < attempts && (error.lost ? connected_ : write && error.conflict);
      if (!again) {
        counts.failures.fetch_add(1, std::memory_order_relaxed);
        return fail(error.text());
      }
      retries_.fetch_add(1, std::memory_order_relaxed);
      logger_.warning(std::string("Running ") + dbOperationName(op) + " again on " +
                      connectionString_.nodeName(currentTarget_) + " (attempt " + std::to_string(attempt + 1) +
                      " of " + std::to_string(attempts) + ")");
      // Writers that collided on two nodes would meet again at once.
      if (error.conflict) std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt));
    }
  }
}

const char* dbOperationName(DbOperation op) {
  static constexpr const char* kNames[] = {
      "getMedia",      "mediaExists",         "insertMedia",    "deleteMedia",      "editGroupMedia",
      "deleteGroup",   "getGroupOfFile",      "getGroupMediaList", "getAllPolicies", "getPolicy",
      "editPolicy",    "getAllUsers",         "editAccount",    "getMonitorPrivilege", "isAccessAllowed",
      "lookupGeo",     "updateIpGeoLocation", "loadCatalogue",  "loadGeoIndex",     "tableChangeTimes",
      "accountLevel"};
  static_assert(std::size(kNames) == static_cast<size_t>(DbOperation::kCount));
  const auto i = static_cast<size_t>(op);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

uint64_t DBMgr::operations(DbOperation op) const {
  return counts_[static_cast<size_t>(op)].operations.load(std::memory_order_relaxed);
}

uint64_t DBMgr::failures(DbOperation op) const {
  return counts_[static_cast<size_t>(op)].failures.load(std::memory_order_relaxed);
}

// Operations that return rows or nothing ignore the frame's status: its failure is already
// logged, and their callers get the empty or partial result the contract names.

// ---- media and groups ----

std::vector<MediaData> DBMgr::getMedia(const FileId& fileId) {
  std::vector<MediaData> rows;
  (void)run(DbOperation::kGetMedia, [&](soci::session&, Prepared& p) {
    rows.clear();
    p.mediaKey = fileId.toString();
    forEachRow(p.mediaById(), [&] { rows.push_back(p.media); });
  });
  return rows;
}

bool DBMgr::mediaExists(const FileId& fileId) {
  size_t count = 0;
  const Status ok = run(DbOperation::kMediaExists, [&](soci::session&, Prepared& p) {
    count = 0;
    p.mediaKey = fileId.toString();
    forEachRow(p.mediaById(), [&] { ++count; });
  });
  return ok && count == 1;
}

Status DBMgr::insertMedia(const std::vector<MediaData>& media, int32_t groupid) {
  return run(DbOperation::kInsertMedia, [&](soci::session& sql, Prepared&) {
    // All or nothing, so that running it again after a failure adds no row twice.
    soci::transaction tr(sql);
    for (const MediaData& m : media) {
      // One row per file id: a row sent again (the same list added twice) is kept as it is.
      sql << "INSERT INTO `media` (`url`, `file_length`, `enc_type`, `id`) "
             "SELECT :url, :len, :enc, :id FROM DUAL WHERE NOT EXISTS "
             "(SELECT 1 FROM `media` WHERE `id` = :known)",
          soci::use(m.url), soci::use(m.file_length), soci::use(m.enc_type), soci::use(m.id), soci::use(m.id);
      if (groupid != 0) doInsertGroupLink(groupid, m.id);
    }
    tr.commit();
  });
}

void DBMgr::doDeleteMedia(const std::string& id) {
  *session_ << "DELETE FROM `media` WHERE `id` = :id", soci::use(id);
}

void DBMgr::doInsertGroupLink(int32_t groupid, const std::string& fileid) {
  // A link made again adds no second one.
  *session_ << "INSERT INTO `groups` (`groupid`, `fileid`) SELECT :g, :f FROM DUAL WHERE NOT EXISTS "
               "(SELECT 1 FROM `groups` WHERE `groupid` = :g2 AND `fileid` = :f2)",
      soci::use(groupid), soci::use(fileid), soci::use(groupid), soci::use(fileid);
}

void DBMgr::doDeleteGroup(int32_t groupid) {
  std::vector<std::string> fileids;
  {
    std::string fileid;
    soci::statement st = (session_->prepare << "SELECT COALESCE(`fileid`, '') FROM `groups` "
                                               "WHERE `groupid` = :g",
                          soci::into(fileid), soci::use(groupid));
    forEachRow(st, [&] { fileids.push_back(fileid); });
  }
  for (const auto& id : fileids) doDeleteMedia(id);
  *session_ << "DELETE FROM `groups` WHERE `groupid` = :g", soci::use(groupid);
}

void DBMgr::deleteMedia(const std::string& id) {
  (void)run(DbOperation::kDeleteMedia, [&](soci::session&, Prepared&) { doDeleteMedia(id); });
}

void DBMgr::editGroupMedia(uint8_t op, int32_t groupid, const std::string& fileid) {
  if (op != 1 && op != 2 && op != 3) return;
  (void)run(DbOperation::kEditGroupMedia, [&](soci::session& sql, Prepared&) {
    // A failure half-way must not leave the file without its media row but still linked.
    soci::transaction tr(sql);
    if (op == 2 || op == 3) {
      sql << "DELETE FROM `groups` WHERE `fileid` = :f", soci::use(fileid);
      doDeleteMedia(fileid);
    }
    if (op == 1 || op == 3) doInsertGroupLink(groupid, fileid);
    tr.commit();
  });
}

void DBMgr::deleteGroup(int32_t groupid) {
  (void)run(DbOperation::kDeleteGroup, [&](soci::session& sql, Prepared&) {
    soci::transaction tr(sql);
    doDeleteGroup(groupid);
    tr.commit();
  });
}

GroupData DBMgr::doGetGroupOfFile(const std::string& fileid) {
  Prepared& p = *prepared_;
  p.groupKey = fileid;
  GroupData found;
  size_t count = 0;
  forEachRow(p.groupOfFile(), [&] {
    if (++count == 1) found = p.group;
  });
  return count == 1 ? found : GroupData();
}

GroupData DBMgr::getGroupOfFile(const FileId& fileId) {
  GroupData g;
  if (!run(DbOperation::kGetGroupOfFile, [&](soci::session&, Prepared&) { g = doGetGroupOfFile(fileId.toString()); })) {
    return GroupData();
  }
  return g;
}

std::vector<GroupMediaData> DBMgr::getGroupMediaList() {
  std::vector<GroupMediaData> rows;
  (void)run(DbOperation::kGetGroupMediaList, [&](soci::session& sql, Prepared&) {
    rows.clear();
    GroupMediaData row;
    soci::statement st =
        (sql.prepare << "SELECT COALESCE(m.`url`, ''), COALESCE(m.`id`, ''), "
                        "COALESCE(g.`groupid`, 0) FROM `media` m JOIN `groups` g "
                        "ON g.`fileid` = m.`id`",
         soci::into(row.url), soci::into(row.id), soci::into(row.groupid));
    forEachRow(st, [&] { rows.push_back(row); });
  });
  return rows;
}

// ---- policies ----

std::vector<PolicyData> DBMgr::getAllPolicies() {
  std::vector<PolicyData> rows;
  (void)run(DbOperation::kGetAllPolicies, [&](soci::session& sql, Prepared&) {
    rows.clear();
    PolicyData row;
    soci::statement st =
        (sql.prepare << "SELECT " << kPolicyColumns << " FROM `policy`",
         soci::into(row.groupid), soci::into(row.groupname), soci::into(row.subnet_address),
         soci::into(row.geolocation), soci::into(row.start_time), soci::into(row.stop_time));
    forEachRow(st, [&] { rows.push_back(row); });
  });
  return rows;
}

PolicyData DBMgr::doGetPolicy(int32_t groupid) {
  Prepared& p = *prepared_;
  p.policyKey = groupid;
  PolicyData found;
  size_t count = 0;
  forEachRow(p.policyById(), [&] {
    if (++count == 1) found = p.policy;
  });
  return count == 1 ? found : PolicyData();
}

PolicyData DBMgr::getPolicy(int32_t groupid) {
  PolicyData p;
  if (!run(DbOperation::kGetPolicy, [&](soci::session&, Prepared&) { p = doGetPolicy(groupid); })) return PolicyData();
  return p;
}

int32_t DBMgr::editPolicy(uint8_t op, const PolicyData& p) {
  int32_t result = 0;
  const Status ok = run(DbOperation::kEditPolicy, [&](soci::session& sql, Prepared&) {
    switch (op) {
      case 1: {
        // The insert and the id it made in one piece, so that a second run adds one row only.
        soci::transaction tr(sql);
        sql << "INSERT INTO `policy` (`groupname`, `subnet_address`, `geolocation`, "
               "`start_time`, `stop_time`) VALUES (:n, :s, :g, :a, :b)",
            soci::use(p.groupname), soci::use(p.subnet_address), soci::use(p.geolocation),
            soci::use(p.start_time), soci::use(p.stop_time);
        // The id this connection just created; looking the row up by name could find
        // another policy of the same name.
        long long id = 0;
        sql << "SELECT LAST_INSERT_ID()", soci::into(id);
        tr.commit();
        result = static_cast<int32_t>(id);
        break;
      }
      case 2: {
        soci::transaction tr(sql);
        sql << "DELETE FROM `policy` WHERE `groupid` = :g", soci::use(p.groupid);
        doDeleteGroup(p.groupid);
        tr.commit();
        result = 1;
        break;
      }
      case 3: {
        soci::transaction tr(sql);
        sql << "DELETE FROM `policy` WHERE `groupid` = :g", soci::use(p.groupid);
        sql << "INSERT INTO `policy` (`groupid`, `groupname`, `subnet_address`, `geolocation`, "
               "`start_time`, `stop_time`) VALUES (:id, :n, :s, :g, :a, :b)",
            soci::use(p.groupid), soci::use(p.groupname), soci::use(p.subnet_address),
            soci::use(p.geolocation), soci::use(p.start_time), soci::use(p.stop_time);
        tr.commit();
        result = 1;
        break;
      }
      default:
        break;
    }
  });
  return ok ? result : 0;
}

// ---- accounts ----

std::vector<UserData> DBMgr::getAllUsers() {
  std::vector<UserData> rows;
  (void)run(DbOperation::kGetAllUsers, [&](soci::session& sql, Prepared&) {
    rows.clear();
    UserData row;
    soci::statement st = (sql.prepare << "SELECT COALESCE(`username`, ''), "
                                         "COALESCE(`privilege_level`, 0) FROM `users`",
                          soci::into(row.username), soci::into(row.privilege_level));
    forEachRow(st, [&] { rows.push_back(row); });
  });
  return rows;
}

void DBMgr::doInsertAccount(const std::string& username, const std::string& storedPassword,
                            int32_t level) {
  *session_ << "INSERT INTO `users` (`username`, `password`, `privilege_level`) "
               "VALUES (:u, :p, :l)",
      soci::use(username), soci::use(storedPassword), soci::use(level);
}

Status DBMgr::replaceAccount(const std::string& username, const std::string& password,
                             int32_t level) {
  std::string stored;
  try {
    stored = PasswordHash::create(password);
  } catch (const std::exception& e) {
    return fail(std::string("password not hashed: ") + e.what());
  }
  return run(DbOperation::kEditAccount, [&](soci::session& sql, Prepared&) {
    soci::transaction tr(sql);
    sql << "DELETE FROM `users` WHERE `username` = :u", soci::use(username);
    doInsertAccount(username, stored, level);
    tr.commit();
  });
}

void DBMgr::editAccount(uint8_t op, const std::string& username, const std::string& password,
                        int32_t level) {
  switch (op) {
    case 1: {
      // Hashing is slow on purpose; do it before taking the connection.
      std::string stored;
      try {
        stored = PasswordHash::create(password);
      } catch (const std::exception& e) {
        logger_.warning(std::string("Account not added: ") + e.what());
        return;
      }
      (void)run(DbOperation::kEditAccount, [&](soci::session&, Prepared&) { doInsertAccount(username, stored, level); });
      break;
    }
    case 2:
      (void)run(DbOperation::kEditAccount, [&](soci::session& sql, Prepared&) {
        sql << "DELETE FROM `users` WHERE `username` = :u", soci::use(username);
      });
      break;
    case 3:
      (void)run(DbOperation::kEditAccount, [&](soci::session& sql, Prepared&) {
        soci::transaction tr(sql);
        std::string name;
        std::string stored;
        bool found = false;
        soci::statement st = (sql.prepare << "SELECT COALESCE(`username`, ''), "
                                             "COALESCE(`password`, '') FROM `users` "
                                             "WHERE `username` = :u",
                              soci::into(name), soci::into(stored), soci::use(username));
        std::string firstName;
        std::string firstStored;
        forEachRow(st, [&] {
          if (!found) {
            firstName = name;
            firstStored = stored;
            found = true;
          }
        });
        if (!found) return;
        sql << "DELETE FROM `users` WHERE `username` = :u", soci::use(firstName);
        doInsertAccount(firstName, firstStored, level);
        tr.commit();
      });
      break;
    default:
      break;
  }
}

Result<int32_t> DBMgr::accountLevel(const std::string& username) {
  int32_t highest = 0;
  const Status ok = run(DbOperation::kAccountLevel, [&](soci::session& sql, Prepared&) {
    highest = 0;
    int32_t level = 0;
    soci::statement st = (sql.prepare << "SELECT COALESCE(`privilege_level`, 0) FROM `users` WHERE `username` = :u",
                          soci::into(level), soci::use(username));
    forEachRow(st, [&] {
      if (level >= 1 && level <= 3) highest = std::max(highest, level);
    });
  });
  if (!ok) return ok.failure();
  return highest;
}

int32_t DBMgr::getMonitorPrivilege(const std::string& username, const std::string& password) {
  struct Row {
    std::string stored;
    int32_t level;
  };
  std::vector<Row> rows;
  (void)run(DbOperation::kGetMonitorPrivilege, [&](soci::session& sql, Prepared&) {
    rows.clear();
    std::string stored;
    int32_t level = 0;
    soci::statement st = (sql.prepare << "SELECT COALESCE(`password`, ''), "
                                         "COALESCE(`privilege_level`, 0) FROM `users` "
                                         "WHERE `username` = :u",
                          soci::into(stored), soci::into(level), soci::use(username));
    forEachRow(st, [&] { rows.push_back({stored, level}); });
  });
  // Verified without holding the connection: hashing takes a while. Every attempt costs
  // at least one full hash, so a wrong password is answered after the same time whether the
  // user is missing, has a hashed password or still has one kept in the clear.
  bool hashed = false;
  int32_t granted = 0;
  bool matched = false;
  for (const Row& r : rows) {
    if (!PasswordHash::isHashed(r.stored)) {
      logger_.warning("Account \"" + username +
                      "\" has its password stored in the clear; set a new password for it "
                      "so that only a salted hash is kept.");
    } else {
      hashed = true;
    }
    if (!matched && PasswordHash::verify(password, r.stored)) {
      matched = true;
      granted = (r.level >= 1 && r.level <= 3) ? r.level : 0;
    }
  }
  if (!hashed) (void)PasswordHash::verify(password, dummyPasswordHash());
  return granted;
}

// ---- policy check ----

bool DBMgr::isAccessAllowed(const FileId& fileId, const Peer& peer) {
  PolicyData policy;
  const Status ok = run(DbOperation::kIsAccessAllowed, [&](soci::session&, Prepared& p) {
    policy = PolicyData();
    p.groupKey = fileId.toString();
    size_t rows = 0;
    forEachRow(p.policyOfFile(), [&] {
      if (++rows == 1 && p.group.groupid != 0) policy = p.policy;
    });
    // No link, several links, or one link whose group has no policy or several.
    if (rows != 1) policy = PolicyData();
  });
  if (!ok || policy.groupid == 0) return false;
  return evaluatePolicy(policy, peer, nowSeconds());
}

// ---- geolocation ----

std::vector<GeoData> DBMgr::lookupGeo(const Endpoint& endpoint) {
  std::vector<GeoData> rows;
  (void)run(DbOperation::kLookupGeo, [&](soci::session&, Prepared& p) {
    rows.clear();
    p.geoKey = static_cast<long long>(endpoint.ipNumber());
    forEachRow(p.geoByAddress(), [&] {
      GeoData g = p.geo;
      g.latitude = static_cast<float>(p.latitude);
      g.longitude = static_cast<float>(p.longitude);
      rows.push_back(std::move(g));
    });
  });
  return rows;
}

Status DBMgr::updateIpGeoLocation(const Endpoint& endpoint, const std::string& s1,
                                const std::string& s2, const std::string& s3, float latitude,
                                float longitude) {
  return run(DbOperation::kUpdateIpGeoLocation, [&](soci::session& sql, Prepared&) {
    const long long ipnum = static_cast<long long>(endpoint.ipNumber());
    const double lat = latitude;
    const double lon = longitude;
    sql << "{call UpdateIpGeoLocation(:ip, :s1, :s2, :s3, :lat, :lon)}", soci::use(ipnum),
        soci::use(s1), soci::use(s2), soci::use(s3), soci::use(lat), soci::use(lon);
  });
}

// ---- whole-table loads for the in-memory copies ----

namespace {

// Rows fetched per round trip by the whole-table loads.
constexpr size_t kBatch = 4096;

}  // namespace

Status DBMgr::loadCatalogue(CatalogueBuilder& builder) {
  return run(DbOperation::kLoadCatalogue, [&](soci::session& sql, Prepared&) {
    // One read view for the three tables, so a file and its links come from the same moment.
    soci::transaction tr(sql);
    {
      // Row by row: the bulk fetch of the ODBC layer drops trailing blanks of texts, which a
      // stored id may carry.
      MediaData row;
      soci::statement st = (sql.prepare << "SELECT " << kMediaColumns << " FROM `media`", soci::into(row.url),
                            soci::into(row.file_length), soci::into(row.enc_type), soci::into(row.id));
      forEachRow(st, [&] { builder.addMedia(row); });
    }
    {
      std::vector<int> group(kBatch);
      std::vector<std::string> file(kBatch);
      soci::statement st = (sql.prepare << "SELECT COALESCE(`groupid`, 0), COALESCE(`fileid`, '') FROM `groups`",
                            soci::into(group), soci::into(file));
      st.execute();
      while (st.fetch()) {
        for (size_t i = 0; i < group.size(); ++i) builder.addGroupLink(group[i], file[i]);
        group.resize(kBatch), file.resize(kBatch);
      }
    }
    {
      PolicyData row;
      soci::statement st =
          (sql.prepare << "SELECT " << kPolicyColumns << " FROM `policy`", soci::into(row.groupid),
           soci::into(row.groupname), soci::into(row.subnet_address), soci::into(row.geolocation),
           soci::into(row.start_time), soci::into(row.stop_time));
      forEachRow(st, [&] { builder.addPolicy(row); });
    }
    tr.commit();
  });
}

Status DBMgr::loadGeoIndex(GeoIndexBuilder& builder) {
  return run(DbOperation::kLoadGeoIndex, [&](soci::session& sql, Prepared&) {
    soci::transaction tr(sql);
    {
      // Row by row, so texts keep their trailing blanks (the bulk fetch drops them); the
      // location table is small next to the ranges.
      long long locid = 0;
      GeoData g;
      double lat = 0, lon = 0;
      soci::statement st =
          (sql.prepare << "SELECT COALESCE(`locid`, 0), COALESCE(`country`, ''), COALESCE(`region`, ''), "
                          "COALESCE(`city`, ''), COALESCE(`postalcode`, ''), COALESCE(`latitude`, 0), "
                          "COALESCE(`longitude`, 0), COALESCE(`dmacode`, ''), COALESCE(`areacode`, '') "
                          "FROM `geo_city_lite_loc`",
           soci::into(locid), soci::into(g.country), soci::into(g.region), soci::into(g.city),
           soci::into(g.postalcode), soci::into(lat), soci::into(lon), soci::into(g.dmacode), soci::into(g.areacode));
      forEachRow(st, [&] {
        GeoData copy = g;
        copy.latitude = static_cast<float>(lat);
        copy.longitude = static_cast<float>(lon);
        builder.addLocation(locid, std::move(copy));
      });
    }
    {
      std::vector<long long> start(kBatch), end(kBatch), locid(kBatch);
      soci::statement st = (sql.prepare << "SELECT COALESCE(`startipnum`, 1), COALESCE(`endipnum`, 0), "
                                           "COALESCE(`locid`, 0) FROM `geo_city_lite_blocks`",
                            soci::into(start), soci::into(end), soci::into(locid));
      st.execute();
      while (st.fetch()) {
        for (size_t i = 0; i < start.size(); ++i) {
          builder.addRange(static_cast<uint32_t>(start[i]), static_cast<uint32_t>(end[i]), locid[i]);
        }
        start.resize(kBatch), end.resize(kBatch), locid.resize(kBatch);
      }
    }
    tr.commit();
  });
}

Result<std::vector<int64_t>> DBMgr::tableChangeTimes(const std::vector<std::string>& tables) {
  std::vector<int64_t> times(tables.size(), -1);
  const Status ran = run(DbOperation::kTableChangeTimes, [&](soci::session& sql, Prepared&) {
    std::fill(times.begin(), times.end(), -1);
    std::string name;
    long long when = -1;
    soci::indicator whenKnown = soci::i_ok;
    soci::statement st = (sql.prepare << "SELECT `TABLE_NAME`, UNIX_TIMESTAMP(`UPDATE_TIME`) FROM "
                                         "information_schema.`TABLES` WHERE `TABLE_SCHEMA` = DATABASE()",
                          soci::into(name), soci::into(when, whenKnown));
    forEachRow(st, [&] {
      for (size_t i = 0; i < tables.size(); ++i) {
        if (tables[i] == name) times[i] = whenKnown == soci::i_ok ? when : -1;
      }
    });
  });
  if (!ran) return ran.failure();
  return times;
}

uint64_t DBMgr::connectionGeneration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

}  // namespace tracker
