/*
 * Answers queries from one address-sorted array by widening an index window around the requester's
 * address. Adding, removing and querying all locate their entries through lowerBound and
 * upperBound, which work only while the array stays sorted by keyOf. An entry is therefore
 * inserted at the end of the run with its address, which also keeps the order of arrival within
 * the run.
 */
#include "matching/network_order_peer_match.h"

#include <algorithm>

namespace tracker {

namespace {

uint32_t keyOf(const MatchEntry& e) { return e.publicEndpoint().ipNumber(); }

// The addresses sharing the first `bits` bits with key: [low, high], both inclusive.
uint32_t blockLow(uint32_t key, int bits) { return bits == 0 ? 0 : key & ~((uint64_t{1} << (32 - bits)) - 1); }
uint32_t blockHigh(uint32_t key, int bits) {
  return bits == 0 ? 0xFFFFFFFFu : key | static_cast<uint32_t>((uint64_t{1} << (32 - bits)) - 1);
}

}  // namespace

NetworkOrder_PeerMatch::NetworkOrder_PeerMatch(int32_t maxPeers) : PeerMatchAlgo(maxPeers) {}

std::vector<MatchEntry>::iterator NetworkOrder_PeerMatch::lowerBound(uint32_t key) {
  return std::partition_point(peers_.begin(), peers_.end(), [key](const MatchEntry& e) { return keyOf(e) < key; });
}

std::vector<MatchEntry>::iterator NetworkOrder_PeerMatch::upperBound(uint32_t key) {
  return std::partition_point(peers_.begin(), peers_.end(), [key](const MatchEntry& e) { return keyOf(e) <= key; });
}

bool NetworkOrder_PeerMatch::addPeer(const Peer& peer) {
  const MatchEntry entry = MatchEntry::of(peer);
  const uint32_t key = keyOf(entry);
  auto first = lowerBound(key);
  auto last = upperBound(key);
  // Only the run with this address is scanned. Equality covers all three endpoints, so peers
  // behind one public address stay distinct.
  if (std::find(first, last, entry) == last) insertEntry(peers_, last, entry);
  return true;
}

bool NetworkOrder_PeerMatch::removePeer(const Peer& peer) {
  const MatchEntry entry = MatchEntry::of(peer);
  const uint32_t key = keyOf(entry);
  auto first = lowerBound(key);
  auto last = upperBound(key);
  // An empty run means that no held peer has this address, the one case reported as false.
  if (first == last) return false;
  auto it = std::find(first, last, entry);
  if (it != last) peers_.erase(it);
  return true;
}

void NetworkOrder_PeerMatch::append(AnswerFill& answer, size_t limit, size_t from, size_t to) const {
  for (size_t i = from; i < to && answer.size() < limit; ++i) answer.add(peers_[i]);
}

void NetworkOrder_PeerMatch::getPeers(const Peer& requester, std::vector<Peer>& out) {
  AnswerFill answer(out);
  const size_t limit = answerLimit();
  if (peers_.empty() || limit == 0) return;
  out.reserve(std::min(limit, peers_.size()));
  const uint32_t key = requester.publicEndpoint.ipNumber();
  const auto index = [this](std::vector<MatchEntry>::iterator it) { return static_cast<size_t>(it - peers_.begin()); };
  // [lo, hi) holds the peers sharing at least `bits` leading bits with the requester; each
  // shorter prefix adds the sibling block, which lies wholly below or wholly above it.
  size_t lo = index(lowerBound(key));
  size_t hi = index(upperBound(key));
  append(answer, limit, lo, hi);
  for (int bits = kKeyBits - 1; bits >= 0 && answer.size() < limit && (lo > 0 || hi < peers_.size()); --bits) {
    const size_t newLo = index(lowerBound(blockLow(key, bits)));
    const size_t newHi = index(upperBound(blockHigh(key, bits)));
    // At most one of these two calls adds anything, since the sibling block lies on one side; the
    // part already answered, [lo, hi), is never appended twice.
    append(answer, limit, newLo, lo);
    append(answer, limit, hi, newHi);
    lo = newLo;
    hi = newHi;
  }
}

int32_t NetworkOrder_PeerMatch::getPeerCount() { return static_cast<int32_t>(peers_.size()); }

std::string NetworkOrder_PeerMatch::getName() { return "Network Order"; }

std::vector<Peer> NetworkOrder_PeerMatch::getAllPeers() {
  std::vector<Peer> all;
  all.reserve(peers_.size());
  for (const MatchEntry& e : peers_) all.push_back(e.toPeer());
  return all;
}

}  // namespace tracker
