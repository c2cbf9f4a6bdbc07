/*
 * Keeps a published catalogue copy current and answers queries from it. refresh() compares the
 * tables' change times with those of the last load, builds a new copy aside when needed and
 * publishes it whole. Either outcome renews lastCurrentMs_, from which the copy's age is measured,
 * while a failure leaves it alone so the age grows. Each query goes through servable(), which pins
 * the copy or returns an empty pin once the age limit is passed.
 */
#include "db/catalogue_cache.h"

#include <chrono>

#include "base/clock.h"
#include "base/logger.h"
#include "db/dbmgr.h"

namespace tracker {

namespace {
const std::vector<std::string> kTables = {"media", "groups", "policy"};
}  // namespace

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CatalogueCache::CatalogueCache(Logger& log, DBMgr& db, Options options)
    : log_(log), db_(db), options_(options) {}

CatalogueCache::~CatalogueCache() { thread_.reset(); }

void CatalogueCache::start() {
  (void)refresh(true);  // a failure is logged by the database layer; the thread tries again
  thread_ = std::make_unique<PeriodicThread>("CatalogueCache", options_.refreshMs, options_.refreshMs, [this] { (void)refresh(false); });
}

Status CatalogueCache::reloadNow() { return refresh(true); }

Status CatalogueCache::refresh(bool force) {
  std::lock_guard<std::mutex> guard(refreshMutex_);
  // Both times are taken before the database is asked, so the copy's age includes the load itself
  // and later changes are not mistaken for loaded ones.
  const int64_t startedMs = steadyMillis();
  const int64_t startedSeconds = nowSeconds();
  Result<std::vector<int64_t>> stamps = db_.tableChangeTimes(kTables);
  if (!stamps) return stamps.failure();
  // Read before the load: if the number changes during it, the next check sees a difference and
  // loads again.
  const uint64_t generation = db_.connectionGeneration();
  bool changed = force || holder_.get() == nullptr || generation != loadedGeneration_ || *stamps != loadedStamps_;
  // Change times have whole seconds: a change in the second a load started may not be in it.
  for (int64_t t : *stamps) changed = changed || t >= loadStartSeconds_;
  if (!changed) {
    lastCurrentMs_ = startedMs;
    return okStatus();
  }
  CatalogueBuilder builder;
  // On failure the old copy stays published and the stamps stay as they were, so a change found
  // here is found again by the next check.
  if (Status loaded = db_.loadCatalogue(builder); !loaded) return loaded;
  auto catalogue = std::make_shared<const Catalogue>(std::move(builder).build());
  log_.info("Catalogue loaded: " + std::to_string(catalogue->mediaRows()) + " media rows, " +
            std::to_string(catalogue->groupRows()) + " group links, " + std::to_string(catalogue->policyRows()) +
            " policies (" + std::to_string(steadyMillis() - startedMs) + " ms)");
  // Published before lastCurrentMs_ is set: on the first load, usable() must not turn true while
  // the holder is still empty.
  holder_.publish(std::move(catalogue));
  loadedStamps_ = std::move(stamps).value();
  loadedGeneration_ = generation;
  // A load started in second 100 that finds a stamp of 100 is repeated by the next check; one
  // started in second 101 ends the repeats.
  loadStartSeconds_ = startedSeconds;
  lastCurrentMs_ = startedMs;
  ++loads_;
  return okStatus();
}

int64_t CatalogueCache::ageMs() const {
  // Read once, so the test and the subtraction see the same value while a refresh may be storing a
  // new one.
  const int64_t last = lastCurrentMs_.load();
  return last < 0 ? -1 : steadyMillis() - last;
}

bool CatalogueCache::usable() const {
  const int64_t age = ageMs();
  return age >= 0 && age <= options_.maxAgeMs;
}

SnapshotHolder<Catalogue>::Pin CatalogueCache::servable() {
  const bool ok = usable();
  // exchange() lets only one of several concurrent callers log the change. A cache that has never
  // loaded gives no warning here.
  if (!ok && lastCurrentMs_.load() >= 0 && !stale_.exchange(true)) {
    log_.warning("Catalogue copy is older than " + std::to_string(options_.maxAgeMs) +
                 " ms and the database cannot be reached: queries are refused until it can be loaded again");
  } else if (ok && stale_.load() && stale_.exchange(false)) {
    log_.warning("Catalogue loaded from the database again: queries are served");
  }
  // An outdated copy stays in the holder but is not handed out; callers treat the empty pin as no
  // data.
  return ok ? holder_.pin() : SnapshotHolder<Catalogue>::Pin();
}

std::vector<MediaData> CatalogueCache::getMedia(const FileId& fileId) {
  const SnapshotHolder<Catalogue>::Pin c = servable();
  return c ? c->getMedia(fileId) : std::vector<MediaData>();
}

bool CatalogueCache::mediaExists(const FileId& fileId) {
  const SnapshotHolder<Catalogue>::Pin c = servable();
  return c && c->mediaExists(fileId);
}

bool CatalogueCache::isAccessAllowed(const FileId& fileId, const Peer& peer) {
  const SnapshotHolder<Catalogue>::Pin c = servable();
  return c && c->isAccessAllowed(fileId, peer, nowSeconds());
}

CatalogueCache::Grant CatalogueCache::grantAccess(const FileId& fileId, const Endpoint& publicEndpoint,
                                                  const GeoData& where) {
  Grant grant;
  // The pin is taken once, so a copy published meanwhile cannot pair one copy's access decision
  // with another's media row.
  SnapshotHolder<Catalogue>::Pin c = servable();
  auto refuse = [&](Refusal why) {
    refused_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
    return Grant();
  };
  if (!c) return refuse(Refusal::kCatalogueTooOld);
  switch (c->access(fileId, publicEndpoint.ipNumber(), where, nowSeconds())) {
    case Catalogue::Access::kUnknownFile:
      return refuse(Refusal::kUnknownFile);
    case Catalogue::Access::kDenied:
      return refuse(Refusal::kPolicy);
    case Catalogue::Access::kAllowed:
      break;
  }
  grant.allowed = true;
  // A file without exactly one media row is still granted, with empty url and encType and a
  // fileLength of 0.
  if (auto media = c->onlyMedia(fileId)) {
    grant.url = media->url;
    grant.fileLength = media->fileLength;
    grant.encType = media->encType;
  }
  // Moved last, since c is used up to here; the views in grant point into the copy this pin holds.
  grant.pin = std::move(c);
  return grant;
}

}  // namespace tracker
