// The contract every matching strategy keeps, run once per strategy: the same inputs, each
// strategy's own answers where the contract lets them differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "matching/geolocation_order_peer_match.h"
#include "matching/matching_test_util.h"
#include "matching/network_order_peer_match.h"
#include "matching/random_peer_match.h"

using namespace tracker;
using matchtest::peerAt;
using matchtest::publicTexts;
using Texts = std::vector<std::string>;

namespace {

// What sets the strategies apart, as far as the shared cases see it.
template <typename Algo>
struct Traits;

template <>
struct Traits<Random_PeerMatch> {
  static constexpr const char* kName = "Random";
  // Adding a held peer again is refused.
  static constexpr bool kAddAgainSucceeds = false;
  // The answer's order is drawn, so only its set is checked.
  static constexpr bool kOrdered = false;
  static Texts ordered() { return {}; }
};

template <>
struct Traits<NetworkOrder_PeerMatch> {
  static constexpr const char* kName = "Network Order";
  static constexpr bool kAddAgainSucceeds = true;
  static constexpr bool kOrdered = true;
  // Longest shared address prefix with 10.0.0.7 first, then ascending address.
  static Texts ordered() { return {"10.0.0.5:1", "10.0.0.9:1", "10.0.1.1:1", "192.168.1.1:1"}; }
};

template <>
struct Traits<GeoLocationOrder_PeerMatch> {
  static constexpr const char* kName = "GeoLocation Order";
  static constexpr bool kAddAgainSucceeds = true;
  static constexpr bool kOrdered = true;
  // Nearest location to (10, 11) first.
  static Texts ordered() { return {"10.0.1.1:1", "192.168.1.1:1", "10.0.0.9:1", "10.0.0.5:1"}; }
};

template <typename Algo>
class MatchingConformance : public ::testing::Test {
 protected:
  Algo algo{16};
  using T = Traits<Algo>;

  // Distinct peers, each at its own address and location.
  static std::vector<Peer> spread(int n) {
    std::vector<Peer> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(peerAt("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 1,
                           static_cast<float>(i), static_cast<float>(-i)));
    }
    return out;
  }
};

using Strategies = ::testing::Types<Random_PeerMatch, NetworkOrder_PeerMatch, GeoLocationOrder_PeerMatch>;
TYPED_TEST_SUITE(MatchingConformance, Strategies);

TYPED_TEST(MatchingConformance, NameAndLimit) {
  EXPECT_EQ(this->algo.getName(), TestFixture::T::kName);
  EXPECT_EQ(this->algo.getLimit(), 16);
}

TYPED_TEST(MatchingConformance, EmptyStrategyHoldsAndAnswersNothing) {
  EXPECT_EQ(this->algo.getPeerCount(), 0);
  EXPECT_TRUE(this->algo.getAllPeers().empty());
  EXPECT_TRUE(this->algo.getPeers(peerAt("10.0.0.1")).empty());
}

TYPED_TEST(MatchingConformance, SmallSetIsAnsweredInFullRequesterIncluded) {
  const std::vector<Peer> held = TestFixture::spread(3);
  for (const Peer& p : held) ASSERT_TRUE(this->algo.addPeer(p));
  EXPECT_EQ(this->algo.getPeerCount(), 3);
  const auto answer = this->algo.getPeers(held[0]);
  EXPECT_EQ(std::set<Peer>(answer.begin(), answer.end()), std::set<Peer>(held.begin(), held.end()));
  const auto all = this->algo.getAllPeers();
  EXPECT_EQ(std::set<Peer>(all.begin(), all.end()), std::set<Peer>(held.begin(), held.end()));
}

TYPED_TEST(MatchingConformance, LargeSetIsCutToLimitWithDistinctHeldPeers) {
  const std::vector<Peer> held = TestFixture::spread(40);
  for (const Peer& p : held) this->algo.addPeer(p);
  const auto answer = this->algo.getPeers(peerAt("192.168.0.1"));
  ASSERT_EQ(answer.size(), 16u);
  const std::set<Peer> distinct(answer.begin(), answer.end());
  EXPECT_EQ(distinct.size(), 16u);
  const std::set<Peer> all(held.begin(), held.end());
  for (const Peer& p : answer) EXPECT_TRUE(all.count(p));
  EXPECT_EQ(this->algo.getAllPeers().size(), 40u);
}

TYPED_TEST(MatchingConformance, AddingAHeldPeerAgainKeepsOneCopy) {
  const Peer p = peerAt("10.0.0.1", 4000, 1, 2);
  EXPECT_TRUE(this->algo.addPeer(p));
  EXPECT_EQ(this->algo.addPeer(p), TestFixture::T::kAddAgainSucceeds);
  EXPECT_EQ(this->algo.getPeerCount(), 1);
  ASSERT_EQ(this->algo.getAllPeers().size(), 1u);
  // The stored copy keeps the location it was added with.
  EXPECT_FLOAT_EQ(this->algo.getAllPeers()[0].location.latitude, 1);
}

TYPED_TEST(MatchingConformance, RemoveTakesOutOnlyThatPeer) {
  const std::vector<Peer> held = TestFixture::spread(4);
  for (const Peer& p : held) this->algo.addPeer(p);
  EXPECT_FALSE(this->algo.removePeer(peerAt("172.16.0.1", 1, 77, 77)));  // no such address or location
  EXPECT_EQ(this->algo.getPeerCount(), 4);
  EXPECT_TRUE(this->algo.removePeer(held[1]));
  EXPECT_EQ(this->algo.getPeerCount(), 3);
  const auto all = this->algo.getAllPeers();
  EXPECT_EQ(std::set<Peer>(all.begin(), all.end()), (std::set<Peer>{held[0], held[2], held[3]}));
  for (const Peer& p : this->algo.getPeers(held[1])) EXPECT_NE(p, held[1]);
}

TYPED_TEST(MatchingConformance, EachStrategyOrdersTheSameHoldersItsOwnWay) {
  // Addresses for the network order, locations for the geolocation order.
  for (const Peer& p : {peerAt("192.168.1.1", 1, 11, 12), peerAt("10.0.0.9", 1, 30, 30),
                        peerAt("10.0.0.5", 1, 50, 50), peerAt("10.0.1.1", 1, 10, 10)}) {
    this->algo.addPeer(p);
  }
  const Texts answer = publicTexts(this->algo.getPeers(peerAt("10.0.0.7", 1, 10, 11)));
  if (TestFixture::T::kOrdered) {
    EXPECT_EQ(answer, TestFixture::T::ordered());
  } else {
    EXPECT_EQ(std::set<std::string>(answer.begin(), answer.end()),
              (std::set<std::string>{"10.0.0.5:1", "10.0.0.9:1", "10.0.1.1:1", "192.168.1.1:1"}));
  }
}

}  // namespace

// A caller's list is written over in place: kept from an earlier answer, longer or shorter
// than this one, with location texts in its records, it ends as the answer a fresh list gets,
// record for record, endpoints and coordinates, and no text left over.
TYPED_TEST(MatchingConformance, AKeptListEndsAsTheAnswerAFreshOneGets) {
  const std::vector<Peer> held = TestFixture::spread(40);
  Peer stale = peerAt("172.16.0.1", 9, 77, 77);
  stale.location.country = "a country name longer than a string's own buffer";
  stale.location.city = "a city";
  stale.location.areacode = "0123";
  for (const int heldBefore : {0, 3, 16, 25}) {
    for (const int holders : {2, 40}) {
      TypeParam algo{16};
      for (int i = 0; i < holders; ++i) algo.addPeer(held[static_cast<size_t>(i)]);
      const Peer requester = peerAt("10.0.0.7", 1, 10, 11);
      std::vector<Peer> fresh;
      algo.getPeers(requester, fresh);
      std::vector<Peer> kept(static_cast<size_t>(heldBefore), stale);
      algo.getPeers(requester, kept);
      ASSERT_EQ(kept.size(), fresh.size()) << heldBefore << " kept, " << holders << " holders";
      if (TestFixture::T::kOrdered) {
        EXPECT_EQ(kept, fresh);
      } else {
        // Drawn, not ordered: distinct held peers (another second may draw others).
        EXPECT_EQ(std::set<Peer>(kept.begin(), kept.end()).size(), kept.size());
      }
      for (const Peer& p : kept) {
        const GeoData& where = p.location;
        EXPECT_TRUE(where.country.empty() && where.city.empty() && where.areacode.empty() && where.region.empty() &&
                    where.postalcode.empty() && where.dmacode.empty());
        const auto same = std::find(held.begin(), held.begin() + holders, p);
        ASSERT_NE(same, held.begin() + holders);
        EXPECT_FLOAT_EQ(where.latitude, same->location.latitude);
        EXPECT_FLOAT_EQ(where.longitude, same->location.longitude);
      }
    }
  }
}
