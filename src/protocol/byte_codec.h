// Bounded readers and writers for the field encodings shared by every peer message body:
// big-endian integers, long counters, short/16-bit/32-bit strings, endpoint triples,
// file ids and little-endian floats. Neither ever touches a byte outside its window.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/peer.h"

namespace tracker {

// Reads fields from a window of `size` bytes. Every read checks that the whole field lies
// inside the window; on failure it returns false, leaves the position unchanged and
// writes nothing to the output.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, int size) : data_(data), size_(size < 0 ? 0 : size) {}

  int position() const { return pos_; }
  int remaining() const { return size_ - pos_; }

  bool skip(int n);
  bool u8(uint8_t& v);
  bool i8(int8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool i32(int32_t& v);
  // 8 bytes big-endian of which only the low 32 bits are kept.
  bool longCounter(uint32_t& v);
  // Count byte read as signed: 1..127 bytes follow; 0 and negative counts mean empty.
  bool shortString(std::string& s);
  // Unsigned 16-bit count, then the bytes.
  bool string16(std::string& s);
  // Signed 32-bit count, then the bytes; a count of 0 or below means empty.
  bool string32(std::string& s);
  bool endpoints(Peer& p);
  bool fileId(FileId& f);
  // IEEE-754 single precision, least significant byte first.
  bool floatLE(float& v);
  // Address bytes as stored, then the port big-endian (6 bytes).
  bool endpoint(Endpoint& e);

 private:
  bool has(int n) const { return n >= 0 && n <= size_ - pos_; }
  bool bytes(int n, std::string& s);

  const uint8_t* data_;
  int size_;
  int pos_ = 0;
};

// Writes fields into a window of `size` bytes. A write that does not fit is not made and
// marks the writer as overflowed, so a body whose length was miscomputed can never run
// past its buffer.
class ByteWriter {
 public:
  ByteWriter(uint8_t* data, int size) : data_(data), size_(size < 0 ? 0 : size) {}

  int position() const { return pos_; }
  bool ok() const { return ok_; }

  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  // Four zero bytes, then the 32-bit value.
  void longCounter(uint32_t v);
  void shortString(const std::string& s);
  void string16(const std::string& s);
  void string32(const std::string& s);
  void endpoints(const Peer& p);
  void fileId(const FileId& f);
  void floatLE(float v);
  void endpoint(const Endpoint& e);
  void raw(const void* p, int n);

  // Number of string bytes each string form carries on the wire. A short string carries
  // its text up to the first zero byte, at most 127 bytes: a receiver reads larger count
  // bytes as "empty" and would misplace every field after it.
  static int shortStringLength(const std::string& s);
  static int string16Length(const std::string& s);
  static int string32Length(const std::string& s);

  static constexpr int kMaxShortString = 127;

 private:
  bool room(int n);

  uint8_t* data_;
  int size_;
  int pos_ = 0;
  bool ok_ = true;
};

}  // namespace tracker
