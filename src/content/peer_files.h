// PeerFiles is the list of the files one peer is recorded in, so that its leave, its time-out
// and its move visit those files and no others, whatever the size of the content map.
//
// It holds the content map's 4-byte handles of the files, sorted, up to three in the object
// itself: a peer of up to three files costs 16 bytes and no allocation; a longer list is on the
// heap, 4 bytes a file, and comes back in place when it shrinks to three.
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
  ~PeerFiles() { clear(); }
  PeerFiles(const PeerFiles&) = delete;
  PeerFiles& operator=(const PeerFiles&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // In handle order.
  std::span<const Handle> handles() const { return {data(), size_}; }
  bool contains(Handle h) const { return std::binary_search(data(), data() + size_, h); }

  // False when the file is listed already.
  bool add(Handle h) {
    const Handle* at = std::lower_bound(data(), data() + size_, h);
    if (at != data() + size_ && *at == h) return false;
    const size_t offset = static_cast<size_t>(at - data());
    Handle* d = words_;
    if (size_ == kInline) {
      toHeap(kInline + 2);
      d = heap();
    } else if (size_ > kInline) {
      if (size_ == capacity()) grow();
      d = heap();
    }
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
    if (size_ == kInline) toInline();
    return true;
  }
  // Hands the list over and leaves this one empty, its memory freed.
  std::vector<Handle> take() {
    std::vector<Handle> out(data(), data() + size_);
    clear();
    return out;
  }
  // Empties the list, its memory freed.
  void clear() {
    if (size_ > kInline) delete[] heap();
    size_ = 0;
  }

 private:
  static constexpr uint32_t kInline = 3;

  // On the heap exactly when more than kInline are listed.
  Handle* data() { return size_ > kInline ? heap() : words_; }
  const Handle* data() const { return size_ > kInline ? heap() : words_; }
  // On the heap, the first two words hold the array's address and the third its capacity.
  Handle* heap() const {
    Handle* p;
    std::memcpy(&p, words_, sizeof p);
    return p;
  }
  uint32_t capacity() const { return words_[2]; }
  void setHeap(Handle* p, uint32_t capacity) {
    std::memcpy(words_, &p, sizeof p);
    words_[2] = capacity;
  }
  // The kInline handles in place move to an array of this capacity (size_ is still kInline).
  void toHeap(uint32_t capacity) {
    Handle* heap = new Handle[capacity];
    std::memcpy(heap, words_, kInline * sizeof(Handle));
    setHeap(heap, capacity);
  }
  void toInline() {
    Handle* heap = this->heap();
    std::memcpy(words_, heap, kInline * sizeof(Handle));
    delete[] heap;
  }
  // Most peers hold a few files: grow by two up to eight, then by a quarter.
  void grow() {
    const uint32_t capacity = this->capacity() < 8 ? this->capacity() + 2 : this->capacity() + this->capacity() / 4;
    Handle* bigger = new Handle[capacity];
    std::memcpy(bigger, heap(), size_ * sizeof(Handle));
    delete[] heap();
    setHeap(bigger, capacity);
  }

  // The handles in place, or the heap array's address and capacity.
  Handle words_[kInline] = {};
  uint32_t size_ = 0;
};

static_assert(sizeof(PeerFiles) == 16, "a connection's file list is budgeted at 16 bytes");

}  // namespace tracker
