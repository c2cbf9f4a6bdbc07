// PeerTable is the table of live peers: one Connection per peer identifier, and an index of
// the connections by public endpoint. It serves many handler threads at once:
//
// - The identifiers are spread over shards, each with its own mutex, held only to find,
//   insert, move or erase an entry and to raise the in-flight count of the one found; the
//   count goes down without it when the message's hold ends.
// - One message of a peer is handled from start to end under a Hold: one of 4096 striped
//   handling mutexes, chosen by the identifier. Messages of one peer therefore take effect in
//   order (a leave and an update of the same peer never overlap), messages of different
//   peers run in parallel. The timeout sweep takes the same Hold before it removes a peer.
// - The endpoint index has shards of its own (by public address): per public endpoint, a
//   chain through the connections behind it, which a connection leaves in constant time; it
//   also counts the peers behind each public address for the per-address limit.
//
// Lock order: a Hold, then an identifier shard, then an endpoint shard. Log lines and
// monitor notifications are issued with only the Hold kept.
//
// A new connection gets its location from the location cache; the table refuses a new
// identifier when its public address already has maxPeersPerAddress peers or the table has
// maxPeers, counting the refusals into one WARNING a minute at most.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/flat_index.h"
#include "base/warning_limiter.h"
#include "peerservice/connection.h"
#include "protocol/peer.h"

namespace tracker {

struct ServiceContext;

class PeerTable {
 public:
  static constexpr size_t kShards = 64;
  static constexpr size_t kIndexShards = 64;
  static constexpr size_t kStripes = 4096;
  // Buckets of one shard the time-out sweep looks at per hold of the shard's mutex.
  static constexpr size_t kSweepSlice = 1024;

  struct Limits {
    uint64_t maxPeersPerAddress = 4096;  // MAX_PEERS_PER_ADDRESS
    uint64_t maxPeers = 10000000;        // MAX_PEERS
  };

  // Uses the context's log, monitor and location cache (the last two may be null: no
  // notifications, no locations), looked up when needed: the context is filled in after the
  // table is built.
  PeerTable(ServiceContext& ctx, Limits limits);
  ~PeerTable();
  PeerTable(const PeerTable&) = delete;
  PeerTable& operator=(const PeerTable&) = delete;

  // The right to act on one identifier's connection. Releases the in-flight mark of the
  // attached connection and the handling mutex when it ends.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    ~Hold();
    const std::string& id() const { return *id_; }
    // The connection attach() returned, until remove().
    Connection* connection() const { return connection_; }

   private:
    friend class PeerTable;
    Hold(PeerTable& table, const std::string& id);
    Hold(PeerTable& table, std::string&& id);
    std::string own_;        // a temporary identifier's copy
    const std::string* id_;  // own_, or the caller's, which outlives the hold: no copy per message
    std::unique_lock<std::mutex> stripe_;
    Connection* connection_ = nullptr;
  };

  // Waits for the identifier's handling mutex. The hold refers to id, which must outlive it;
  // a temporary one is kept in the hold.
  Hold hold(const std::string& id);
  Hold hold(std::string&& id);

  enum class Outcome { kKnown, kCreated, kMoved, kRefused };
  struct Attached {
    Outcome outcome = Outcome::kRefused;
    Connection* connection = nullptr;  // null when refused
    Peer previous;                     // for kMoved: the record before the move, location included
  };
  // The held identifier's connection for a message from peer: created when new (location
  // looked up; "Adding an active client" logged; the monitors told), moved to peer's
  // endpoints when they differ (the caller logs, tells the monitors and does the rest of a
  // move). Marks it in flight until the hold ends.
  Attached attach(Hold& hold, const Peer& peer);
  // Destroys the held identifier's connection ("Removing a client" logged, monitors told).
  void remove(Hold& hold);
  // With the hold taken: the identifier's connection, none when it has none.
  Connection* find(Hold& hold);
  // With the hold taken: the connection, not marked, when it is not in flight and has been
  // silent for longer than timeoutMs (32-bit difference of the millisecond clock) at nowMs.
  Connection* silentConnection(Hold& hold, int32_t timeoutMs, int64_t nowMs);

  // Identifiers whose connection is not in flight and silent for longer than timeoutMs, in
  // order; each shard is held for a slice of its buckets at a time.
  std::vector<std::string> silentIds(int32_t timeoutMs, int64_t nowMs);
  // (identifier, record) of every connection, in identifier order.
  std::vector<std::pair<std::string, Peer>> list();
  // The identifier of every connection, in order (the keys of a paged listing).
  std::vector<std::string> ids();
  // The live record of the identifier's connection, if any.
  std::optional<Peer> findById(std::string_view id);
  // How many connections share each location object, one shard at a time (each shard held
  // only while its peers are counted). Peers of one place mostly share one object; the same
  // place may still come more than once. Peers without a location share the empty one.
  std::vector<std::pair<std::shared_ptr<const GeoData>, uint64_t>> locationCounts();
  // The live record with these three endpoints, if any.
  std::optional<Peer> findConnected(const Peer& peer);
  // Whether a live connection has these three endpoints.
  bool isConnected(const Peer& peer);
  // Calls fn with the live record with these endpoints and its file list under that peer's
  // hold; false when none is connected. The caller must hold no hold.
  bool withConnected(const Peer& peer, const std::function<void(const Peer& live, PeerFiles& files)>& fn);
  // Whether a live connection has this public endpoint.
  bool hasPublicEndpoint(const Endpoint& endpoint);

  size_t size() const { return size_.load(std::memory_order_relaxed); }
  uint64_t refused() const { return refusals_.total(); }

 private:
  // Shards are a cache line each: handlers taking neighbouring shards do not contend for one line.
  // The connections of a shard are found by their identifier's hash in a flat index (one cell
  // read per look-up, the identifier compared only where the cached hash matches); the index
  // owns them.
  using Connections = FlatIndex<uint64_t, std::unique_ptr<Connection>>;
  struct alignas(64) Shard {
    std::mutex mutex;
    Connections connections;  // guarded by mutex
  };
  struct alignas(64) IndexShard {
    std::mutex mutex;
    // The first connection of each public endpoint's chain, by the endpoint's key.
    FlatIndex<uint64_t, Connection*> byEndpoint;  // guarded by mutex
    std::unordered_map<uint32_t, uint64_t> perAddress;          // guarded by mutex
  };

  static size_t hashOf(std::string_view id) noexcept;
  // Under the shard's mutex: the identifier's connection, or nullptr.
  static Connection* findLocked(Shard& shard, std::string_view id);
  static uint64_t endpointKey(const Endpoint& e) { return (uint64_t{e.addr} << 16) | e.port; }
  // Under the index shard's mutex: the cell of the endpoint's first connection, or npos.
  static size_t headLocked(IndexShard& idx, uint64_t key);
  Shard& shardOf(std::string_view id) { return shards_[hashOf(id) % kShards]; }
  IndexShard& indexOf(uint32_t addr) { return index_[(addr * 0x9E3779B1u) >> 26]; }

  // Takes one place in the table and one behind the address, or none when a limit is hit.
  bool reserve(uint32_t addr);
  void unreserve(uint32_t addr);
  void index(Connection* c);
  // Under the index shard's mutex: the connection with the peer's three endpoints, if any.
  static const Connection* connectedLocked(IndexShard& idx, const Peer& peer);
  void unindex(Connection* c, bool releasePlace);
  std::shared_ptr<const GeoData> locate(const Peer& peer);
  void countRefusal();

  ServiceContext& ctx_;
  const Limits limits_;
  std::array<Shard, kShards> shards_;
  std::array<IndexShard, kIndexShards> index_;
  std::unique_ptr<std::array<std::mutex, kStripes>> stripes_;
  std::atomic<size_t> size_{0};
  WarningLimiter refusals_{std::chrono::minutes(1)};
};

}  // namespace tracker
