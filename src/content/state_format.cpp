/*
 * Converts a StateImage to the body bytes of the backup file and back. Encoder and decoder walk
 * the same fields in the same order, connections first and then files, through BodyWriter and
 * BodyReader, so a change to one needs the same change in the other. The algorithm type comes
 * first because it decides whether the file records hold flat peer lists or ranges. Decoding stops
 * at the first field that does not fit and hands the image over only when it is complete.
 */
#include "content/state_format.h"

#include <cstring>

namespace tracker {

namespace {

// Encoded sizes in bytes: an endpoint is 4 + 2 = 6, a triple 18, and a range peer 18 + 8 = 26 with
// its two floats.
constexpr size_t kEndpointSize = 6;
constexpr size_t kTripleSize = 3 * kEndpointSize;
constexpr size_t kRangePeerSize = kTripleSize + 8;
// The minimum sizes count a record with its inner list or identifier empty, here 4 + 18 = 22. A
// value above the true minimum would make count() refuse valid files.
constexpr size_t kMinConnectionSize = 4 + kTripleSize;
constexpr size_t kMinFileSize = FileId::kSize + 4;
constexpr size_t kMinRangeSize = 12;

class BodyWriter {
 public:
  void i32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    // Shifting by value gives the same bytes on any host: 0x01020304 goes out as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) out_.push_back(static_cast<char>((u >> shift) & 0xFF));
  }
  void f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    i32(static_cast<int32_t>(u));
  }
  void bytes(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
  // The address bytes are copied as they lie in memory, while the port is split by value: 8080
  // (0x1F90) becomes 90 1F. The family is not stored; the reader sets AF_INET.
  void endpoint(const Endpoint& e) {
    bytes(&e.addr, 4);
    out_.push_back(static_cast<char>(e.port & 0xFF));
    out_.push_back(static_cast<char>(e.port >> 8));
  }
  void triple(const Peer& p) {
    endpoint(p.publicEndpoint);
    endpoint(p.privateEndpoint);
    endpoint(p.tcpEndpoint);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Every read checks the whole field against the end first.
class BodyReader {
 public:
  BodyReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Cannot wrap, since pos_ advances only after a check that the bytes are there.
  size_t remaining() const { return size_ - pos_; }

  bool i32(int32_t& v) {
    if (remaining() < 4) return false;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    v = static_cast<int32_t>(u);
    return true;
  }
  bool f32(float& v) {
    int32_t raw;
    if (!i32(raw)) return false;
    const uint32_t u = static_cast<uint32_t>(raw);
    std::memcpy(&v, &u, 4);
    return true;
  }
  // A count that is negative or promises more records than the bytes left can hold.
  bool count(int32_t& n, size_t minRecordSize) {
    if (!i32(n)) return false;
    // The sign test must precede the cast. Dividing avoids an overflowing product and bounds the
    // resize that follows: with 100 bytes left and 18-byte records, 5 passes and 6 fails.
    return n >= 0 && static_cast<size_t>(n) <= remaining() / minRecordSize;
  }
  bool bytes(size_t n, std::string& s) {
    if (remaining() < n) return false;
    s.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  bool fileId(FileId& id) {
    if (remaining() < static_cast<size_t>(FileId::kSize)) return false;
    id = FileId(data_ + pos_);
    pos_ += FileId::kSize;
    return true;
  }
  bool endpoint(Endpoint& e) {
    if (remaining() < kEndpointSize) return false;
    e.family = AF_INET;
    std::memcpy(&e.addr, data_ + pos_, 4);
    e.port = static_cast<uint16_t>(data_[pos_ + 4] | (data_[pos_ + 5] << 8));
    pos_ += kEndpointSize;
    return true;
  }
  bool triple(Peer& p) {
    return endpoint(p.publicEndpoint) && endpoint(p.privateEndpoint) && endpoint(p.tcpEndpoint);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

std::string encodeStateBody(const StateImage& image) {
  const bool ranged = image.algoType == kRangeLayoutAlgoType;
  BodyWriter w;
  w.i32(image.algoType);
  w.i32(image.timestamp);
  w.i32(static_cast<int32_t>(image.connections.size()));
  for (const auto& c : image.connections) {
    w.i32(static_cast<int32_t>(c.id.size()));
    w.bytes(c.id.data(), c.id.size());
    w.triple(c.peer);
  }
  w.i32(static_cast<int32_t>(image.files.size()));
  for (const auto& f : image.files) {
    // The file id has a fixed size, so it needs no length in front, unlike a connection id.
    w.bytes(f.id.data(), FileId::kSize);
    if (ranged) {
      w.i32(static_cast<int32_t>(f.ranges.size()));
      for (const auto& r : f.ranges) {
        w.f32(r.latitude);
        w.f32(r.longitude);
        w.i32(static_cast<int32_t>(r.peers.size()));
        for (const auto& p : r.peers) {
          w.triple(p);
          w.f32(p.location.latitude);
          w.f32(p.location.longitude);
        }
      }
    } else {
      // Peer locations are written only in the range layout, so a flat file does not bring them
      // back.
      w.i32(static_cast<int32_t>(f.peers.size()));
      for (const auto& p : f.peers) w.triple(p);
    }
  }
  return w.take();
}

bool decodeStateBody(const uint8_t* data, size_t size, StateImage& out) {
  BodyReader r(data, size);
  // Filled locally so that a failed parse leaves out untouched.
  StateImage image;
  int32_t n = 0;
  if (!r.i32(image.algoType) || !r.i32(image.timestamp) || !r.count(n, kMinConnectionSize)) return false;
  const bool ranged = image.algoType == kRangeLayoutAlgoType;
  image.connections.resize(static_cast<size_t>(n));
  for (auto& c : image.connections) {
    int32_t len = 0;
    if (!r.count(len, 1) || !r.bytes(static_cast<size_t>(len), c.id) || !r.triple(c.peer)) return false;
  }
  if (!r.count(n, kMinFileSize)) return false;
  image.files.resize(static_cast<size_t>(n));
  for (auto& f : image.files) {
    if (!r.fileId(f.id)) return false;
    if (ranged) {
      // n is reused for the inner counts; that works because the loops run over the resized
      // vectors and not up to n.
      if (!r.count(n, kMinRangeSize)) return false;
      f.ranges.resize(static_cast<size_t>(n));
      for (auto& range : f.ranges) {
        if (!r.f32(range.latitude) || !r.f32(range.longitude) || !r.count(n, kRangePeerSize)) return false;
        range.peers.resize(static_cast<size_t>(n));
        for (auto& p : range.peers) {
          if (!r.triple(p) || !r.f32(p.location.latitude) || !r.f32(p.location.longitude)) return false;
        }
      }
    } else {
      if (!r.count(n, kTripleSize)) return false;
      f.peers.resize(static_cast<size_t>(n));
      for (auto& p : f.peers) {
        if (!r.triple(p)) return false;
      }
    }
  }
  out = std::move(image);
  return true;
}

}  // namespace tracker
