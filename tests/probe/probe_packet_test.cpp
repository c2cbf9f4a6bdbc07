#include "probe/probe_packet.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tracker;

namespace {

const uint8_t kFrom[4] = {198, 51, 100, 7};
const uint8_t kTo[4] = {203, 0, 113, 5};
constexpr uint16_t kFromPort = 40001;
constexpr uint16_t kToPort = 12345;

struct ProbeShape {
  size_t size = kProbeLength;      // bytes received
  uint16_t totalLength = 64;       // IP header bytes 2-3
  uint8_t protocol = 17;
  uint8_t ihl = 5;                 // IP header length in 32-bit words
  uint8_t marker = kProbeMarker;
  uint8_t ttl = 57;
};

// A received packet as the raw socket hands it over: IP header (options zero), UDP header, payload.
std::vector<uint8_t> makePacket(const ProbeShape& s) {
  std::vector<uint8_t> p(s.size, 0);
  p[0] = static_cast<uint8_t>(0x40 | s.ihl);
  p[2] = static_cast<uint8_t>(s.totalLength >> 8);
  p[3] = static_cast<uint8_t>(s.totalLength);
  p[8] = s.ttl;
  p[9] = s.protocol;
  std::copy(kFrom, kFrom + 4, p.begin() + 12);
  std::copy(kTo, kTo + 4, p.begin() + 16);
  const size_t u = s.ihl * 4u;
  if (u + 12 <= p.size()) {
    p[u] = kFromPort >> 8;
    p[u + 1] = kFromPort & 0xFF;
    p[u + 2] = kToPort >> 8;
    p[u + 3] = kToPort & 0xFF;
    const size_t udpLength = s.size - u;
    p[u + 4] = static_cast<uint8_t>(udpLength >> 8);
    p[u + 5] = static_cast<uint8_t>(udpLength);
    p[u + 8] = s.marker;
    p[u + 9] = 0x01;
    p[u + 10] = 0x02;
    p[u + 11] = 0x03;
  }
  return p;
}

// An independent check in the manner of RFC 1071: summing pseudo-header and datagram, the
// checksum field included, gives all ones when the checksum is right.
bool udpChecksumValid(const ProbeAnswer& a) {
  uint32_t sum = 0;
  auto word = [&](size_t at) { sum += static_cast<uint32_t>(a[at]) << 8 | a[at + 1]; };
  word(12), word(14), word(16), word(18);
  sum += 17 + (static_cast<uint32_t>(a[24]) << 8 | a[25]);
  for (size_t i = 20; i < kProbeLength; i += 2) word(i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum == 0xFFFF;
}

TEST(ProbePacket, AnswerIsBuiltByteForByte) {
  const std::vector<uint8_t> probe = makePacket({});
  ASSERT_TRUE(isProbePacket(probe));
  const ProbeAnswer a = buildProbeAnswer(probe);

  std::vector<uint8_t> expected = {0x45, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x11, 0x00, 0x00,
                                   203,  0,    113,  5,    198,  51,   100,  7,    // swapped addresses
                                   0x30, 0x39, 0x9C, 0x41,                         // 12345 -> 40001
                                   0x00, 0x2C, a[26], a[27],                       // length 44, checksum
                                   0xCE, 0x01, 0x02, 0x03, 0x39};                  // marker, echo, TTL 57
  expected.resize(kProbeLength, 0);                                                // 31 zero bytes
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), expected);
  EXPECT_TRUE(udpChecksumValid(a));
  EXPECT_NE(a[26] << 8 | a[27], 0) << "a zero checksum would tell the receiver there is none";
}

TEST(ProbePacket, OptionsMoveTheUdpHeader) {
  // IHL 6: the UDP header starts at byte 24, and ports and payload are read from there.
  std::vector<uint8_t> probe = makePacket({.ihl = 6, .ttl = 3});
  ASSERT_TRUE(isProbePacket(probe));
  probe[20] = 0xAA;  // option bytes are not mistaken for ports
  const ProbeAnswer a = buildProbeAnswer(probe);
  EXPECT_EQ(a[0], 0x45) << "the answer carries no options";
  EXPECT_EQ((a[20] << 8 | a[21]), kToPort);
  EXPECT_EQ((a[22] << 8 | a[23]), kFromPort);
  EXPECT_EQ(std::vector<uint8_t>(a.begin() + 28, a.begin() + 33), (std::vector<uint8_t>{0xCE, 1, 2, 3, 3}));
  EXPECT_TRUE(udpChecksumValid(a));
}

struct PacketCase {
  const char* name;
  ProbeShape shape;
  bool probe;
};

class ProbePacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(ProbePacketTest, RecognisesProbes) {
  EXPECT_EQ(isProbePacket(makePacket(GetParam().shape)), GetParam().probe);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbePacketTest,
    ::testing::Values(PacketCase{"Probe", {}, true},
                      PacketCase{"SixtyFiveBytes", {.size = 65, .totalLength = 65}, false},
                      PacketCase{"HeaderSaysSixtyFour", {.size = 65}, false},
                      PacketCase{"SixtyThreeBytes", {.size = 63, .totalLength = 63}, false},
                      PacketCase{"OtherMarker", {.marker = 0xFB}, false},
                      PacketCase{"AnswerMarker", {.marker = kAnswerMarker}, false},
                      PacketCase{"Tcp", {.protocol = 6}, false},
                      PacketCase{"OptionsPresent", {.ihl = 6}, true},
                      PacketCase{"LongestHeaderThatFits", {.ihl = 13}, true},
                      PacketCase{"HeaderLeavesNoRoom", {.ihl = 14}, false},
                      PacketCase{"HeaderTooShort", {.ihl = 4}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbePacket, TooShortForAnIpHeaderIsNoProbe) {
  EXPECT_FALSE(isProbePacket({}));
  const std::vector<uint8_t> tiny(8, 0xFA);
  EXPECT_FALSE(isProbePacket(tiny));
}

TEST(UdpChecksum, ZeroTravelsAsAllOnes) {
  // Pseudo-header 17 + 8 and length field 8 sum to 0x21; a source port of 0xFFDE makes the
  // sum all ones, whose complement is 0.
  const uint8_t zero[4] = {0, 0, 0, 0};
  const uint8_t datagram[8] = {0xFF, 0xDE, 0, 0, 0, 8, 0, 0};
  EXPECT_EQ(udpChecksum(std::span<const uint8_t, 4>(zero), std::span<const uint8_t, 4>(zero), datagram), 0xFFFF);
}

}  // namespace
