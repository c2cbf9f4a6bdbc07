// The text forms of the monitor protocol on top of the bounded byte codec: text8 (unsigned
// length byte), text8s (length byte read as signed, so at most 127 bytes), text16 (2-byte
// big-endian length) and fixed-width texts. Writers cut a text to what its length field can
// carry, so a frame never announces a length other than the bytes that follow; readers
// never read outside their window.
#pragma once

#include <string>

#include "protocol/byte_codec.h"

namespace tracker::monitortext {

inline constexpr int kText8Max = 255;
inline constexpr int kText8sMax = 127;
inline constexpr int kText16Max = 65535;

// Bytes of s that a field with this limit carries.
inline int carried(const std::string& s, int limit) {
  return s.size() > static_cast<size_t>(limit) ? limit : static_cast<int>(s.size());
}

inline int text8Length(const std::string& s) { return carried(s, kText8Max); }
inline int text8sLength(const std::string& s) { return carried(s, kText8sMax); }
inline int text16Length(const std::string& s) { return carried(s, kText16Max); }

inline void writeText8(ByteWriter& w, const std::string& s) {
  const int n = text8Length(s);
  w.u8(static_cast<uint8_t>(n));
  w.raw(s.data(), n);
}

inline void writeText8s(ByteWriter& w, const std::string& s) {
  const int n = text8sLength(s);
  w.u8(static_cast<uint8_t>(n));
  w.raw(s.data(), n);
}

inline void writeText16(ByteWriter& w, const std::string& s) {
  const int n = text16Length(s);
  w.u16(static_cast<uint16_t>(n));
  w.raw(s.data(), n);
}

// Exactly width bytes: s cut to width, padded with zero bytes when shorter.
inline void writeFixed(ByteWriter& w, const std::string& s, int width) {
  const int n = carried(s, width);
  w.raw(s.data(), n);
  for (int i = n; i < width; ++i) w.u8(0);
}

// n bytes into s; false (nothing consumed) when fewer remain.
inline bool readFixed(ByteReader& r, int n, std::string& s) {
  if (n < 0 || n > r.remaining()) return false;
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) {
    uint8_t b = 0;
    r.u8(b);
    out[static_cast<size_t>(i)] = static_cast<char>(b);
  }
  s = std::move(out);
  return true;
}

inline bool readText8(ByteReader& r, std::string& s) {
  ByteReader probe = r;
  uint8_t n = 0;
  if (!probe.u8(n) || !readFixed(probe, n, s)) return false;
  r = probe;
  return true;
}

// A length byte with its top bit set cannot come from a well-formed sender: the field is
// malformed rather than read as empty, which would shift every later field.
inline bool readText8s(ByteReader& r, std::string& s) {
  uint8_t n = 0;
  ByteReader probe = r;
  if (!probe.u8(n) || n > kText8sMax) return false;
  return readText8(r, s);
}

inline bool readText16(ByteReader& r, std::string& s) { return r.string16(s); }

}  // namespace tracker::monitortext
