// GeoIndexCache finds the location of a new peer's address. It serves from the newest
// in-memory copy of the location tables (GeoIndex), loaded in the background at start-up and
// again whenever the tables changed; until the first copy is in, it asks the database as
// before. A location that a peer contributes goes to the database's procedure (the database
// stays the source of truth) and is then applied to the copy at once, so the next join from
// that address sees it without waiting for a reload. Such changes are kept beside the copy
// until the next reload, at most maxCarved addresses of them: each change copies them (the
// copy is immutable), and any source may send them. Beyond that, a contribution reaches the
// copy with the next reload, which it triggers by changing the tables.
//
// Loads run on a thread of their own over a database connection of their own; a load of a
// large table is spaced out so it never takes more than a tenth of the time. Safe to call
// from any thread; a lookup pins the copy for itself only and never waits for a load.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/periodic_thread.h"
#include "base/result.h"
#include "base/snapshot.h"
#include "base/warning_limiter.h"
#include "db/geo_index.h"

namespace tracker {

class DBMgr;
class Logger;

class GeoIndexCache {
 public:
  static constexpr size_t kMaxCarved = 4096;

  // db serves the lookups before the first load and the procedure calls; loaderDb the loads.
  GeoIndexCache(Logger& log, DBMgr& db, DBMgr& loaderDb, int64_t refreshMs, size_t maxCarved = kMaxCarved);
  ~GeoIndexCache();
  GeoIndexCache(const GeoIndexCache&) = delete;
  GeoIndexCache& operator=(const GeoIndexCache&) = delete;

  // Starts the thread, whose first round loads the copy.
  void start();
  // Loads now on the calling thread.
  Status reloadNow();

  // Where the endpoint's address is (only the address is used).
  GeoLookup lookup(const Endpoint& endpoint);
  // For each of n addresses (host-order numbers), whether the copy places it in `country`;
  // all false before the first load (the database is not asked) and for an empty country.
  // One pin, no reference count: cheap enough for every answered query.
  void inCountry(const std::string& country, const uint32_t* ipNumbers, size_t n, bool* out) const;
  // Files the address under the given location through the database procedure and, when
  // that succeeded, in the copy.
  Status update(const Endpoint& endpoint, const std::string& city, const std::string& region,
                const std::string& country, float latitude, float longitude);

  // A copy is being served.
  bool loaded() const { return state_.get() != nullptr; }
  std::shared_ptr<const GeoIndex> index() const;
  uint64_t loads() const { return loads_.load(); }
  // Addresses whose contributed location is kept beside the copy now.
  size_t carvedCount() const;
  // Tests: runs on the loading thread after the tables were read, before the copy is served.
  // Set it before start() or while no load runs.
  void setBeforePublish(std::function<void()> hook) { beforePublish_ = std::move(hook); }

 private:
  // The copy and the addresses changed by the procedure since that copy was read.
  struct State {
    std::shared_ptr<const GeoIndex> index;
    struct Carved {
      std::shared_ptr<const GeoData> location;
      uint64_t sequence;  // when it was carved, to keep it across a reload that began earlier
    };
    std::map<uint32_t, Carved> carved;
  };
  using CarvedMap = std::map<uint32_t, State::Carved>;

  Status refresh(bool force);
  // Under carveMutex_: whether one more address may be kept beside the copy; warns (once a
  // minute at most) when not.
  bool roomToCarve(const CarvedMap& carved, uint32_t ip);

  Logger& log_;
  DBMgr& db_;
  DBMgr& loaderDb_;
  const int64_t refreshMs_;
  const size_t maxCarved_;
  SnapshotHolder<State> state_;
  std::mutex carveMutex_;  // one change of the state at a time (carve or reload)
  uint64_t carveSequence_ = 0;  // guarded by carveMutex_
  // Carves made while no copy is served yet: the first load may have read the tables before
  // them. Guarded by carveMutex_.
  CarvedMap carvedBeforeCopy_;
  WarningLimiter carvesRefused_{std::chrono::minutes(1)};
  std::atomic<uint64_t> loads_{0};

  std::mutex refreshMutex_;  // one load or check at a time; guards the four below
  std::vector<int64_t> loadedStamps_;
  uint64_t loadedGeneration_ = 0;
  int64_t loadStartSeconds_ = 0;
  int64_t nextLoadNotBeforeMs_ = 0;

  std::function<void()> beforePublish_;
  std::unique_ptr<PeriodicThread> thread_;  // last: stops before the rest goes
};

}  // namespace tracker
