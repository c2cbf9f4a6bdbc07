// Value types that carry identity across the tracker: an IPv4 endpoint, a peer's
// location, the peer record (three endpoints and a location) and the 16-byte file id.
#pragma once

#include <netinet/in.h>

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tracker {

// An IPv4 socket address: address in network byte order, port in host byte order.
// Family and reserved bytes are carried but never compared, printed or encoded.
struct Endpoint {
  uint16_t family = 0;
  uint16_t port = 0;   // host order
  uint32_t addr = 0;   // network order: first octet in the first byte

  Endpoint() = default;
  Endpoint(uint32_t networkOrderAddr, uint16_t hostOrderPort, uint16_t fam = 0)
      : family(fam), port(hostOrderPort), addr(networkOrderAddr) {}

  // From a dotted address and a port; an unparsable address gives 0.0.0.0.
  static Endpoint fromDotted(const std::string& dotted, uint16_t port);
  static Endpoint fromSockaddr(const sockaddr_in& sa);
  sockaddr_in toSockaddr() const;

  // The address as a host-order number, first octet most significant.
  uint32_t ipNumber() const;
  // "%03d.%03d.%03d.%03d:%05d"
  std::string toString() const;
  // "%d.%d.%d.%d"
  std::string dotted() const;

  bool operator==(const Endpoint& o) const { return addr == o.addr && port == o.port; }
  // The peer order of one endpoint: address bytes as stored read little-endian (the fourth
  // octet decides first), then the port. Negative, zero or positive.
  int orderCompare(const Endpoint& o) const;
};

// The address of an endpoint as a host-order number (first octet most significant).
inline uint32_t ipOf(const Endpoint& e) { return e.ipNumber(); }

// A location from the IP location table.
struct GeoData {
  std::string country;
  std::string region;
  std::string city;
  std::string postalcode;
  float latitude = 0;
  float longitude = 0;
  std::string dmacode;
  std::string areacode;

  void clear() { *this = GeoData(); }
};

// One peer: its location and its public, private and TCP endpoints. Equal and
// ordered by the three endpoints only.
class Peer {
 public:
  static constexpr int kWireSize = 18;

  Peer() = default;
  Peer(uint32_t networkOrderAddr, uint16_t hostOrderPort);
  Peer(const Endpoint& pub, const Endpoint& priv, const Endpoint& tcp);

  Endpoint getPublicEndpoint() const { return publicEndpoint; }
  Endpoint getPrivateEndpoint() const { return privateEndpoint; }
  Endpoint getTcpEndpoint() const { return tcpEndpoint; }
  void setPublicEndpoint(const Endpoint& e) { publicEndpoint = e; }
  void setTcpEndpoint(const Endpoint& e) { tcpEndpoint = e; }

  void clearLocation() { location.clear(); }
  std::unique_ptr<Peer> cloneEndpoints() const;

  std::string toString() const;
  // Appends the same text: a caller that keeps one buffer for its lines allocates nothing.
  void appendText(std::string& out) const;

  // The 18-byte endpoint triple: each endpoint as 4 address bytes as stored, then the port big-endian.
  void encodeEndpoints(uint8_t* out) const;
  static Peer decodeEndpoints(const uint8_t* in);

  bool operator==(const Peer& o) const {
    return publicEndpoint == o.publicEndpoint && privateEndpoint == o.privateEndpoint &&
           tcpEndpoint == o.tcpEndpoint;
  }
  // Public address, public port, private address, private port, TCP address, TCP port;
  // addresses compare as their stored bytes read little-endian (the fourth octet decides first).
  bool operator<(const Peer& o) const;

  GeoData location;
  Endpoint publicEndpoint;
  Endpoint privateEndpoint;
  Endpoint tcpEndpoint;
};

// 16 opaque bytes naming a file; all zero means no file.
class FileId {
 public:
  static constexpr int kSize = 16;

  FileId() { bytes_.fill(0); }
  explicit FileId(const uint8_t* bytes);
  FileId(const uint8_t* buffer, int offset) : FileId(buffer + offset) {}

  // 32 upper-case hexadecimal digits, byte 0 first.
  std::string toString() const;
  // The same digits in place, for log lines built on the hot path without a string.
  struct Hex {
    std::array<char, 2 * kSize> digits;
    std::string_view view() const { return {digits.data(), digits.size()}; }
  };
  Hex hex() const;
  // Parses 32 hexadecimal digits (either case); false when the text is not that.
  static bool fromString(const std::string& hex, FileId& out);

  bool isZero() const;
  // Mixes all 16 bytes: file ids may be sequential numbers as well as digests, so no part of
  // them can be taken as already spread.
  size_t hash() const;
  const uint8_t* data() const { return bytes_.data(); }
  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }

  // Two 8-byte words each: the catalogue's searches and the indexes compare ids on every
  // query, and the array's own operators call memcmp for these 16 bytes.
  bool operator==(const FileId& o) const {
    return word(0) == o.word(0) && word(1) == o.word(1);
  }
  // Unsigned byte-wise order, first differing byte decides: the words as big-endian numbers.
  std::strong_ordering operator<=>(const FileId& o) const {
    const uint64_t a = orderWord(0), b = o.orderWord(0);
    if (a != b) return a <=> b;
    return orderWord(1) <=> o.orderWord(1);
  }

 private:
  uint64_t word(int i) const {
    uint64_t w;
    std::memcpy(&w, bytes_.data() + 8 * i, 8);
    return w;
  }
  uint64_t orderWord(int i) const {
    const uint64_t w = word(i);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
  }

  std::array<uint8_t, kSize> bytes_;
};

}  // namespace tracker
