/*
 * Checks what the strategies have in common: the inert base class with its default limit, the
 * factory that maps a type number to a strategy, and the random strategy's handling of duplicates
 * and removals. The random strategy is inspected through getAllPeers, whose order is predictable,
 * rather than through getPeers.
 */
#include <gtest/gtest.h>

#include <set>

#include "matching/geolocation_order_peer_match.h"
#include "matching/network_order_peer_match.h"
#include "matching/peer_match_algo.h"
#include "matching/random_peer_match.h"
#include "matching/matching_test_util.h"

using namespace tracker;
using matchtest::peerAt;

TEST(PeerMatchAlgoTest, BaseClassDoesNothing) {
  // A limit of 0 or below falls back to 16, as the -3 at the end shows too.
  PeerMatchAlgo base(0);
  EXPECT_EQ(base.getName(), "INVALID CALL");
  EXPECT_EQ(base.getLimit(), 16);
  EXPECT_FALSE(base.addPeer(peerAt("10.0.0.1")));
  EXPECT_FALSE(base.removePeer(peerAt("10.0.0.1")));
  EXPECT_TRUE(base.getPeers(peerAt("10.0.0.1")).empty());
  EXPECT_TRUE(base.getAllPeers().empty());
  EXPECT_EQ(base.getPeerCount(), 0);
  base.setLimit(5);
  EXPECT_EQ(base.getLimit(), 5);
  EXPECT_EQ(PeerMatchAlgo(-3).getLimit(), 16);
}

TEST(PeerMatchAlgoTest, FactoryChoosesStrategyByType) {
  const struct {
    int type;
    // Types 1 and 2 select the ordered strategies; the other numbers tried, negative and too large
    // ones included, end up with the random one.
    const char* name;
  } cases[] = {{0, "Random"}, {3, "Random"}, {-1, "Random"}, {1, "Network Order"}, {2, "GeoLocation Order"}};
  for (const auto& c : cases) {
    auto algo = createPeerMatchAlgo(c.type);
    ASSERT_NE(algo, nullptr) << c.type;
    EXPECT_EQ(algo->getName(), c.name) << c.type;
    EXPECT_EQ(algo->getLimit(), 16) << c.type;
  }
  // The name alone could be right on the wrong class, so the dynamic type is checked as well.
  EXPECT_NE(dynamic_cast<NetworkOrder_PeerMatch*>(createPeerMatchAlgo(1).get()), nullptr);
  EXPECT_NE(dynamic_cast<GeoLocationOrder_PeerMatch*>(createPeerMatchAlgo(2).get()), nullptr);
}

TEST(RandomPeerMatchTest, DuplicatesAreRefusedByEndpointsOnly) {
  Random_PeerMatch algo(16);
  EXPECT_TRUE(algo.addPeer(peerAt("10.0.0.1", 4000, 1, 2)));
  EXPECT_FALSE(algo.addPeer(peerAt("10.0.0.1", 4000, 1, 2)));
  // A different location does not make a different peer.
  EXPECT_FALSE(algo.addPeer(peerAt("10.0.0.1", 4000, 50, 60)));
  EXPECT_EQ(algo.getPeerCount(), 1);
  // The refused add must not overwrite the location stored by the first one.
  EXPECT_FLOAT_EQ(algo.getAllPeers()[0].location.latitude, 1);
}

TEST(RandomPeerMatchTest, RemoveKeepsOrderOfTheRest) {
  Random_PeerMatch algo(16);
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) algo.addPeer(peerAt(ip));
  EXPECT_FALSE(algo.removePeer(peerAt("10.0.0.9")));
  EXPECT_EQ(algo.getPeerCount(), 4);
  EXPECT_TRUE(algo.removePeer(peerAt("10.0.0.2")));
  // A second removal of the same peer finds nothing and reports false, unlike a strategy that
  // answers for the range or leaf.
  EXPECT_FALSE(algo.removePeer(peerAt("10.0.0.2")));
  EXPECT_EQ(matchtest::publicTexts(algo.getAllPeers()),
            (std::vector<std::string>{"10.0.0.1:4000", "10.0.0.3:4000", "10.0.0.4:4000"}));
}
