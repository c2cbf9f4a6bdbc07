#include "probe/probe_packet.h"

#include <algorithm>

namespace tracker {

namespace {

constexpr size_t kIpHeaderLength = 20;
constexpr uint8_t kUdp = 17;

uint16_t read16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void write16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Where the UDP header starts: the IP header length in 32-bit words, times four.
size_t udpOffset(std::span<const uint8_t> packet) { return static_cast<size_t>(packet[0] & 0x0F) * 4; }

// Adds bytes to a one's-complement sum as 16-bit big-endian words, an odd last byte padded with zero.
uint32_t addWords(uint32_t sum, std::span<const uint8_t> bytes) {
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += read16(bytes, i);
  if (i < bytes.size()) sum += static_cast<uint32_t>(bytes[i]) << 8;
  return sum;
}

}  // namespace

bool isProbePacket(std::span<const uint8_t> packet) {
  if (packet.size() != kProbeLength) return false;
  if (packet[9] != kUdp || read16(packet, 2) != kProbeLength) return false;
  const size_t udp = udpOffset(packet);
  // The ports, length, checksum and payload bytes 0 to 3 must lie inside the packet.
  if (udp < kIpHeaderLength || udp + 12 > kProbeLength) return false;
  return packet[udp + 8] == kProbeMarker;
}

ProbeAnswer buildProbeAnswer(std::span<const uint8_t> probe) {
  const size_t udp = udpOffset(probe);
  ProbeAnswer a{};
  a[0] = 0x45;
  write16(a, 2, kProbeLength);
  a[8] = kAnswerTtl;
  a[9] = kUdp;
  std::copy_n(probe.begin() + 16, 4, a.begin() + 12);  // from where the probe went
  std::copy_n(probe.begin() + 12, 4, a.begin() + 16);  // back to where it came from
  std::copy_n(probe.begin() + udp + 2, 2, a.begin() + 20);
  std::copy_n(probe.begin() + udp, 2, a.begin() + 22);
  write16(a, 24, kAnswerUdpLength);
  a[28] = kAnswerMarker;
  std::copy_n(probe.begin() + udp + 9, 3, a.begin() + 29);
  a[32] = probe[8];  // the time to live it arrived with: the sender counts the hops from it
  const std::span<const uint8_t> answer(a);
  write16(a, 26, udpChecksum(answer.subspan<12, 4>(), answer.subspan<16, 4>(), answer.subspan(20)));
  return a;
}

uint16_t udpChecksum(std::span<const uint8_t, 4> source, std::span<const uint8_t, 4> destination,
                     std::span<const uint8_t> datagram) {
  uint32_t sum = addWords(0, source);
  sum = addWords(sum, destination);
  sum += kUdp;
  sum += static_cast<uint32_t>(datagram.size());
  sum = addWords(sum, datagram);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t checksum = static_cast<uint16_t>(~sum);
  // 0 on the wire means "no checksum"; a computed 0 travels as its other form.
  return checksum == 0 ? 0xFFFF : checksum;
}

}  // namespace tracker
