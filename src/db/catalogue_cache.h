// CatalogueCache is the catalogue the peer service reads: the newest in-memory copy of the
// media, group and policy tables (Catalogue), so that queries, joins and access-log lines
// need no database round trip. A thread of its own checks every refresh period whether the
// tables changed and loads them again when they did, over a database connection of its
// own; the tracker's own edits reload at once (reloadNow). Readers never wait for a load.
//
// While the database cannot be reached the last copy is served for at most maxAge since it
// was last known to be current; after that the cache answers as an unreachable database
// would (no media, every access refused), with one WARNING when that starts and one when it
// ends. Safe to call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/periodic_thread.h"
#include "base/result.h"
#include "base/snapshot.h"
#include "db/catalogue.h"
#include "db/records.h"

namespace tracker {

class DBMgr;
class Logger;

// What a query asks of the catalogue: may this peer have the file now, and its media row.
// The peer service's handlers call it for every query, from any thread.
class QueryAccess {
 public:
  // Why a query was refused: the file is not in the catalogue, its policy refuses the peer,
  // or no copy may be served (never loaded, or older than CATALOGUE_MAX_AGE).
  enum class Refusal : uint8_t { kUnknownFile, kPolicy, kCatalogueTooOld, kCount };
  // The url and type are views into the copy the grant pins: valid while the grant lives,
  // and nothing is copied per query.
  struct Grant {
    bool allowed = false;
    std::string_view url;
    int32_t fileLength = 0;
    std::string_view encType;
    SnapshotHolder<Catalogue>::Pin pin;  // keeps url and encType alive
  };

  virtual ~QueryAccess() = default;
  // The file's one media row (url, length, type) and whether the peer may fetch it now;
  // nothing when the access check refuses it.
  virtual Grant grantAccess(const FileId& fileId, const Endpoint& publicEndpoint, const GeoData& where) = 0;
};

class CatalogueCache : public MediaCatalog, public QueryAccess {
 public:
  struct Options {
    int64_t refreshMs = 5000;  // CATALOGUE_REFRESH
    int64_t maxAgeMs = 60000;  // CATALOGUE_MAX_AGE
  };

  // db: a connection for the loads alone. Loads nothing yet.
  CatalogueCache(Logger& log, DBMgr& db, Options options);
  ~CatalogueCache() override;
  CatalogueCache(const CatalogueCache&) = delete;
  CatalogueCache& operator=(const CatalogueCache&) = delete;

  // Loads once on the calling thread (a failure is logged and retried by the thread), then
  // starts the refresh thread.
  void start();
  // Loads now on the calling thread and publishes the copy before returning.
  Status reloadNow();

  // MediaCatalog
  std::vector<MediaData> getMedia(const FileId& fileId) override;
  bool mediaExists(const FileId& fileId) override;
  // QueryAccess: one snapshot serves both answers; counts each refusal by its reason.
  Grant grantAccess(const FileId& fileId, const Endpoint& publicEndpoint, const GeoData& where) override;
  uint64_t refused(Refusal why) const { return refused_[static_cast<size_t>(why)].load(std::memory_order_relaxed); }
  bool isAccessAllowed(const FileId& fileId, const Peer& peer);

  // Milliseconds since the copy was last known to be current; -1 before the first load.
  int64_t ageMs() const;
  // The copy may be served (not older than maxAge).
  bool usable() const;
  // The copy being served (null before the first load), for listings and figures.
  std::shared_ptr<const Catalogue> current() const { return holder_.get(); }
  uint64_t loads() const { return loads_.load(); }

 private:
  // The copy for this call, or null when none may be served now (logging the change of state).
  SnapshotHolder<Catalogue>::Pin servable();
  // Checks for changes and loads when there are any (or when forced).
  Status refresh(bool force);

  Logger& log_;
  DBMgr& db_;
  const Options options_;
  SnapshotHolder<Catalogue> holder_;
  std::atomic<int64_t> lastCurrentMs_{-1};  // steady-clock ms of the last load or unchanged check
  std::atomic<bool> stale_{false};          // the WARNING for an outdated copy was given
  std::atomic<uint64_t> loads_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Refusal::kCount)> refused_{};

  std::mutex refreshMutex_;  // one load or check at a time; guards the three below
  std::vector<int64_t> loadedStamps_;
  uint64_t loadedGeneration_ = 0;
  int64_t loadStartSeconds_ = 0;

  std::unique_ptr<PeriodicThread> thread_;  // last: stops before the rest goes
};

// Milliseconds of a steady clock, for ages and intervals.
int64_t steadyMillis();

}  // namespace tracker
