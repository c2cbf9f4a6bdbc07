#include "peerservice/peer_table.h"

#include <algorithm>

#include "base/clock.h"
#include "base/log_text.h"
#include "base/logger.h"
#include "db/geo_index_cache.h"
#include "monitor/monitor_events.h"
#include "peerservice/service_context.h"

namespace tracker {

size_t PeerTable::hashOf(std::string_view id) noexcept { return std::hash<std::string_view>()(id); }

// The pointer stays valid past the shard's mutex only for a caller with the identifier's hold,
// since remove() needs the same hold. findById() has none and therefore copies the record before
// it unlocks.
Connection* PeerTable::findLocked(Shard& shard, std::string_view id) {
  std::unique_ptr<Connection>* c =
      shard.connections.find(hashOf(id), [id](const std::unique_ptr<Connection>& c) { return c->getPeerId() == id; });
  return c ? c->get() : nullptr;
}

PeerTable::PeerTable(ServiceContext& ctx, Limits limits)
    : ctx_(ctx), limits_(limits),
      stripes_(std::make_unique<std::array<std::mutex, kStripes>>()) {}

PeerTable::~PeerTable() = default;

PeerTable::Hold::Hold(PeerTable& table, const std::string& id)
    : id_(&id), stripe_((*table.stripes_)[hashOf(id) / kShards % kStripes]) {}

PeerTable::Hold::Hold(PeerTable& table, std::string&& id)
    : own_(std::move(id)), id_(&own_), stripe_((*table.stripes_)[hashOf(own_) / kShards % kStripes]) {}

PeerTable::Hold::Hold(Hold&& other) noexcept
    : own_(std::move(other.own_)), id_(other.id_ == &other.own_ ? &own_ : other.id_), stripe_(std::move(other.stripe_)),
      connection_(other.connection_) {
  other.connection_ = nullptr;
}

PeerTable::Hold::~Hold() {
  if (connection_) connection_->inFlight.fetch_sub(1, std::memory_order_relaxed);
}

PeerTable::Hold PeerTable::hold(const std::string& id) { return Hold(*this, id); }
PeerTable::Hold PeerTable::hold(std::string&& id) { return Hold(*this, std::move(id)); }

// Takes the place in the table first, then the one behind the address, and gives the first back if
// the second is refused. The compare-exchange reloads now when it fails, so the limit is checked
// against a fresh count and concurrent callers cannot push size_ past it.
bool PeerTable::reserve(uint32_t addr) {
  size_t now = size_.load(std::memory_order_relaxed);
  do {
    if (now >= limits_.maxPeers) return false;
  } while (!size_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  IndexShard& idx = indexOf(addr);
  std::lock_guard<std::mutex> guard(idx.mutex);
  uint64_t& behind = idx.perAddress[addr];
  if (behind >= limits_.maxPeersPerAddress) {
    // The subscript above creates a missing entry. With a per-address limit of 0 that new entry is
    // refused at once and must not stay in the map.
    if (behind == 0) idx.perAddress.erase(addr);
    size_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  ++behind;
  return true;
}

void PeerTable::unreserve(uint32_t addr) {
  IndexShard& idx = indexOf(addr);
  {
    std::lock_guard<std::mutex> guard(idx.mutex);
    auto it = idx.perAddress.find(addr);
    if (it != idx.perAddress.end() && --it->second == 0) idx.perAddress.erase(it);
  }
  size_.fetch_sub(1, std::memory_order_relaxed);
}

size_t PeerTable::headLocked(IndexShard& idx, uint64_t key) {
  // The key is its own hash: distinct keys have distinct tags, but for 0 and 1.
  return idx.byEndpoint.findIndex(key, [key](const Connection* c) { return endpointKey(c->publicEndpoint()) == key; });
}

// Expects c to have null chain links, as unindex() leaves them. The cell keeps pointing at the
// same head: adding C to the chain A, B gives A, C, B.
void PeerTable::index(Connection* c) {
  const Endpoint e = c->publicEndpoint();
  IndexShard& idx = indexOf(e.addr);
  std::lock_guard<std::mutex> guard(idx.mutex);
  const uint64_t key = endpointKey(e);
  const size_t cell = headLocked(idx, key);
  if (cell == decltype(idx.byEndpoint)::npos) {
    idx.byEndpoint.insert(key, c);
    return;
  }
  // Right behind the first; a look-up by all three endpoints goes down the whole chain.
  Connection* head = idx.byEndpoint.valueAt(cell);
  c->endpointPrev = head;
  c->endpointNext = head->endpointNext;
  if (head->endpointNext) head->endpointNext->endpointPrev = c;
  head->endpointNext = c;
}

// Must run while c still has its old endpoints, because they name the index shard and the cell to
// search. releasePlace is false when the peer stays behind the same address, whose count then does
// not change.
void PeerTable::unindex(Connection* c, bool releasePlace) {
  const Endpoint e = c->publicEndpoint();
  IndexShard& idx = indexOf(e.addr);
  std::lock_guard<std::mutex> guard(idx.mutex);
  if (c->endpointPrev) {
    c->endpointPrev->endpointNext = c->endpointNext;
    if (c->endpointNext) c->endpointNext->endpointPrev = c->endpointPrev;
  } else {
    // Without a predecessor c should be the head, the one connection the cell points at. The next
    // in the chain takes over the cell, or the cell is emptied when c was alone.
    const size_t cell = idx.byEndpoint.findIndex(endpointKey(e), [c](const Connection* head) { return head == c; });
    if (cell != decltype(idx.byEndpoint)::npos) {
      if (c->endpointNext) {
        idx.byEndpoint.valueAt(cell) = c->endpointNext;
        c->endpointNext->endpointPrev = nullptr;
      } else {
        idx.byEndpoint.takeAt(cell);
      }
    }
  }
  c->endpointPrev = nullptr;
  c->endpointNext = nullptr;
  if (!releasePlace) return;
  auto it = idx.perAddress.find(e.addr);
  if (it != idx.perAddress.end() && --it->second == 0) idx.perAddress.erase(it);
}

void PeerTable::countRefusal() {
  if (const uint64_t n = refusals_.count()) {
    ctx_.log->warning("Refused " + std::to_string(n) + " new peers (more than " +
                 std::to_string(limits_.maxPeersPerAddress) + " behind one public address, or " +
                 std::to_string(limits_.maxPeers) + " in all)");
  }
}

// Null means that neither the cache nor the record itself gives a location.
std::shared_ptr<const GeoData> PeerTable::locate(const Peer& peer) {
  GeoLookup found;
  if (ctx_.geo) found = ctx_.geo->lookup(peer.publicEndpoint);
  if (found.kind == GeoLookup::kOne) return found.location;
  if (ctx_.log->wants(kWarning)) {
    ctx_.log->warning("New Connection: handleMsg:VeryBadError;Err=GeoDB Returned more than 1 record or zero recors;peer=" +
                 peer.toString());
  }
  // The record keeps the location it came with: always empty for a peer read from a datagram
  // or a state file, which all such records then share.
  const GeoData& l = peer.location;
  const bool empty = l.country.empty() && l.region.empty() && l.city.empty() && l.postalcode.empty() &&
                     l.dmacode.empty() && l.areacode.empty() && l.latitude == 0 && l.longitude == 0;
  return empty ? nullptr : std::make_shared<const GeoData>(l);
}

PeerTable::Attached PeerTable::attach(Hold& hold, const Peer& peer) {
  Attached result;
  Shard& shard = shardOf(hold.id());
  {
    std::lock_guard<std::mutex> guard(shard.mutex);
    if (Connection* c = findLocked(shard, hold.id())) {
      c->inFlight.fetch_add(1, std::memory_order_relaxed);
      hold.connection_ = c;
      result.connection = c;
      if (c->sameEndpoints(peer)) {
        result.outcome = Outcome::kKnown;
        return result;
      }
      // The peer moved: re-file it under its new endpoints. Its place behind an address
      // moves along; a move is never refused, the peer is known already.
      result.outcome = Outcome::kMoved;
      result.previous = c->getPeer();
      const uint32_t from = c->publicEndpoint().addr;
      unindex(c, from != peer.publicEndpoint.addr);
      c->moveTo(peer);
      if (from != peer.publicEndpoint.addr) {
        IndexShard& idx = indexOf(peer.publicEndpoint.addr);
        std::lock_guard<std::mutex> g(idx.mutex);
        ++idx.perAddress[peer.publicEndpoint.addr];
      }
      index(c);
    }
  }
  if (result.outcome == Outcome::kMoved) return result;

  if (!reserve(peer.publicEndpoint.addr)) {
    countRefusal();
    return result;
  }
  // The lookup may go to the database before the first copy of the location table is in:
  // never under the shard's mutex. The hold keeps any other message of this id out.
  auto created = std::make_unique<Connection>(hold.id(), peer, locate(peer), nowMillis());
  Connection* c = created.get();
  c->inFlight.store(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(shard.mutex);
    shard.connections.insert(hashOf(hold.id()), std::move(created));
    index(c);
  }
  hold.connection_ = c;
  result.outcome = Outcome::kCreated;
  result.connection = c;
  const Peer full = c->getPeer();
  const std::string text = full.toString();
  ctx_.log->info({"Adding an active client: ", text, "; peerid=", escapeForLog(hold.id())});
  if (ctx_.monitor) ctx_.monitor->peerAdded(full, text);
  return result;
}

// Does nothing when the identifier has no connection, so the counts drop once per peer.
void PeerTable::remove(Hold& hold) {
  // Declared outside the locked block so that the record can still be read for the log and the
  // monitors, and is destroyed only after the shard's mutex is released.
  std::unique_ptr<Connection> gone;
  Shard& shard = shardOf(hold.id());
  {
    std::lock_guard<std::mutex> guard(shard.mutex);
    const std::string_view id = hold.id();
    const size_t cell = shard.connections.findIndex(
        hashOf(id), [id](const std::unique_ptr<Connection>& c) { return c->getPeerId() == id; });
    if (cell == Connections::npos) return;
    gone = shard.connections.takeAt(cell);
    unindex(gone.get(), true);
  }
  size_.fetch_sub(1, std::memory_order_relaxed);
  // The connection dies at the end of this function; the hold's destructor must not lower a count
  // inside it.
  hold.connection_ = nullptr;
  const Peer peer = gone->getPeer();
  const std::string text = peer.toString();
  ctx_.log->info({"Removing a client: ", text});
  if (ctx_.monitor) ctx_.monitor->peerRemoved(peer, text);
}

namespace {
// The silence of a peer: the 32-bit difference of the two millisecond readings.
int32_t silence(int64_t nowMs, int64_t lastSeenMs) {
  return static_cast<int32_t>(static_cast<uint32_t>(nowMs) - static_cast<uint32_t>(lastSeenMs));
}
}  // namespace

Connection* PeerTable::find(Hold& hold) {
  Shard& shard = shardOf(hold.id());
  std::lock_guard<std::mutex> guard(shard.mutex);
  return findLocked(shard, hold.id());
}

Connection* PeerTable::silentConnection(Hold& hold, int32_t timeoutMs, int64_t nowMs) {
  Shard& shard = shardOf(hold.id());
  std::lock_guard<std::mutex> guard(shard.mutex);
  Connection* c = findLocked(shard, hold.id());
  if (!c) return nullptr;
  if (c->inFlight.load(std::memory_order_relaxed) != 0 || silence(nowMs, c->getLastSeen()) <= timeoutMs) return nullptr;
  return c;
}

std::vector<std::string> PeerTable::silentIds(int32_t timeoutMs, int64_t nowMs) {
  std::vector<std::string> ids;
  for (Shard& shard : shards_) {
    // A slice of cells at a time, so that the shard is never held for longer than a slice
    // whatever the number of peers. A growth or an erase between two slices may pass a peer
    // over (the next sweep finds it) or show it twice (its removal checks it again under its
    // hold).
    size_t next = 0;
    for (;;) {
      std::lock_guard<std::mutex> guard(shard.mutex);
      const size_t cells = shard.connections.capacity();
      if (next >= cells) break;
      const size_t end = std::min(cells, next + kSweepSlice);
      shard.connections.forEachIn(next, end, [&](const std::unique_ptr<Connection>& c) {
        if (c->inFlight.load(std::memory_order_relaxed) == 0 && silence(nowMs, c->getLastSeen()) > timeoutMs) ids.emplace_back(c->getPeerId());
      });
      next = end;
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::pair<std::string, Peer>> PeerTable::list() {
  std::vector<std::pair<std::string, Peer>> out;
  // Only a hint: peers may come and go before the shards are read.
  out.reserve(size());
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    shard.connections.forEach([&](const std::unique_ptr<Connection>& c) { out.emplace_back(c->getPeerId(), c->getPeer()); });
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<std::string> PeerTable::ids() {
  std::vector<std::string> out;
  out.reserve(size());
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    shard.connections.forEach([&](const std::unique_ptr<Connection>& c) { out.push_back(c->getPeerId()); });
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Needs no hold: moves and removals take the shard's mutex, so the copy is of one consistent
// record.
std::optional<Peer> PeerTable::findById(std::string_view id) {
  Shard& shard = shardOf(id);
  std::lock_guard<std::mutex> guard(shard.mutex);
  const Connection* c = findLocked(shard, id);
  if (!c) return std::nullopt;
  return c->getPeer();
}

std::vector<std::pair<std::shared_ptr<const GeoData>, uint64_t>> PeerTable::locationCounts() {
  // Counts by object address, not by content. The shared pointer in each slot also keeps an
  // address from being reused by another location while the count runs.
  std::unordered_map<const GeoData*, std::pair<std::shared_ptr<const GeoData>, uint64_t>> counts;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> guard(shard.mutex);
    shard.connections.forEach([&](const std::unique_ptr<Connection>& c) {
      auto& slot = counts[c->location()];
      // The first peer of a place keeps its location alive past the shard's release.
      if (slot.second++ == 0) slot.first = c->sharedLocation();
    });
  }
  std::vector<std::pair<std::shared_ptr<const GeoData>, uint64_t>> out;
  out.reserve(counts.size());
  for (auto& [where, slot] : counts) out.push_back(std::move(slot));
  return out;
}

const Connection* PeerTable::connectedLocked(IndexShard& idx, const Peer& peer) {
  const size_t cell = headLocked(idx, endpointKey(peer.publicEndpoint));
  if (cell == decltype(idx.byEndpoint)::npos) return nullptr;
  // Several peers can share one public endpoint, so the chain is walked until the other endpoints
  // match too.
  for (const Connection* c = idx.byEndpoint.valueAt(cell); c; c = c->endpointNext) {
    if (c->sameEndpoints(peer)) return c;
  }
  return nullptr;
}

std::optional<Peer> PeerTable::findConnected(const Peer& peer) {
  IndexShard& idx = indexOf(peer.publicEndpoint.addr);
  std::lock_guard<std::mutex> guard(idx.mutex);
  if (const Connection* c = connectedLocked(idx, peer)) return c->getPeer();
  return std::nullopt;
}

bool PeerTable::isConnected(const Peer& peer) {
  IndexShard& idx = indexOf(peer.publicEndpoint.addr);
  std::lock_guard<std::mutex> guard(idx.mutex);
  return connectedLocked(idx, peer) != nullptr;
}

bool PeerTable::withConnected(const Peer& peer, const std::function<void(const Peer& live, PeerFiles& files)>& fn) {
  // A copy, since the connection may be gone once the index mutex is released. That release must
  // come before the hold is taken, to keep the lock order. The hold refers to this string, which
  // is declared first and so outlives it.
  std::optional<std::string> id;
  {
    IndexShard& idx = indexOf(peer.publicEndpoint.addr);
    std::lock_guard<std::mutex> guard(idx.mutex);
    if (const Connection* c = connectedLocked(idx, peer)) id = c->getPeerId();
  }
  if (!id) return false;
  // Between the look-up and the hold the peer may have left or moved: found again by its id.
  // With the hold kept the connection can neither go nor move.
  Hold held = hold(*id);
  Connection* c = nullptr;
  {
    Shard& shard = shardOf(*id);
    std::lock_guard<std::mutex> guard(shard.mutex);
    Connection* found = findLocked(shard, *id);
    if (found && found->sameEndpoints(peer)) c = found;
  }
  if (!c) return false;
  // Runs with no shard locked, only the hold. fn must not take a hold itself: one on the same
  // stripe would wait for this thread.
  fn(c->getPeer(), c->files());
  return true;
}

bool PeerTable::hasPublicEndpoint(const Endpoint& endpoint) {
  IndexShard& idx = indexOf(endpoint.addr);
  std::lock_guard<std::mutex> guard(idx.mutex);
  // A chain exists only while it has a head, so finding the head is enough.
  return headLocked(idx, endpointKey(endpoint)) != decltype(idx.byEndpoint)::npos;
}

}  // namespace tracker
