#include "protocol/peer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace tracker {

namespace {
// The stored address bytes read as a little-endian number: the fourth octet is most significant.
uint32_t orderKey(uint32_t networkOrderAddr) {
  uint8_t b[4];
  std::memcpy(b, &networkOrderAddr, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void encodeEndpoint(const Endpoint& e, uint8_t* out) {
  std::memcpy(out, &e.addr, 4);
  out[4] = static_cast<uint8_t>(e.port >> 8);
  out[5] = static_cast<uint8_t>(e.port & 0xFF);
}

Endpoint decodeEndpoint(const uint8_t* in) {
  Endpoint e;
  std::memcpy(&e.addr, in, 4);
  e.port = static_cast<uint16_t>((in[4] << 8) | in[5]);
  return e;
}
}  // namespace

Endpoint Endpoint::fromDotted(const std::string& dotted, uint16_t port) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) a.s_addr = 0;
  return Endpoint(a.s_addr, port, AF_INET);
}

Endpoint Endpoint::fromSockaddr(const sockaddr_in& sa) {
  return Endpoint(sa.sin_addr.s_addr, ntohs(sa.sin_port), sa.sin_family);
}

sockaddr_in Endpoint::toSockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

uint32_t Endpoint::ipNumber() const { return ntohl(addr); }

std::string Endpoint::toString() const {
  uint8_t b[4];
  std::memcpy(b, &addr, 4);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03d.%03d.%03d.%03d:%05d", b[0], b[1], b[2], b[3], port);
  return buf;
}

std::string Endpoint::dotted() const {
  uint8_t b[4];
  std::memcpy(b, &addr, 4);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return buf;
}

Peer::Peer(uint32_t networkOrderAddr, uint16_t hostOrderPort)
    : publicEndpoint(networkOrderAddr, hostOrderPort, AF_INET),
      privateEndpoint(networkOrderAddr, hostOrderPort, AF_INET),
      tcpEndpoint(networkOrderAddr, hostOrderPort, AF_INET) {}

Peer::Peer(const Endpoint& pub, const Endpoint& priv, const Endpoint& tcp)
    : publicEndpoint(pub), privateEndpoint(priv), tcpEndpoint(tcp) {}

std::unique_ptr<Peer> Peer::cloneEndpoints() const {
  return std::make_unique<Peer>(publicEndpoint, privateEndpoint, tcpEndpoint);
}

std::string Peer::toString() const {
  char lat[64], lon[64];
  std::snprintf(lat, sizeof lat, "%f", static_cast<double>(location.latitude));
  std::snprintf(lon, sizeof lon, "%f", static_cast<double>(location.longitude));
  std::string s;
  s.reserve(160);
  s += "Peer=[public endpoint=";
  s += publicEndpoint.toString();
  s += "],[private endpoint=";
  s += privateEndpoint.toString();
  s += "],[tcp endpoint=";
  s += tcpEndpoint.toString();
  s += "],[latitude=";
  s += lat;
  s += "],[longitude=";
  s += lon;
  s += "]";
  return s;
}

void Peer::encodeEndpoints(uint8_t* out) const {
  encodeEndpoint(publicEndpoint, out);
  encodeEndpoint(privateEndpoint, out + 6);
  encodeEndpoint(tcpEndpoint, out + 12);
}

Peer Peer::decodeEndpoints(const uint8_t* in) {
  return Peer(decodeEndpoint(in), decodeEndpoint(in + 6), decodeEndpoint(in + 12));
}

int Endpoint::orderCompare(const Endpoint& o) const {
  const uint32_t ka = orderKey(addr), kb = orderKey(o.addr);
  if (ka != kb) return ka < kb ? -1 : 1;
  if (port != o.port) return port < o.port ? -1 : 1;
  return 0;
}

bool Peer::operator<(const Peer& o) const {
  if (int c = publicEndpoint.orderCompare(o.publicEndpoint)) return c < 0;
  if (int c = privateEndpoint.orderCompare(o.privateEndpoint)) return c < 0;
  return tcpEndpoint.orderCompare(o.tcpEndpoint) < 0;
}

FileId::FileId(const uint8_t* bytes) { std::memcpy(bytes_.data(), bytes, kSize); }

std::string FileId::toString() const {
  static const char digits[] = "0123456789ABCDEF";
  std::string s(kSize * 2, '0');
  for (int i = 0; i < kSize; ++i) {
    s[2 * i] = digits[bytes_[i] >> 4];
    s[2 * i + 1] = digits[bytes_[i] & 0x0F];
  }
  return s;
}

bool FileId::fromString(const std::string& hex, FileId& out) {
  if (hex.size() != kSize * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<uint8_t, kSize> b{};
  for (int i = 0; i < kSize; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  out = FileId(b.data());
  return true;
}

bool FileId::isZero() const {
  for (uint8_t b : bytes_)
    if (b) return false;
  return true;
}

}  // namespace tracker
