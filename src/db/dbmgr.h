// The tracker's single gateway to its database: media, groups, policies, monitor accounts
// and the IPv4 location table, over one ODBC connection that is re-opened after a failure.
//
// The connection string may name several servers (a Galera cluster's nodes) in Server=; a
// connection is opened to one of them at a time, trying them in turn, and a session counts as
// usable only while its node is: on a Galera node, while wsrep_ready is ON and the node is in
// the Primary component. Every operation reconnects first when the connection is down
// (returning its empty result when that fails). A database error is logged at WARNING with
// the driver's message, SQL state, error number and node; when the session is lost with it
// (unless the session still answers and its node is ready, an error in one request's data is
// no reason to reconnect) the connection is opened again at once, starting with the node
// after the one that failed. Reads are then run again once; writes are run again up to
// kWriteAttempts times in all, on a lost session and on a deadlock or a cluster conflict
// (1213, SQL state 40001), each retry logged. Callers never see database exceptions. Safe to
// call from any thread: uses of the connection are serialised.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection_string.h"
#include "db/records.h"
#include "protocol/peer.h"
#include "base/latency_histogram.h"
#include "base/logger.h"
#include "base/result.h"

namespace soci {
class session;
}

namespace tracker {

class CatalogueBuilder;
class DatabaseAlerts;
struct DbErrorInfo;
class GeoIndexBuilder;

// The database operations, as the metrics count them: one per member that runs statements.
enum class DbOperation : uint8_t {
  kGetMedia, kMediaExists, kInsertMedia, kDeleteMedia, kEditGroupMedia,
  kDeleteGroup, kGetGroupOfFile, kGetGroupMediaList, kGetAllPolicies, kGetPolicy,
  kEditPolicy, kGetAllUsers, kEditAccount, kGetMonitorPrivilege, kIsAccessAllowed,
  kLookupGeo, kUpdateIpGeoLocation, kLoadCatalogue, kLoadGeoIndex, kTableChangeTimes,
  kAccountLevel,
  kCount
};
// The member's name ("getMedia", ...).
const char* dbOperationName(DbOperation op);

class DBMgr : public MediaCatalog {
 public:
  // Runs of a write, the first one included, before its failure is final.
  static constexpr int kWriteAttempts = 4;

  // connectionString: an ODBC connection string (DATABASE_DSN). alerts: shared by the
  // program's connections (null: one of its own). Does not connect yet.
  DBMgr(Logger& logger, std::string connectionString, DbTimeouts timeouts = {},
        DatabaseAlerts* alerts = nullptr);
  ~DBMgr() override;
  DBMgr(const DBMgr&) = delete;
  DBMgr& operator=(const DBMgr&) = delete;

  // Opens (or re-opens) the connection, trying each server in turn; logs "Connected to the
  // database. Node: N" on success, and when no server can be reached, one alert per outage.
  Status connect();
  bool isConnected() const;
  // The node of the open connection ("" when none).
  std::string node() const;

  // Media rows whose id is the file id's 32-digit text, in database order.
  std::vector<MediaData> getMedia(const FileId& fileId) override;
  // True exactly when one media row has the file's id.
  bool mediaExists(const FileId& fileId) override;
  // Inserts every record and, when groupid is not 0, links it to the group. Fails on a
  // database error (rows written before the error stay).
  Status insertMedia(const std::vector<MediaData>& media, int32_t groupid);
  void deleteMedia(const std::string& id);
  // op 1: link fileid to groupid; op 2: remove the file's links and media rows;
  // op 3: op 2, then op 1. Other ops do nothing.
  void editGroupMedia(uint8_t op, int32_t groupid, const std::string& fileid);
  // Removes the media rows of the group's files and the group's links.
  void deleteGroup(int32_t groupid);
  // The file's only group link; groupid 0 when it has none or several.
  GroupData getGroupOfFile(const FileId& fileId);
  // Every media row joined with each of its group links.
  std::vector<GroupMediaData> getGroupMediaList();

  std::vector<PolicyData> getAllPolicies();
  // The group's only policy; groupid 0 and empty texts when it has none or several.
  PolicyData getPolicy(int32_t groupid);
  // op 1: add (the database assigns the groupid, which is returned); op 2: delete the policy
  // and its group; op 3: replace the policy of p.groupid with p. Ops 2 and 3 return 1;
  // other ops and failures 0.
  int32_t editPolicy(uint8_t op, const PolicyData& p);

  // Every account; passwords are never handed out (the field is left empty).
  std::vector<UserData> getAllUsers();
  // op 1: add an account (the password is stored as a salted hash); op 2: delete the
  // user's accounts; op 3: give a known user a new level, keeping the stored password.
  void editAccount(uint8_t op, const std::string& username, const std::string& password,
                   int32_t level);
  // 1, 2 or 3 for an account whose password matches and whose level is one of those; else 0.
  // Writes the account anew with this password and level in one transaction: either the old
  // rows stay or the new one is there, never neither. The password is hashed first.
  Status replaceAccount(const std::string& username, const std::string& password, int32_t level);
  int32_t getMonitorPrivilege(const std::string& username, const std::string& password);
  // The highest level (1, 2 or 3) of the user's accounts, without a password check; 0 when
  // the user has none. Fails when the database cannot answer.
  Result<int32_t> accountLevel(const std::string& username);

  // Whether the policy of the file's group admits the peer now.
  bool isAccessAllowed(const FileId& fileId, const Peer& peer);

  // Every location whose range contains the endpoint's address (several when ranges overlap).
  std::vector<GeoData> lookupGeo(const Endpoint& endpoint);
  // Files the endpoint's address under a location given by a peer (city, region, country,
  // as they stand in its message). Succeeds when the procedure ran.
  Status updateIpGeoLocation(const Endpoint& endpoint, const std::string& s1, const std::string& s2,
                           const std::string& s3, float latitude, float longitude);

  // Whole-table reads for the in-memory copies (media, groups and policies as of one moment;
  // the location and range tables). Slow for large tables: give them a DBMgr of their own.
  Status loadCatalogue(CatalogueBuilder& builder);
  Status loadGeoIndex(GeoIndexBuilder& builder);
  // The last change of each named table of this database, in seconds since 1970, -1 where the
  // server does not know (for instance no change since it started).
  Result<std::vector<int64_t>> tableChangeTimes(const std::vector<std::string>& tables);
  // Grows with every successful connect: rows may have changed while the connection was down.
  uint64_t connectionGeneration() const;

  // Calls of the operation, and those that failed (no connection, or a database error).
  // Counted without the connection's lock, so they can be read while an operation runs.
  uint64_t operations(DbOperation op) const;
  uint64_t failures(DbOperation op) const;
  // How long the calls of the operation took, waiting for the connection included.
  const LatencyHistogram& latency(DbOperation op) const { return counts_[static_cast<size_t>(op)].latency; }
  // Connections opened again after the first one.
  uint64_t reconnects() const { return reconnects_.load(std::memory_order_relaxed); }
  // Operations run again after a lost session or a conflict.
  uint64_t retries() const { return retries_.load(std::memory_order_relaxed); }

 private:
  struct Prepared;

  // cause: why the connection is opened again, for the alert when no node can be reached.
  Status connectLocked(const std::string& cause = "");
  // Throws unless the session's node may be used (see the class comment).
  void requireReadyLocked();
  // After an error: true when the session still works and its node is ready.
  bool sessionSurvived(const DbErrorInfo& error);
  // Drops the session after a loss and opens one at once on the next node.
  void recoverLocked(const std::string& node, const DbErrorInfo& error);
  // Runs body under the operation frame; fails when it could not connect or body failed.
  // Bodies start from scratch each run (they clear what they collect).
  template <typename Body>
  Status run(DbOperation op, Body&& body);

  void doDeleteMedia(const std::string& id);
  void doDeleteGroup(int32_t groupid);
  void doInsertGroupLink(int32_t groupid, const std::string& fileid);
  void doInsertAccount(const std::string& username, const std::string& storedPassword,
                       int32_t level);
  GroupData doGetGroupOfFile(const std::string& fileid);
  PolicyData doGetPolicy(int32_t groupid);

  Logger& logger_;
  const ConnectionString connectionString_;
  std::unique_ptr<DatabaseAlerts> ownAlerts_;
  DatabaseAlerts& alerts_;
  mutable std::mutex mutex_;
  bool connected_ = false;
  size_t currentTarget_ = 0;  // the server of the open session
  size_t nextTarget_ = 0;     // where the next connect starts
  bool wsrep_ = false;        // the open session's server is a Galera node
  uint64_t generation_ = 0;
  std::unique_ptr<soci::session> session_;
  std::unique_ptr<Prepared> prepared_;

  struct Counts {
    std::atomic<uint64_t> operations{0};
    std::atomic<uint64_t> failures{0};
    LatencyHistogram latency;
  };
  std::array<Counts, static_cast<size_t>(DbOperation::kCount)> counts_;
  std::atomic<uint64_t> reconnects_{0};
  std::atomic<uint64_t> retries_{0};
};

}  // namespace tracker
