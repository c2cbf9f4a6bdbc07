/*
 * Exercises the strategy that files peers in ranges by the norm of their coordinates and answers
 * with the nearest ranges first. The tests fill a strategy through addPeer or addRange, then
 * compare getPeers, getRanges and getPeerCount with values worked out by hand. They also pin down
 * what removal reports, which differs between removePeer and removeWherever, and that a range
 * outlives its last peer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "matching/geolocation_order_peer_match.h"
#include "matching/matching_test_util.h"

using namespace tracker;
using matchtest::peerAt;
using matchtest::publicTexts;
using Texts = std::vector<std::string>;

TEST(GeoLocationOrderTest, NearestRangesFirst) {
  GeoLocationOrder_PeerMatch algo(16);
  // Seen from (10, 11), the ranges lie about 55.9, 1.4 and 1 away, so the farthest peer is added
  // first and must come out last.
  algo.addPeer(peerAt("1.0.0.1", 1, 50, 50));
  algo.addPeer(peerAt("1.0.0.2", 1, 11, 12));
  algo.addPeer(peerAt("1.0.0.4", 1, 10, 10));
  algo.addPeer(peerAt("1.0.0.3", 1, 10, 10));
  // Inside a range the peers come in peer order, whatever the order they were added in.
  EXPECT_EQ(publicTexts(algo.getPeers(peerAt("9.9.9.9", 1, 10, 11))),
            (Texts{"1.0.0.3:1", "1.0.0.4:1", "1.0.0.2:1", "1.0.0.1:1"}));
}

TEST(GeoLocationOrderTest, RangeOfThirtyAnswersFirstSixteenInPeerOrder) {
  GeoLocationOrder_PeerMatch algo(16);
  // The set sorts by Peer's own ordering, so the expectation follows that ordering without
  // spelling it out.
  std::set<Peer> expected;
  for (int i = 30; i > 0; --i) {
    Peer p = peerAt("10.0.0." + std::to_string(i), 1, 5, 5);
    algo.addPeer(p);
    expected.insert(p);
  }
  // The requester is itself one of the thirty held peers, and the expected list makes no exception
  // for it.
  const auto answer = algo.getPeers(peerAt("10.0.0.1", 1, 5, 5));
  ASSERT_EQ(answer.size(), 16u);
  auto it = expected.begin();
  for (const auto& p : answer) EXPECT_EQ(p, *it++);
}

TEST(GeoLocationOrderTest, EqualNormsShareTheFirstLocation) {
  GeoLocationOrder_PeerMatch algo(16);
  // All four locations have norm 5, signs included, so they fall into one range, which keeps the
  // coordinates of the peer that opened it, (3, 4).
  algo.addPeer(peerAt("1.0.0.1", 1, 3, 4));
  algo.addPeer(peerAt("1.0.0.2", 1, 4, 3));
  algo.addPeer(peerAt("1.0.0.3", 1, 5, 0));
  algo.addPeer(peerAt("1.0.0.4", 1, -3, -4));
  ASSERT_EQ(algo.getRanges().size(), 1u);
  EXPECT_FLOAT_EQ(algo.getRanges().front().latitude, 3);
  EXPECT_FLOAT_EQ(algo.getRanges().front().longitude, 4);
  EXPECT_EQ(algo.getRanges().begin()->peers.size(), 4u);
  EXPECT_EQ(algo.getPeerCount(), 4);
}

TEST(GeoLocationOrderTest, RemovingOnlyPeerLeavesEmptyRange) {
  GeoLocationOrder_PeerMatch algo(16);
  algo.addPeer(peerAt("1.0.0.1", 1, 3, 4));
  // (7, 7) has a norm of about 9.9 and no range there, so the removal reports false even though
  // the endpoints are held elsewhere.
  EXPECT_FALSE(algo.removePeer(peerAt("1.0.0.1", 1, 7, 7)));
  EXPECT_TRUE(algo.removePeer(peerAt("1.0.0.2", 1, 3, 4)));  // range matches, peer not held
  EXPECT_EQ(algo.getPeerCount(), 1);
  EXPECT_TRUE(algo.removePeer(peerAt("1.0.0.1", 1, 3, 4)));
  EXPECT_EQ(algo.getPeerCount(), 0);
  // The range stays behind without peers, and getPeers has to walk past it without returning
  // anything.
  ASSERT_EQ(algo.getRanges().size(), 1u);
  EXPECT_TRUE(algo.getRanges().begin()->peers.empty());
  EXPECT_TRUE(algo.getPeers(peerAt("1.0.0.1", 1, 3, 4)).empty());
}

// A peer filed under other coordinates than it now has (restored into its saved range) is
// found in whichever range holds it; the ranges after it keep their peers.
TEST(GeoLocationOrderTest, RemoveWhereverFindsThePeerInAnyRange) {
  GeoLocationOrder_PeerMatch algo(16);
  algo.addPeer(peerAt("1.0.0.1", 1, 0, 1));
  algo.addPeer(peerAt("1.0.0.2", 1, 3, 4));
  algo.addPeer(peerAt("1.0.0.3", 1, 6, 8));
  // Here the location matches a range but the peer is held nowhere: false, where removePeer would
  // report true.
  EXPECT_FALSE(algo.removeWherever(peerAt("1.0.0.9", 1, 3, 4)));
  // Norm 0 matches none of the ranges with norms 1, 5 and 10, so the peer can be found by its
  // endpoints alone.
  EXPECT_TRUE(algo.removeWherever(peerAt("1.0.0.2", 1, 0, 0)));
  EXPECT_EQ(algo.getPeerCount(), 2);
  const auto ranges = algo.getRanges();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0].peers.size(), 1u);
  EXPECT_TRUE(ranges[1].peers.empty());
  ASSERT_EQ(ranges[2].peers.size(), 1u);
  EXPECT_EQ(ranges[2].peers[0].toPeer().publicEndpoint, peerAt("1.0.0.3", 1).publicEndpoint);
}

TEST(GeoLocationOrderTest, AddRangeCountsOnlyNewPeers) {
  GeoLocationOrder_PeerMatch algo(16);
  algo.addPeer(peerAt("1.0.0.1", 1, 3, 4));
  algo.addPeer(peerAt("1.0.0.2", 1, 3, 4));
  // (4, 3) has norm 5 like (3, 4), so this merges into the existing range. Two of the three peers
  // are already there, and the count rises from 2 to 3.
  algo.addRange(4, 3, {peerAt("1.0.0.1", 1), peerAt("1.0.0.2", 1), peerAt("1.0.0.3", 1)});
  EXPECT_EQ(algo.getPeerCount(), 3);
  ASSERT_EQ(algo.getRanges().size(), 1u);
  // A range without peers is still created, but adds nothing to the count.
  algo.addRange(20, 20, {});
  EXPECT_EQ(algo.getRanges().size(), 2u);
  EXPECT_EQ(algo.getPeerCount(), 3);
}

TEST(GeoLocationOrderTest, UnlocatedRequesterIsAnsweredInNormOrder) {
  GeoLocationOrder_PeerMatch algo(16);
  // The norms are 50, about 1.4 and 10; the requester's default location is (0, 0).
  algo.addPeer(peerAt("1.0.0.1", 1, 30, 40));
  algo.addPeer(peerAt("1.0.0.2", 1, -1, 1));
  algo.addPeer(peerAt("1.0.0.3", 1, 6, -8));
  EXPECT_EQ(publicTexts(algo.getPeers(peerAt("9.9.9.9", 1))), (Texts{"1.0.0.2:1", "1.0.0.3:1", "1.0.0.1:1"}));
  EXPECT_EQ(publicTexts(algo.getAllPeers()), (Texts{"1.0.0.2:1", "1.0.0.3:1", "1.0.0.1:1"}));
}

TEST(GeoLocationOrderTest, NotANumberLocationKeepsTheOrderUsable) {
  GeoLocationOrder_PeerMatch algo(16);
  // Every ordered comparison with NaN is false, which would break a sort on plain norms. The peer
  // is added first yet expected last, in a range of its own.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  algo.addPeer(peerAt("1.0.0.1", 1, nan, 0));
  algo.addPeer(peerAt("1.0.0.2", 1, 1, 1));
  algo.addPeer(peerAt("1.0.0.3", 1, 2, 2));
  EXPECT_EQ(algo.getRanges().size(), 3u);
  EXPECT_EQ(publicTexts(algo.getPeers(peerAt("9.9.9.9", 1))), (Texts{"1.0.0.2:1", "1.0.0.3:1", "1.0.0.1:1"}));
}
