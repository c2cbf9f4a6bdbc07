/*
 * Serves address lookups from an immutable published snapshot that pairs a location index with the
 * addresses changed since its tables were read. A refresh builds the next index from the loader
 * connection, while a contributed location is written to the database first and then published in
 * a copied snapshot. Both replace the snapshot under carveMutex_, so neither can overwrite the
 * other's change; readers only pin or share the current one. Sequence numbers decide which
 * contributed addresses outlive a reload.
 */
#include "db/geo_index_cache.h"

#include <algorithm>

#include "base/clock.h"
#include "base/logger.h"
#include "db/catalogue_cache.h"
#include "db/dbmgr.h"

namespace tracker {

namespace {
const std::vector<std::string> kTables = {"geo_city_lite_blocks", "geo_city_lite_loc"};
}  // namespace

GeoIndexCache::GeoIndexCache(Logger& log, DBMgr& db, DBMgr& loaderDb, int64_t refreshMs, size_t maxCarved)
    : log_(log), db_(db), loaderDb_(loaderDb), refreshMs_(refreshMs), maxCarved_(maxCarved) {}

GeoIndexCache::~GeoIndexCache() { thread_.reset(); }

// A failed round's status is dropped here: refresh() records its stamps only after a successful
// load, so a later round tries again.
void GeoIndexCache::start() {
  // The first round comes at once; later ones every refresh period.
  thread_ = std::make_unique<PeriodicThread>("GeoIndexCache", 0, refreshMs_, [this] { (void)refresh(false); });
}

Status GeoIndexCache::reloadNow() { return refresh(true); }

Status GeoIndexCache::refresh(bool force) {
  std::lock_guard<std::mutex> guard(refreshMutex_);
  const int64_t startedMs = steadyMillis();
  // A forced load ignores the spacing; a periodic one inside it returns before the database is
  // even asked for change times.
  if (!force && startedMs < nextLoadNotBeforeMs_) return okStatus();
  const int64_t startedSeconds = nowSeconds();
  // The change times are taken before the tables are read, so a change made during the load shows
  // up as a difference in a later round.
  Result<std::vector<int64_t>> stamps = loaderDb_.tableChangeTimes(kTables);
  if (!stamps) return stamps.failure();
  const uint64_t generation = loaderDb_.connectionGeneration();
  bool changed = force || !loaded() || generation != loadedGeneration_ || *stamps != loadedStamps_;
  // Equal stamps are not enough, because times count whole seconds. If a load began in second 100
  // and a table is stamped 100, the table may have changed again later in that second, so it is
  // loaded once more.
  for (int64_t t : *stamps) changed = changed || t >= loadStartSeconds_;
  if (!changed) return okStatus();

  uint64_t sequenceAtStart;
  {
    // An update takes its number only after its procedure succeeded, so numbers up to this one
    // belong to rows written before the read below starts.
    std::lock_guard<std::mutex> carve(carveMutex_);
    sequenceAtStart = carveSequence_;
  }
  GeoIndexBuilder builder;
  if (Status loaded = loaderDb_.loadGeoIndex(builder); !loaded) return loaded;
  auto index = std::make_shared<const GeoIndex>(std::move(builder).build());
  log_.info("Location table loaded: " + std::to_string(index->ranges()) + " ranges, " +
            std::to_string(index->locations()) + " locations (" + std::to_string(steadyMillis() - startedMs) +
            " ms)");
  // carveMutex_ is not held here, so an update can still slip in; its number is above
  // sequenceAtStart and the merge below keeps it.
  if (beforePublish_) beforePublish_();
  {
    std::lock_guard<std::mutex> carve(carveMutex_);
    auto next = std::make_shared<State>();
    next->index = std::move(index);
    // Addresses carved while the tables were being read may be missing from them.
    std::shared_ptr<const State> now = state_.get();
    for (const auto& [ip, c] : now ? now->carved : carvedBeforeCopy_) {
      if (c.sequence > sequenceAtStart) next->carved.emplace(ip, c);
    }
    carvedBeforeCopy_.clear();
    state_.publish(std::move(next));
  }
  // Reached only after publishing: an earlier return on failure leaves these values, and the
  // snapshot being served, untouched.
  loadedStamps_ = std::move(stamps).value();
  loadedGeneration_ = generation;
  loadStartSeconds_ = startedSeconds;
  const int64_t took = steadyMillis() - startedMs;
  // A load that took 30 s puts the next periodic one at least 300 s after its own start.
  nextLoadNotBeforeMs_ = startedMs + 10 * took;
  ++loads_;
  return okStatus();
}

std::shared_ptr<const GeoIndex> GeoIndexCache::index() const {
  std::shared_ptr<const State> s = state_.get();
  return s ? s->index : nullptr;
}

// A contributed address takes precedence over the index. Without a snapshot the database rows are
// counted by the same rule as in the index: none, exactly one, or several without a location.
GeoLookup GeoIndexCache::lookup(const Endpoint& endpoint) {
  const uint32_t ip = endpoint.ipNumber();
  if (const SnapshotHolder<State>::Pin s = state_.pin()) {
    auto it = s->carved.find(ip);
    if (it != s->carved.end()) return {GeoLookup::kOne, it->second.location};
    return s->index->lookup(ip);
  }
  std::vector<GeoData> rows = db_.lookupGeo(endpoint);
  if (rows.empty()) return {};
  if (rows.size() > 1) return {GeoLookup::kSeveral, nullptr};
  return {GeoLookup::kOne, std::make_shared<const GeoData>(std::move(rows.front()))};
}

void GeoIndexCache::inCountry(const std::string& country, const uint32_t* ipNumbers, size_t n, bool* out) const {
  std::fill(out, out + n, false);
  if (country.empty()) return;
  // The pin must last through the loop, since the raw pointers below point into the snapshot's own
  // locations.
  const SnapshotHolder<State>::Pin s = state_.pin();
  if (!s) return;
  for (size_t i = 0; i < n; ++i) {
    const GeoData* found = nullptr;
    if (!s->carved.empty()) {
      auto it = s->carved.find(ipNumbers[i]);
      if (it != s->carved.end()) found = it->second.location.get();
    }
    if (!found) found = s->index->find(ipNumbers[i]);
    out[i] = found && found->country == country;
  }
}

Status GeoIndexCache::update(const Endpoint& endpoint, const std::string& city, const std::string& region,
                             const std::string& country, float latitude, float longitude) {
  Status done = db_.updateIpGeoLocation(endpoint, city, region, country, latitude, longitude);
  if (!done) return done;
  GeoData location;
  location.city = city;
  location.region = region;
  location.country = country;
  location.latitude = latitude;
  location.longitude = longitude;
  const uint32_t ip = endpoint.ipNumber();
  std::lock_guard<std::mutex> carve(carveMutex_);
  State::Carved carved{std::make_shared<const GeoData>(std::move(location)), ++carveSequence_};
  std::shared_ptr<const State> now = state_.get();
  if (!now) {
    // Lookups ask the database until the first copy is in, and it has the row already; the
    // copy may not, if its load read the tables before the procedure ran. Past the bound, the
    // load after the first one reads it (the procedure changed the tables).
    if (roomToCarve(carvedBeforeCopy_, ip)) carvedBeforeCopy_[ip] = std::move(carved);
    return done;
  }
  if (!roomToCarve(now->carved, ip)) return done;
  // Published snapshots are never modified, as readers may be using them. The copy duplicates the
  // map of contributed addresses but shares the index.
  auto next = std::make_shared<State>(*now);
  next->carved[ip] = std::move(carved);
  state_.publish(std::move(next));
  return done;
}

// Replacing an address that is already kept does not grow the map, so it is allowed even when
// full: with a limit of 4096 and 4096 kept, a known address is updated and a new one refused.
bool GeoIndexCache::roomToCarve(const CarvedMap& carved, uint32_t ip) {
  if (carved.size() < maxCarved_ || carved.count(ip) != 0) return true;
  if (const uint64_t n = carvesRefused_.count()) {
    log_.warning("Contributed locations: " + std::to_string(n) + " not applied to the in-memory copy, which keeps " +
                 std::to_string(maxCarved_) + " addresses beside it at most; the next reload of the location table " +
                 "serves them");
  }
  return false;
}

size_t GeoIndexCache::carvedCount() const {
  std::shared_ptr<const State> s = state_.get();
  return s ? s->carved.size() : 0;
}

}  // namespace tracker
