// PeerFiles is the list of the files one peer is recorded in, so that its leave, its time-out
// and its move visit those files and no others, whatever the size of the content map.
//
// It holds the content map's 4-byte handles of the files, sorted, the first two in the object
// itself: a peer of one or two files costs 16 bytes and no allocation, each further file 4.
// The peer's connection owns it; the content map changes it. It takes no lock of its own: every
// change happens where the peer's own operations are serialised (the peer table's hold for the
// peer), the same place that keeps the peer's messages in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tracker {

class PeerFiles {
 public:
  using Handle = uint32_t;

  PeerFiles() = default;
  ~PeerFiles() { release(); }
  PeerFiles(const PeerFiles&) = delete;
  PeerFiles& operator=(const PeerFiles&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // In handle order.
  std::span<const Handle> handles() const { return {data(), size_}; }
  bool contains(Handle h) const { return std::binary_search(data(), data() + size_, h); }

  // False when the file is listed already.
  bool add(Handle h) {
    Handle* at = std::lower_bound(data(), data() + size_, h);
    if (at != data() + size_ && *at == h) return false;
    const size_t offset = static_cast<size_t>(at - data());
    if (size_ == capacity_) grow();
    Handle* d = data();
    std::memmove(d + offset + 1, d + offset, (size_ - offset) * sizeof(Handle));
    d[offset] = h;
    ++size_;
    return true;
  }
  // False when the file was not listed.
  bool erase(Handle h) {
    Handle* d = data();
    Handle* at = std::lower_bound(d, d + size_, h);
    if (at == d + size_ || *at != h) return false;
    std::memmove(at, at + 1, static_cast<size_t>(d + size_ - at - 1) * sizeof(Handle));
    --size_;
    return true;
  }
  // Hands the list over and leaves this one empty, its memory freed.
  std::vector<Handle> take() {
    std::vector<Handle> out(data(), data() + size_);
    release();
    return out;
  }

 private:
  static constexpr uint32_t kInline = 2;

  Handle* data() { return capacity_ > kInline ? heap_ : inline_; }
  const Handle* data() const { return capacity_ > kInline ? heap_ : inline_; }
  // Most peers hold a few files: grow by two up to eight, then by a quarter.
  void grow() {
    const uint32_t capacity = capacity_ < 8 ? capacity_ + 2 : capacity_ + capacity_ / 4;
    Handle* bigger = new Handle[capacity];
    std::memcpy(bigger, data(), size_ * sizeof(Handle));
    if (capacity_ > kInline) delete[] heap_;
    heap_ = bigger;
    capacity_ = capacity;
  }
  void release() {
    if (capacity_ > kInline) delete[] heap_;
    capacity_ = kInline;
    size_ = 0;
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = kInline;
  union {
    Handle inline_[kInline] = {};
    Handle* heap_;
  };
};

static_assert(sizeof(PeerFiles) == 16, "a connection's file list is budgeted at 16 bytes");

}  // namespace tracker
