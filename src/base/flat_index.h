// FlatIndex finds values by a 64-bit hash of their key in one array, without a node per
// entry: open addressing with linear probing over cells of (tag, value), where the tag is
// part of the hash and never 0 (0 marks a free cell). A look-up compares tags within a cache
// line or two and asks the caller to compare keys only where a tag matches, so a table of a
// million entries costs one memory access per look-up instead of a bucket, a node and a key.
//
// Grows by doubling when more than 3/4 full, placing the cells again by their tags alone
// (no key is read). An erase shifts the cells behind it back (no tombstones), so a look-up
// never walks past the run it belongs to. Pointers to values stay valid until the next
// insert or erase. Not synchronised: the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace tracker {

template <typename Tag, typename Value>
class FlatIndex {
  static_assert(std::is_unsigned_v<Tag> && sizeof(Tag) <= 8, "the tag is a part of a 64-bit hash");

 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Cells, occupied or free: the range forEachIn walks.
  size_t capacity() const { return cells_.size(); }

  static constexpr size_t npos = ~size_t{0};

  // The cell of the value of this hash for which match(value) holds; npos when there is none.
  template <typename Match>
  size_t findIndex(uint64_t hash, Match&& match) const {
    if (cells_.empty()) return npos;
    const Tag tag = tagOf(hash);
    for (size_t i = home(tag);; i = (i + 1) & mask()) {
      const Cell& c = cells_[i];
      if (c.tag == 0) return npos;
      if (c.tag == tag && match(c.value)) return i;
    }
  }
  // The same, as the value itself; nullptr when there is none.
  template <typename Match>
  Value* find(uint64_t hash, Match&& match) {
    const size_t i = findIndex(hash, std::forward<Match>(match));
    return i == npos ? nullptr : &cells_[i].value;
  }
  template <typename Match>
  const Value* find(uint64_t hash, Match&& match) const {
    const size_t i = findIndex(hash, std::forward<Match>(match));
    return i == npos ? nullptr : &cells_[i].value;
  }

  // Adds the value under this hash (the caller knows it is not there yet); returns where it went.
  Value* insert(uint64_t hash, Value value) {
    if ((size_ + 1) * 4 > cells_.size() * 3) rebuild(cells_.empty() ? kFirstCapacity : cells_.size() * 2);
    const Tag tag = tagOf(hash);
    size_t i = home(tag);
    while (cells_[i].tag != 0) i = (i + 1) & mask();
    cells_[i].tag = tag;
    cells_[i].value = std::move(value);
    ++size_;
    return &cells_[i].value;
  }

  // The value of cell i (found by findIndex).
  Value& valueAt(size_t i) { return cells_[i].value; }

  // Removes the value of cell i (found by findIndex) and hands it back.
  Value takeAt(size_t i) {
    Value out = std::move(cells_[i].value);
    // Each cell of the run behind moves into the gap unless its home lies between the gap and
    // itself, so that every cell stays reachable from its home.
    for (size_t j = (i + 1) & mask(); cells_[j].tag != 0; j = (j + 1) & mask()) {
      const size_t h = home(cells_[j].tag);
      if (((j - h) & mask()) >= ((j - i) & mask())) {
        cells_[i] = std::move(cells_[j]);
        i = j;
      }
    }
    cells_[i] = Cell{};
    --size_;
    return out;
  }

  // Room for n values without growing.
  void reserve(size_t n) {
    size_t capacity = cells_.empty() ? kFirstCapacity : cells_.size();
    while (n * 4 > capacity * 3) capacity *= 2;
    if (capacity != cells_.size()) rebuild(capacity);
  }

  // Calls fn(value) for the occupied cells among [begin, end) of the cell array.
  template <typename Fn>
  void forEachIn(size_t begin, size_t end, Fn&& fn) {
    for (size_t i = begin; i < end && i < cells_.size(); ++i) {
      if (cells_[i].tag != 0) fn(cells_[i].value);
    }
  }
  template <typename Fn>
  void forEachIn(size_t begin, size_t end, Fn&& fn) const {
    for (size_t i = begin; i < end && i < cells_.size(); ++i) {
      if (cells_[i].tag != 0) fn(cells_[i].value);
    }
  }
  template <typename Fn>
  void forEach(Fn&& fn) {
    forEachIn(0, cells_.size(), std::forward<Fn>(fn));
  }
  template <typename Fn>
  void forEach(Fn&& fn) const {
    forEachIn(0, cells_.size(), std::forward<Fn>(fn));
  }

 private:
  static constexpr size_t kFirstCapacity = 16;
  struct Cell {
    Tag tag = 0;
    Value value{};
  };

  // The top bits of the hash: the bottom ones may be what the owner chose a shard by.
  static Tag tagOf(uint64_t hash) {
    const Tag t = static_cast<Tag>(hash >> (64 - 8 * sizeof(Tag)));
    return t != 0 ? t : Tag{1};
  }
  // Fibonacci hashing of the tag onto the cells: the product's top bits depend on every bit.
  size_t home(Tag tag) const { return static_cast<size_t>((uint64_t{tag} * 0x9E3779B97F4A7C15ull) >> shift_); }
  size_t mask() const { return cells_.size() - 1; }
  void rebuild(size_t capacity) {
    std::vector<Cell> old(capacity);
    old.swap(cells_);
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    for (Cell& c : old) {
      if (c.tag == 0) continue;
      size_t i = home(c.tag);
      while (cells_[i].tag != 0) i = (i + 1) & mask();
      cells_[i] = std::move(c);
    }
  }

  std::vector<Cell> cells_;  // a power of two of them, or none
  size_t size_ = 0;
  int shift_ = 64;           // 64 - log2(cells_.size())
};

}  // namespace tracker
