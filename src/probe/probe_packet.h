// The probe's wire format: which received IPv4 packets are hop-counting probes, and the
// 64-byte answer, IP header included, that the probe builds for one. Pure functions over
// byte buffers; the Probe thread owns the raw socket that carries them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tracker {

inline constexpr size_t kProbeLength = 64;     // total length of a probe and of its answer
inline constexpr uint8_t kProbeMarker = 0xFA;  // first payload byte of a probe
inline constexpr uint8_t kAnswerMarker = 0xCE;
inline constexpr uint8_t kAnswerTtl = 30;
inline constexpr uint16_t kAnswerUdpLength = 44;

using ProbeAnswer = std::array<uint8_t, kProbeLength>;

// True when packet, as a raw socket receives it (IP header first), is a probe: UDP, a total
// length of 64 both in the header and as received, and 0xFA as the first payload byte, the UDP
// header standing where the header length says. A header length that leaves no room for the
// UDP header and four payload bytes inside the 64 bytes makes it no probe.
bool isProbePacket(std::span<const uint8_t> packet);

// The answer to a packet for which isProbePacket holds: from the probe's destination address
// and port to its source address and port, carrying 0xCE, the probe's payload bytes 1 to 3
// and the time to live the probe arrived with. The IP header checksum is left 0 for the
// system to fill; the UDP checksum is set.
ProbeAnswer buildProbeAnswer(std::span<const uint8_t> probe);

// The RFC 768 checksum of a UDP datagram (header and payload, its checksum field taken as it
// stands, so callers zero it first) between two IPv4 addresses given as their four bytes in
// network order: the one's complement of the one's-complement sum over the pseudo-header
// and the datagram, 0xFFFF in place of 0. In host order.
uint16_t udpChecksum(std::span<const uint8_t, 4> source, std::span<const uint8_t, 4> destination,
                     std::span<const uint8_t> datagram);

}  // namespace tracker
