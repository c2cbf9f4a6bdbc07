/*
 * Converts endpoints, peers and file ids between their stored, wire, socket and text forms, and
 * defines the order of peers. Addresses stay in network byte order and are moved as raw bytes,
 * while ports are kept in host order and converted at the edges. The peer methods apply the
 * endpoint helpers to the public, private and TCP endpoints in that order, for the wire, for text
 * and for comparison.
 */
#include "protocol/peer.h"

#include <arpa/inet.h>

#include <charconv>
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
  // Port 8080 is 0x1F90 and is written as 0x1F, then 0x90.
  out[4] = static_cast<uint8_t>(e.port >> 8);
  out[5] = static_cast<uint8_t>(e.port & 0xFF);
}

Endpoint decodeEndpoint(const uint8_t* in) {
  // The family stays 0, as the wire form does not carry it; equality ignores it.
  Endpoint e;
  std::memcpy(&e.addr, in, 4);
  e.port = static_cast<uint16_t>((in[4] << 8) | in[5]);
  return e;
}
}  // namespace

Endpoint Endpoint::fromDotted(const std::string& dotted, uint16_t port) {
  in_addr a{};
  // inet_pton returns 1 only for a valid dotted address. The port is kept even when the address
  // falls back to zero.
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) a.s_addr = 0;
  return Endpoint(a.s_addr, port, AF_INET);
}

Endpoint Endpoint::fromSockaddr(const sockaddr_in& sa) {
  return Endpoint(sa.sin_addr.s_addr, ntohs(sa.sin_port), sa.sin_family);
}

sockaddr_in Endpoint::toSockaddr() const {
  sockaddr_in sa{};
  // Set outright rather than taken from the family field, which is 0 in an endpoint decoded from a
  // datagram.
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

uint32_t Endpoint::ipNumber() const { return ntohl(addr); }

namespace {
// Writes n as `width` decimal digits with leading zeros (n < 10^width), as "%0*d" would.
char* zeroPadded(char* out, unsigned n, int width) {
  // Digits are filled from the right: 7 with width 3 writes 7, 0, 0 and reads "007". The result
  // points just past the last digit, so calls can be chained.
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return out + width;
}

// "ddd.ddd.ddd.ddd:ppppp" into out (21 characters); the log lines' endpoint form.
char* formatEndpoint(char* out, uint32_t addr, uint16_t port) {
  // No terminating zero is written; callers take the length from the returned pointer.
  uint8_t b[4];
  std::memcpy(b, &addr, 4);
  for (int i = 0; i < 4; ++i) {
    out = zeroPadded(out, b[i], 3);
    *out++ = i < 3 ? '.' : ':';
  }
  return zeroPadded(out, port, 5);
}

// As "%f" of the value as a double: to_chars with a precision is specified to print what
// printf prints, without printf's format parsing (every log line of a join prints peers).
void appendFixed6(std::string& s, float value) {
  // Large enough for any finite float: the largest has 39 integer digits, and sign, point and six
  // decimals bring it to 47 characters.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, 6);
  s.append(buf, r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : 0);
}
}  // namespace

std::string Endpoint::toString() const {
  char buf[24];
  return std::string(buf, formatEndpoint(buf, addr, port));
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
  // The location is left out, so the clone starts with an empty one.
  return std::make_unique<Peer>(publicEndpoint, privateEndpoint, tcpEndpoint);
}

std::string Peer::toString() const {
  std::string s;
  s.reserve(192);  // three endpoints and two coordinates: about 170 characters
  appendText(s);
  return s;
}

void Peer::appendText(std::string& s) const {
  char ends[3][24];
  const char* endOf[3] = {formatEndpoint(ends[0], publicEndpoint.addr, publicEndpoint.port),
                          formatEndpoint(ends[1], privateEndpoint.addr, privateEndpoint.port),
                          formatEndpoint(ends[2], tcpEndpoint.addr, tcpEndpoint.port)};
  s += "Peer=[public endpoint=";
  s.append(ends[0], static_cast<size_t>(endOf[0] - ends[0]));
  s += "],[private endpoint=";
  s.append(ends[1], static_cast<size_t>(endOf[1] - ends[1]));
  s += "],[tcp endpoint=";
  s.append(ends[2], static_cast<size_t>(endOf[2] - ends[2]));
  s += "],[latitude=";
  appendFixed6(s, location.latitude);
  s += "],[longitude=";
  appendFixed6(s, location.longitude);
  s += "]";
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
  // Compared rather than subtracted, since an unsigned difference would wrap.
  if (ka != kb) return ka < kb ? -1 : 1;
  if (port != o.port) return port < o.port ? -1 : 1;
  return 0;
}

bool Peer::operator<(const Peer& o) const {
  // The first endpoint that differs decides. Distinct addresses have distinct order keys, so two
  // peers are unordered exactly when operator== holds, which sorted containers rely on.
  if (int c = publicEndpoint.orderCompare(o.publicEndpoint)) return c < 0;
  if (int c = privateEndpoint.orderCompare(o.privateEndpoint)) return c < 0;
  return tcpEndpoint.orderCompare(o.tcpEndpoint) < 0;
}

FileId::FileId(const uint8_t* bytes) { std::memcpy(bytes_.data(), bytes, kSize); }

std::string FileId::toString() const {
  const Hex h = hex();
  return std::string(h.view());
}

FileId::Hex FileId::hex() const {
  static const char digits[] = "0123456789ABCDEF";
  Hex h;
  for (int i = 0; i < kSize; ++i) {
    // High half first: byte 0x3F becomes '3', then 'F'.
    h.digits[static_cast<size_t>(2 * i)] = digits[bytes_[static_cast<size_t>(i)] >> 4];
    h.digits[static_cast<size_t>(2 * i + 1)] = digits[bytes_[static_cast<size_t>(i)] & 0x0F];
  }
  return h;
}

bool FileId::fromString(const std::string& hex, FileId& out) {
  // With the length settled here, index 2 * i + 1 stays inside the text.
  if (hex.size() != kSize * 2) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Decoding goes into a local array, so out keeps its old value when a later digit turns out to
  // be invalid.
  std::array<uint8_t, kSize> b{};
  for (int i = 0; i < kSize; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  out = FileId(b.data());
  return true;
}

size_t FileId::hash() const {
  // The words are loaded in host byte order, so the hash can differ between machines and suits
  // in-memory tables, not stored or transmitted data.
  uint64_t a, b;
  std::memcpy(&a, bytes_.data(), 8);
  std::memcpy(&b, bytes_.data() + 8, 8);
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  // Multiplication carries differences only towards higher bits; the shifts bring them back down,
  // so ids that differ in one high byte still differ in the low bits a table may use.
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

bool FileId::isZero() const {
  for (uint8_t b : bytes_)
    if (b) return false;
  return true;
}

}  // namespace tracker
