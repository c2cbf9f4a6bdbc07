// MatchEntry is how a strategy holds one peer of a file: its three endpoints and its
// coordinates, 28 bytes, without the location texts a full Peer carries. The addresses and
// ports sit in arrays of their own so that no endpoint pads to eight bytes; a file's peers
// are the tracker's largest table. Answers and listings turn entries back into Peers with
// those endpoints and coordinates; the texts of a live peer stay with its record in the
// peer table.
#pragma once

#include <string>
#include <vector>

#include "protocol/peer.h"

namespace tracker {

struct MatchEntry {
  uint32_t addr[3] = {0, 0, 0};  // public, private, TCP; network order as in Endpoint
  uint16_t port[3] = {0, 0, 0};  // host order
  float latitude = 0;
  float longitude = 0;

  static MatchEntry of(const Peer& peer) {
    MatchEntry e;
    const Endpoint* ends[3] = {&peer.publicEndpoint, &peer.privateEndpoint, &peer.tcpEndpoint};
    for (int i = 0; i < 3; ++i) {
      e.addr[i] = ends[i]->addr;
      e.port[i] = ends[i]->port;
    }
    e.latitude = peer.location.latitude;
    e.longitude = peer.location.longitude;
    return e;
  }

  Endpoint publicEndpoint() const { return Endpoint(addr[0], port[0]); }

  Peer toPeer() const {
    Peer p(Endpoint(addr[0], port[0]), Endpoint(addr[1], port[1]), Endpoint(addr[2], port[2]));
    p.location.latitude = latitude;
    p.location.longitude = longitude;
    return p;
  }
  // The same record written over one the caller has: its location texts are emptied.
  void assignTo(Peer& p) const {
    p.publicEndpoint = Endpoint(addr[0], port[0]);
    p.privateEndpoint = Endpoint(addr[1], port[1]);
    p.tcpEndpoint = Endpoint(addr[2], port[2]);
    GeoData& where = p.location;
    // Answers carry no texts, so a kept record's are empty already: checking them costs a read
    // where clearing would write all six of every record of every answer.
    for (std::string* text : {&where.country, &where.region, &where.city, &where.postalcode, &where.dmacode,
                              &where.areacode}) {
      if (!text->empty()) text->clear();
    }
    where.latitude = latitude;
    where.longitude = longitude;
  }

  // Equal and ordered as Peers are: by the three endpoints only.
  bool operator==(const MatchEntry& o) const {
    for (int i = 0; i < 3; ++i) {
      if (addr[i] != o.addr[i] || port[i] != o.port[i]) return false;
    }
    return true;
  }
  bool operator<(const MatchEntry& o) const {
    for (int i = 0; i < 3; ++i) {
      if (int c = Endpoint(addr[i], port[i]).orderCompare(Endpoint(o.addr[i], o.port[i]))) return c < 0;
    }
    return false;
  }
};

// Writes a strategy's answer into the caller's list in place. A Peer carries six location
// strings: making 16 for an answer and destroying the 16 of the one before cost a query more
// than choosing them did. The records already in the list are written over, new ones are added
// only past its length, and the list is cut to the answer's length when the fill ends.
class AnswerFill {
 public:
  explicit AnswerFill(std::vector<Peer>& answer) : answer_(answer) {}
  ~AnswerFill() { answer_.resize(n_); }
  AnswerFill(const AnswerFill&) = delete;
  AnswerFill& operator=(const AnswerFill&) = delete;

  size_t size() const { return n_; }
  void add(const MatchEntry& e) {
    if (n_ < answer_.size()) {
      e.assignTo(answer_[n_]);
    } else {
      answer_.push_back(e.toPeer());
    }
    ++n_;
  }

 private:
  std::vector<Peer>& answer_;
  size_t n_ = 0;
};

// Inserts the entry before pos. The content map holds one small array per file, and the
// slack of doubling would cost about as much as the entries themselves: small arrays grow
// two entries at a time, larger ones by a quarter, so appends stay amortised constant. Two
// rather than one halves the allocations of a file filling up, each made under its shard's
// mutex and freeing an array that another thread may have allocated (joins on many threads
// then queue on the allocator's locks), and leaves the allocator fewer sizes of freed arrays
// to reuse, so that files filling up keep less resident memory per entry than growing by one.
inline void insertEntry(std::vector<MatchEntry>& entries, std::vector<MatchEntry>::iterator pos,
                        const MatchEntry& entry) {
  if (entries.size() == entries.capacity()) {
    constexpr size_t kExactUpTo = 16;
    const auto at = pos - entries.begin();
    const size_t n = entries.size();
    entries.reserve(n < kExactUpTo ? n + 2 : n + n / 4);
    pos = entries.begin() + at;
  }
  entries.insert(pos, entry);
}

static_assert(sizeof(MatchEntry) == 28, "a strategy's per-peer cost is budgeted at 28 bytes");

}  // namespace tracker
