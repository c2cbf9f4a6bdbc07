/*
 * Exercises the strategy that keeps peers in a binary tree over their address bits and answers
 * with those sharing the longest prefix with the requester. Hand-made cases cover ties, several
 * peers behind one address, and the pruning of paths on removal. A randomized test then compares
 * getPeers with a straightforward sort of the same population.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "matching/matching_test_util.h"
#include "matching/network_order_peer_match.h"

using namespace tracker;
using matchtest::peerAt;
using matchtest::publicTexts;
using Texts = std::vector<std::string>;

TEST(NetworkOrderTest, AnswersByLongestSharedPrefix) {
  const struct {
    std::vector<const char*> held;
    const char* requester;
    Texts expected;
  } cases[] = {
      {{"192.168.1.1", "10.0.0.9", "10.0.0.5"}, "10.0.0.7", {"10.0.0.5:4000", "10.0.0.9:4000", "192.168.1.1:4000"}},
      {{"10.0.0.2", "10.0.0.1"}, "10.0.0.7", {"10.0.0.1:4000", "10.0.0.2:4000"}},
      {{"128.0.0.1", "10.0.0.1"}, "200.1.1.1", {"128.0.0.1:4000", "10.0.0.1:4000"}},
      {{}, "10.0.0.7", {}},
  };
  for (const auto& c : cases) {
    NetworkOrder_PeerMatch algo(16);
    for (const char* ip : c.held) algo.addPeer(peerAt(ip));
    EXPECT_EQ(publicTexts(algo.getPeers(peerAt(c.requester))), c.expected) << c.requester;
  }
}

TEST(NetworkOrderTest, PeersBehindOneAddressComeFirstInAddOrder) {
  NetworkOrder_PeerMatch algo(16);
  algo.addPeer(peerAt("1.2.3.5", 1));
  // The ports are neither ascending nor descending, so sorting by port would show up. Port 100 is
  // the requester itself and stays in the answer.
  for (uint16_t port : {300, 100, 200}) algo.addPeer(peerAt("1.2.3.4", port));
  EXPECT_EQ(publicTexts(algo.getPeers(peerAt("1.2.3.4", 100))),
            (Texts{"1.2.3.4:300", "1.2.3.4:100", "1.2.3.4:200", "1.2.3.5:1"}));
}

TEST(NetworkOrderTest, RemoveDependsOnTheAddressLeaf) {
  NetworkOrder_PeerMatch algo(16);
  algo.addPeer(peerAt("10.0.0.1", 1));
  // No leaf exists for this address, which is the case that reports false.
  EXPECT_FALSE(algo.removePeer(peerAt("10.0.0.2", 1)));
  // Same address, other peer: the leaf exists, so this counts as done, and nothing changes.
  EXPECT_TRUE(algo.removePeer(peerAt("10.0.0.1", 2)));
  EXPECT_EQ(algo.getPeerCount(), 1);
  EXPECT_TRUE(algo.removePeer(peerAt("10.0.0.1", 1)));
  EXPECT_EQ(algo.getPeerCount(), 0);
}

TEST(NetworkOrderTest, RemovingLastPeerPrunesPathButKeepsRoot) {
  NetworkOrder_PeerMatch algo(16);
  algo.addPeer(peerAt("10.0.0.1"));
  // The two addresses share their first 30 bits, so pruning one must stop at the fork and leave
  // the path to the other intact.
  algo.addPeer(peerAt("10.0.0.3"));
  EXPECT_TRUE(algo.removePeer(peerAt("10.0.0.3")));
  // The pruned leaf is gone: removing at that address now finds no path.
  EXPECT_FALSE(algo.removePeer(peerAt("10.0.0.3")));
  EXPECT_EQ(publicTexts(algo.getPeers(peerAt("10.0.0.3"))), (Texts{"10.0.0.1:4000"}));
  EXPECT_TRUE(algo.removePeer(peerAt("10.0.0.1")));
  EXPECT_FALSE(algo.removePeer(peerAt("10.0.0.1")));
  // With the tree empty, lookups must cope with a root that has no children.
  EXPECT_TRUE(algo.getPeers(peerAt("10.0.0.1")).empty());
  EXPECT_TRUE(algo.getAllPeers().empty());
  // The path is rebuilt from the root.
  EXPECT_TRUE(algo.addPeer(peerAt("10.0.0.1")));
  EXPECT_EQ(publicTexts(algo.getPeers(peerAt("99.0.0.1"))), (Texts{"10.0.0.1:4000"}));
  EXPECT_EQ(algo.getPeerCount(), 1);
}

TEST(NetworkOrderTest, AllPeersInAscendingAddressOrder) {
  NetworkOrder_PeerMatch algo(16);
  for (const char* ip : {"192.168.0.1", "10.0.0.10", "10.0.0.2"}) algo.addPeer(peerAt(ip));
  EXPECT_EQ(publicTexts(algo.getAllPeers()), (Texts{"10.0.0.2:4000", "10.0.0.10:4000", "192.168.0.1:4000"}));
}

// Against a plain reference: longest shared prefix first, then ascending address, then the
// order in which peers behind one address were added.
TEST(NetworkOrderTest, MatchesTheLongestPrefixOrderOnRandomPopulations) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    NetworkOrder_PeerMatch algo(16);
    struct Held {
      uint32_t address;
      int order;
      Peer peer;
    };
    std::vector<Held> held;
    // Sizes run from 0 to 39, covering an empty strategy as well as more peers than the limit of
    // 16.
    const int n = static_cast<int>(random() % 40);
    // Few distinct high bits, so that prefixes of every length occur.
    for (int i = 0; i < n; ++i) {
      // At most 4 * 8 * 3 = 96 addresses are possible, so several peers often share one; the port
      // 1000 + i keeps them distinct.
      const uint32_t address = (random() % 4 << 30) | (random() % 8 << 8) | (random() % 3);
      // Endpoint takes the address in network byte order, while the reference compares prefixes on
      // the host-order value.
      const Peer p(Endpoint(htonl(address), static_cast<uint16_t>(1000 + i)),
                   Endpoint(htonl(address), static_cast<uint16_t>(1000 + i)),
                   Endpoint(htonl(address), static_cast<uint16_t>(1000 + i)));
      algo.addPeer(p);
      held.push_back({address, i, p});
    }
    const uint32_t requester = (random() % 4 << 30) | (random() % 8 << 8) | (random() % 3);
    // __builtin_clz is undefined for 0, so equal addresses are given 32 directly. Addresses
    // differing by an XOR of 2 yield 30 leading zeros, hence 30 shared bits.
    const auto shared = [requester](uint32_t a) { return a == requester ? 32 : __builtin_clz(a ^ requester); };
    std::stable_sort(held.begin(), held.end(), [&](const Held& x, const Held& y) {
      if (shared(x.address) != shared(y.address)) return shared(x.address) > shared(y.address);
      if (x.address != y.address) return x.address < y.address;
      return x.order < y.order;
    });
    std::vector<Peer> expected;
    // Cuts the reference at the same limit the strategy was built with.
    for (size_t i = 0; i < held.size() && i < 16; ++i) expected.push_back(held[i].peer);
    EXPECT_EQ(algo.getPeers(Peer(htonl(requester), 1)), expected) << "round " << round;
  }
}
