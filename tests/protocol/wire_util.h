// Helpers for the protocol tests: hex vectors, datagram assembly and exact-size parsing.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

// "0A ff 01" -> {0x0A, 0xFF, 0x01}; blanks are ignored.
inline Bytes hex(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string toHex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

inline Bytes concat(const Bytes& a, const Bytes& b) {
  // Byte by byte: g++ 12 misreads the bulk copies of vector::insert at -O2 as out of bounds.
  Bytes out;
  out.reserve(a.size() + b.size());
  for (uint8_t x : a) out.push_back(x);
  for (uint8_t x : b) out.push_back(x);
  return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A datagram of the given type whose header announces exactly the body's length.
inline Bytes datagram(uint8_t type, const Bytes& body, int announcedLength = -1) {
  const int len = announcedLength < 0 ? static_cast<int>(body.size()) : announcedLength;
  Bytes d(40, 0);
  d[0] = type;
  d[1] = static_cast<uint8_t>(len >> 8);
  d[2] = static_cast<uint8_t>(len);
  return concat(d, body);
}

// Copies the datagram into a heap block of exactly its size, so a sanitizer build
// catches any read beyond it, and parses it when it passes the length rule.
inline std::unique_ptr<tracker::Msg> parseExact(const Bytes& d, bool peerSide = false) {
  auto block = std::make_unique<uint8_t[]>(d.size());
  if (!d.empty()) std::memcpy(block.get(), d.data(), d.size());
  if (!tracker::Msg::checkDatagram(block.get(), static_cast<int>(d.size()))) return nullptr;
  return peerSide ? tracker::Msg::parsePeerSideMsg(block.get())
                  : tracker::Msg::parseMsg(block.get());
}

// Parses and downcasts; null when parsing fails or gives another class.
template <typename T>
std::unique_ptr<T> parseAs(const Bytes& d, bool peerSide = false) {
  std::unique_ptr<tracker::Msg> m = parseExact(d, peerSide);
  T* t = dynamic_cast<T*>(m.get());
  if (!t) return nullptr;
  m.release();
  return std::unique_ptr<T>(t);
}

inline Bytes body(const tracker::Msg& m) {
  Bytes all = m.encode();
  return Bytes(all.begin() + 40, all.end());
}

inline tracker::Endpoint ep(const char* dotted, uint16_t port) {
  return tracker::Endpoint::fromDotted(dotted, port);
}

inline tracker::Peer peer(const char* pub, uint16_t pubPort, const char* priv, uint16_t privPort,
                          const char* tcp, uint16_t tcpPort) {
  return tracker::Peer(ep(pub, pubPort), ep(priv, privPort), ep(tcp, tcpPort));
}

}  // namespace wiretest
