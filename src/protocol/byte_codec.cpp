/*
 * Moves fields between memory and wire bytes through a cursor over a fixed window. A read tests
 * that its whole field is present before the cursor moves, and the strings with wide counts put
 * the cursor back if their text is cut short. Writes pass through room(), whose failure is sticky,
 * so a caller can issue a run of writes and ask ok() once at the end. Composite writes reserve
 * their full size first and then call the simpler ones, so a field is written whole or left out.
 */
#include "protocol/byte_codec.h"

#include <bit>
#include <cstring>
#include <limits>

namespace tracker {

bool ByteReader::skip(int n) {
  if (!has(n)) return false;
  pos_ += n;
  return true;
}

bool ByteReader::u8(uint8_t& v) {
  if (!has(1)) return false;
  v = data_[pos_++];
  return true;
}

bool ByteReader::i8(int8_t& v) {
  uint8_t b;
  if (!u8(b)) return false;
  v = static_cast<int8_t>(b);
  return true;
}

bool ByteReader::u16(uint16_t& v) {
  if (!has(2)) return false;
  v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool ByteReader::u32(uint32_t& v) {
  if (!has(4)) return false;
  const uint8_t* p = data_ + pos_;
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  v = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
      (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
  pos_ += 4;
  return true;
}

bool ByteReader::i32(int32_t& v) {
  uint32_t u;
  if (!u32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

bool ByteReader::longCounter(uint32_t& v) {
  // Testing all 8 bytes up front means the upper half is not skipped unless the lower half can be
  // read, so the u32 call cannot fail.
  if (!has(8)) return false;
  pos_ += 4;
  return u32(v);
}

bool ByteReader::bytes(int n, std::string& s) {
  if (!has(n)) return false;
  s.assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
  pos_ += n;
  return true;
}

bool ByteReader::shortString(std::string& s) {
  if (!has(1)) return false;
  // Peeks at the count without consuming it, so a failed read leaves the cursor on the count byte.
  // A count of 5 needs 6 bytes in all; 0x80 reads as -128 and takes up just its own byte.
  const int n = static_cast<int8_t>(data_[pos_]);
  if (n <= 0) {
    ++pos_;
    s.clear();
    return true;
  }
  if (!has(1 + n)) return false;
  ++pos_;
  return bytes(n, s);
}

bool ByteReader::string16(std::string& s) {
  const int start = pos_;
  uint16_t n;
  if (!u16(n)) return false;
  if (!bytes(n, s)) {
    // u16 has already moved past the count, so the cursor must go back for a failed read to
    // consume nothing.
    pos_ = start;
    return false;
  }
  return true;
}

bool ByteReader::string32(std::string& s) {
  const int start = pos_;
  int32_t n;
  if (!i32(n)) return false;
  if (n <= 0) {
    s.clear();
    return true;
  }
  if (!bytes(n, s)) {
    pos_ = start;
    return false;
  }
  return true;
}

bool ByteReader::endpoints(Peer& p) {
  if (!has(Peer::kWireSize)) return false;
  p = Peer::decodeEndpoints(data_ + pos_);
  pos_ += Peer::kWireSize;
  return true;
}

bool ByteReader::fileId(FileId& f) {
  if (!has(FileId::kSize)) return false;
  f = FileId(data_ + pos_);
  pos_ += FileId::kSize;
  return true;
}

bool ByteReader::floatLE(float& v) {
  if (!has(4)) return false;
  const uint8_t* p = data_ + pos_;
  const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  // Reinterprets the bits without converting the value: bytes 00 00 80 3F give 0x3F800000, which
  // is 1.0.
  v = std::bit_cast<float>(bits);
  pos_ += 4;
  return true;
}

bool ByteReader::endpoint(Endpoint& e) {
  if (!has(6)) return false;
  Endpoint out;
  std::memcpy(&out.addr, data_ + pos_, 4);
  out.port = static_cast<uint16_t>((data_[pos_ + 4] << 8) | data_[pos_ + 5]);
  e = out;
  pos_ += 6;
  return true;
}

bool ByteWriter::room(int n) {
  // Once one write is refused, later ones are too, even if they would fit; otherwise a small field
  // could land where the dropped one belonged. Comparing with the space left avoids overflow in
  // pos_ + n.
  if (!ok_ || n < 0 || n > size_ - pos_) {
    ok_ = false;
    return false;
  }
  return true;
}

void ByteWriter::raw(const void* p, int n) {
  if (!room(n)) return;
  if (n > 0) std::memcpy(data_ + pos_, p, static_cast<size_t>(n));
  pos_ += n;
}

void ByteWriter::u8(uint8_t v) { raw(&v, 1); }

void ByteWriter::u16(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  raw(b, 2);
}

void ByteWriter::u32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  raw(b, 4);
}

void ByteWriter::longCounter(uint32_t v) {
  if (!room(8)) return;
  u32(0);
  u32(v);
}

int ByteWriter::shortStringLength(const std::string& s) {
  // Stops at an embedded zero byte, so "ab\0cd" counts as 2; a text of 200 characters counts as
  // 127.
  const size_t n = std::strlen(s.c_str());
  return n > static_cast<size_t>(kMaxShortString) ? kMaxShortString : static_cast<int>(n);
}

int ByteWriter::string16Length(const std::string& s) {
  const size_t limit = std::numeric_limits<uint16_t>::max();
  return static_cast<int>(s.size() > limit ? limit : s.size());
}

int ByteWriter::string32Length(const std::string& s) {
  const size_t limit = std::numeric_limits<int32_t>::max();
  return static_cast<int>(s.size() > limit ? limit : s.size());
}

void ByteWriter::shortString(const std::string& s) {
  const int n = shortStringLength(s);
  if (!room(1 + n)) return;
  u8(static_cast<uint8_t>(n));
  raw(s.data(), n);
}

void ByteWriter::string16(const std::string& s) {
  const int n = string16Length(s);
  if (!room(2 + n)) return;
  u16(static_cast<uint16_t>(n));
  raw(s.data(), n);
}

void ByteWriter::string32(const std::string& s) {
  const int n = string32Length(s);
  if (!room(4 + n)) return;
  u32(static_cast<uint32_t>(n));
  raw(s.data(), n);
}

void ByteWriter::endpoints(const Peer& p) {
  if (!room(Peer::kWireSize)) return;
  p.encodeEndpoints(data_ + pos_);
  pos_ += Peer::kWireSize;
}

void ByteWriter::fileId(const FileId& f) { raw(f.data(), FileId::kSize); }

void ByteWriter::floatLE(float v) {
  const uint32_t bits = std::bit_cast<uint32_t>(v);
  const uint8_t b[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                        static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  raw(b, 4);
}

void ByteWriter::endpoint(const Endpoint& e) {
  if (!room(6)) return;
  raw(&e.addr, 4);
  u16(e.port);
}

}  // namespace tracker
