/*
 * Pins down Peer and FileId as value types: how they compare and sort, how they print, and how a
 * Peer packs into its 18-byte wire form and back. A Peer is three endpoints plus a location, and
 * the location stays out of equality, ordering and the wire form. So a test that cares about the
 * location has to look at its fields directly, because comparing two peers says nothing about it.
 * Exact strings and byte dumps are used where layout matters, since a changed pad width or byte
 * order would still survive a round trip.
 */
#include "protocol/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <compare>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "wire_util.h"

using tracker::Endpoint;
using tracker::FileId;
using tracker::Peer;
using wiretest::ep;

TEST(PeerRecord, EqualityIgnoresLocationButNotPrivatePort) {
  Peer a(ep("10.0.0.1", 1000), ep("192.168.1.2", 2000), ep("10.0.0.1", 3000));
  Peer b = a;
  b.location.city = "Rome";
  b.location.latitude = 41.9f;
  EXPECT_TRUE(a == b);

  // Only the private port differs, 2001 against 2000.
  Peer c(ep("10.0.0.1", 1000), ep("192.168.1.2", 2001), ep("10.0.0.1", 3000));
  EXPECT_FALSE(a == c);
  // Either direction will do here. The point is that unequal peers must not be equivalent under <,
  // or sorted containers would merge them.
  EXPECT_TRUE(a < c || c < a);
}

TEST(PeerRecord, EqualityIgnoresFamily) {
  Endpoint withFamily = ep("10.0.0.1", 80);
  // Built from the raw address and port alone, while withFamily comes from fromDotted; the two
  // must still compare equal.
  Endpoint bare(withFamily.addr, 80);
  EXPECT_TRUE(Peer(withFamily, withFamily, withFamily) == Peer(bare, bare, bare));
}

TEST(PeerRecord, OrderLetsTheFourthOctetDecideFirst) {
  std::vector<Peer> peers;
  for (const char* a : {"10.0.0.2", "11.0.0.1", "10.0.0.1"})
    peers.emplace_back(ep(a, 1), ep("1.1.1.1", 1), ep("1.1.1.1", 1));
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers[0].getPublicEndpoint().dotted(), "10.0.0.1");
  EXPECT_EQ(peers[1].getPublicEndpoint().dotted(), "11.0.0.1");
  EXPECT_EQ(peers[2].getPublicEndpoint().dotted(), "10.0.0.2");
}

TEST(PeerRecord, OrderFollowsFieldSequence) {
  // Each row: the two peers differ first in one field; the first one must sort first.
  struct Row {
    Peer lo, hi;
  } rows[] = {
      {Peer(ep("1.0.0.1", 9), ep("9.9.9.9", 9), ep("9.9.9.9", 9)),
       Peer(ep("1.0.0.2", 1), ep("1.1.1.1", 1), ep("1.1.1.1", 1))},
      {Peer(ep("1.0.0.1", 1), ep("9.9.9.9", 9), ep("9.9.9.9", 9)),
       Peer(ep("1.0.0.1", 2), ep("1.1.1.1", 1), ep("1.1.1.1", 1))},
      {Peer(ep("1.0.0.1", 1), ep("1.0.0.1", 9), ep("9.9.9.9", 9)),
       Peer(ep("1.0.0.1", 1), ep("1.0.0.2", 1), ep("1.1.1.1", 1))},
      {Peer(ep("1.0.0.1", 1), ep("1.0.0.1", 1), ep("9.9.9.9", 9)),
       Peer(ep("1.0.0.1", 1), ep("1.0.0.1", 2), ep("1.1.1.1", 1))},
      {Peer(ep("1.0.0.1", 1), ep("1.0.0.1", 1), ep("1.0.0.1", 9)),
       Peer(ep("1.0.0.1", 1), ep("1.0.0.1", 1), ep("1.0.0.2", 1))},
      {Peer(ep("1.0.0.1", 1), ep("1.0.0.1", 1), ep("1.0.0.1", 65534)),
       Peer(ep("1.0.0.1", 1), ep("1.0.0.1", 1), ep("1.0.0.1", 65535))},
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(r.lo < r.hi) << r.lo.toString() << " vs " << r.hi.toString();
    EXPECT_FALSE(r.hi < r.lo);
  }
  // A copy that differs only in location must be neither less nor greater, which keeps <
  // consistent with ==.
  Peer same = rows[0].lo;
  same.location.country = "IT";
  EXPECT_FALSE(rows[0].lo < same);
  EXPECT_FALSE(same < rows[0].lo);
}

TEST(PeerRecord, Prints) {
  EXPECT_EQ(Peer().toString(),
            "Peer=[public endpoint=000.000.000.000:00000],[private endpoint=000.000.000.000:00000],"
            "[tcp endpoint=000.000.000.000:00000],[latitude=0.000000],[longitude=0.000000]");
  // Octets are padded to three digits and ports to five, so the text has a fixed width. dotted()
  // gives the unpadded form.
  EXPECT_EQ(ep("10.0.0.1", 8000).toString(), "010.000.000.001:08000");
  EXPECT_EQ(ep("192.168.1.200", 80).toString(), "192.168.001.200:00080");
  EXPECT_EQ(ep("255.255.255.255", 65535).toString(), "255.255.255.255:65535");

  Peer located(ep("10.0.0.1", 1), ep("10.0.0.2", 2), ep("10.0.0.3", 3));
  located.location.latitude = 45.5f;
  located.location.longitude = -122.25f;
  located.location.city = "not printed";
  EXPECT_EQ(located.toString(),
            "Peer=[public endpoint=010.000.000.001:00001],[private endpoint=010.000.000.002:00002],"
            "[tcp endpoint=010.000.000.003:00003],[latitude=45.500000],[longitude=-122.250000]");
}

// The coordinates print as "%f" of the float widened to double, whatever the value.
TEST(PeerRecord, CoordinatesPrintAsPrintfWould) {
  // Includes signed zero, values near the rounding edge of six decimals, the smallest denormal,
  // infinities and NaNs, where a hand-written formatter is most likely to part from printf.
  const float values[] = {0.0f, -0.0f, 1e-7f, 0.0000005f, 0.0000015f, 45.123456789f, -179.99999f,
                          123456.78f, 3.4e38f, -3.4e38f, std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
  for (float v : values) {
    Peer p;
    p.location.latitude = v;
    // The negated value goes into the other field, so both signs of each entry are printed.
    p.location.longitude = -v;
    // 64 bytes are enough: -3.4e38 needs a sign, 39 digits, the point and 6 decimals, 47
    // characters in all.
    char lat[64], lon[64];
    std::snprintf(lat, sizeof lat, "%f", static_cast<double>(v));
    std::snprintf(lon, sizeof lon, "%f", static_cast<double>(-v));
    const std::string text = p.toString();
    EXPECT_NE(text.find(std::string("[latitude=") + lat + "],[longitude=" + lon + "]"), std::string::npos)
        << text << " for " << lat;
  }
}

TEST(PeerRecord, ConstructorsClearLocation) {
  // The address-and-port constructor uses the one pair for all three endpoints.
  Peer own(ep("127.0.0.1", 12345).addr, 12345);
  EXPECT_EQ(own.getPublicEndpoint(), ep("127.0.0.1", 12345));
  EXPECT_EQ(own.getPrivateEndpoint(), ep("127.0.0.1", 12345));
  EXPECT_EQ(own.getTcpEndpoint(), ep("127.0.0.1", 12345));
  EXPECT_TRUE(own.location.city.empty());

  Peer located = own;
  located.location.city = "Rome";
  located.location.latitude = 1;
  std::unique_ptr<Peer> clone = located.cloneEndpoints();
  // Passes although located has a city and clone has none, hence the separate location checks
  // below.
  EXPECT_TRUE(*clone == located);
  EXPECT_TRUE(clone->location.city.empty());
  EXPECT_EQ(clone->location.latitude, 0);
  located.clearLocation();
  EXPECT_TRUE(located.location.city.empty());
  EXPECT_EQ(located.location.latitude, 0);
}

TEST(FileIdRecord, Prints) {
  EXPECT_EQ(FileId().toString(), std::string(32, '0'));
  uint8_t raw[16] = {0x0A, 0xFF};
  EXPECT_EQ(FileId(raw).toString(), "0AFF" + std::string(28, '0'));
  // Offset 4 makes the id bytes 4 to 19 of the 24, so it starts at 0x12.
  uint8_t buffer[24] = {0, 0, 0, 0, 0x12, 0x34};
  EXPECT_EQ(FileId(buffer, 4).toString(), "1234" + std::string(28, '0'));
  // Bytes 6 to 21 lie past 0x12 0x34 and are all zero, which equals a default id.
  EXPECT_TRUE(FileId() == FileId(buffer + 6));
  EXPECT_FALSE(FileId() == FileId(raw));
}

// Ids pairs that differ in one byte at each place, with values either side of the sign bit,
// and random ones: the order is the unsigned byte-wise one, equality is all 16 bytes, and the
// hex text is the bytes in order.
TEST(FileIdRecord, OrderIsUnsignedByteWiseAndEqualityTakesEveryByte) {
  std::vector<std::pair<std::array<uint8_t, 16>, std::array<uint8_t, 16>>> pairs;
  for (int at = 0; at < 16; ++at) {
    // 0x7F against 0x80 sorts the wrong way if bytes are compared as signed. With 0x80 on both
    // sides the last byte decides, 0x55 against 0x00, except at place 15, where the two ids are
    // equal.
    for (const auto& [x, y] : {std::pair<uint8_t, uint8_t>{0x7F, 0x80}, {0x00, 0xFF}, {0x01, 0x02}, {0x80, 0x80}}) {
      std::array<uint8_t, 16> a{}, b{};
      a.fill(0x55);
      b.fill(0x55);
      a[static_cast<size_t>(at)] = x;
      b[static_cast<size_t>(at)] = y;
      if (at < 15) b[15] = 0x00;  // a later byte that would order the other way
      pairs.emplace_back(a, b);
    }
  }
  // A fixed seed and wrapping unsigned arithmetic give the same ids on every run.
  uint32_t seed = 7;
  for (int k = 0; k < 200; ++k) {
    std::array<uint8_t, 16> a{}, b{};
    for (size_t i = 0; i < 16; ++i) {
      seed = seed * 1103515245u + 12345u;
      a[i] = static_cast<uint8_t>(seed >> 16);
      // Odd rounds copy a into b, so half of the 200 pairs are equal.
      b[i] = k % 2 ? a[i] : static_cast<uint8_t>(seed >> 8);
    }
    pairs.emplace_back(a, b);
  }
  char hex[33];
  for (const auto& [a, b] : pairs) {
    const FileId x(a.data()), y(b.data());
    const auto expected = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    EXPECT_EQ(x <=> y, expected);
    // Comparing 0 with an ordering reverses it, so swapped operands must give the mirrored result.
    EXPECT_EQ(y <=> x, 0 <=> expected);
    EXPECT_EQ(x == y, a == b);
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[32].
    for (size_t i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", a[i]);
    EXPECT_EQ(x.hex().view(), std::string_view(hex, 32));
    EXPECT_EQ(x.toString(), std::string(hex, 32));
  }
}

TEST(PeerRecord, IpOfPutsFirstOctetHigh) {
  EXPECT_EQ(tracker::ipOf(ep("1.2.3.4", 0)), 0x01020304u);
}

TEST(PeerRecord, WireFormLayout) {
  // Each endpoint takes six bytes, four of address and then the port with its high byte first:
  // port 80 becomes 00 50. Port 0x0102 has unequal bytes so that a swap shows.
  Peer p(ep("1.2.3.4", 0x0102), ep("5.6.7.8", 80), ep("9.10.11.12", 65535));
  uint8_t out[18];
  p.encodeEndpoints(out);
  EXPECT_EQ(wiretest::toHex(wiretest::Bytes(out, out + 18)),
            "01 02 03 04 01 02 05 06 07 08 00 50 09 0A 0B 0C FF FF");
}

TEST(PeerRecord, WireRoundTripEveryPort) {
  uint8_t out[18];
  for (int port = 0; port <= 65535; ++port) {
    const uint16_t p = static_cast<uint16_t>(port);
    // Runs against p and never equals it, since the two sum to an odd number. Swapped public and
    // private ports are therefore caught on every round.
    const uint16_t q = static_cast<uint16_t>(65535 - port);
    Peer in(ep("10.1.2.3", p), ep("192.168.0.1", q), ep("172.16.5.4", p));
    in.location.city = "dropped";
    in.encodeEndpoints(out);
    Peer back = Peer::decodeEndpoints(out);
    // ASSERT stops at the first bad port instead of reporting up to 65536 failures.
    ASSERT_TRUE(back == in) << port;
    ASSERT_EQ(back.getPublicEndpoint().port, p);
    ASSERT_EQ(back.getPrivateEndpoint().port, q);
    ASSERT_EQ(back.getTcpEndpoint().addr, in.getTcpEndpoint().addr);
    ASSERT_TRUE(back.location.city.empty());
  }
}
