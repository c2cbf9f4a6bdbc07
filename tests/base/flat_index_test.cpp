#include "base/flat_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>

using tracker::FlatIndex;

namespace {

uint64_t mixed(int key) { return static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull ^ 0x5555; }

// Random inserts, erases and look-ups against a std::map, with hashes that spread, hashes
// that share a few tags (keys compared on every probe) and one hash for all (one long run,
// wrapping round the end of the cells as erases shift it back).
TEST(FlatIndex, AgreesWithAMapThroughInsertsAndErasesOfCollidingKeys) {
  const std::function<uint64_t(int)> hashes[] = {
      mixed,
      [](int key) { return static_cast<uint64_t>(key % 5) << 40; },
      [](int) { return uint64_t{0xABCDEF0123456789ull}; },
  };
  for (size_t h = 0; h < std::size(hashes); ++h) {
    SCOPED_TRACE("hash " + std::to_string(h));
    const auto& hash = hashes[h];
    FlatIndex<uint32_t, std::unique_ptr<int>> index;
    std::map<int, int> expected;
    std::mt19937 random(static_cast<unsigned>(h + 1));
    const int keys = h == 2 ? 200 : 2000;
    for (int step = 0; step < 30000; ++step) {
      const int key = static_cast<int>(random() % static_cast<unsigned>(keys));
      const auto isKey = [key](const std::unique_ptr<int>& v) { return *v == key; };
      const size_t at = index.findIndex(hash(key), isKey);
      ASSERT_EQ(at != decltype(index)::npos, expected.count(key) == 1) << "key " << key << " at step " << step;
      if (at == decltype(index)::npos) {
        index.insert(hash(key), std::make_unique<int>(key));
        expected[key] = key;
      } else if (random() % 2 == 0) {
        EXPECT_EQ(*index.takeAt(at), key);
        expected.erase(key);
      }
      ASSERT_EQ(index.size(), expected.size());
    }
    for (const auto& [key, value] : expected) {
      const std::unique_ptr<int>* found = index.find(hash(key), [key = key](const std::unique_ptr<int>& v) { return *v == key; });
      ASSERT_NE(found, nullptr) << key;
    }
    std::multiset<int> walked;
    index.forEach([&](const std::unique_ptr<int>& v) { walked.insert(*v); });
    EXPECT_EQ(walked.size(), expected.size());
    EXPECT_EQ(std::set<int>(walked.begin(), walked.end()).size(), walked.size());
  }
}

// A walk in slices of the cells sees every value once; reserve makes room without losing any.
TEST(FlatIndex, SlicedWalkSeesEveryValueOnce) {
  FlatIndex<uint64_t, int> index;
  for (int k = 0; k < 1000; ++k) index.insert(mixed(k), k);
  const size_t before = index.capacity();
  index.reserve(5000);
  EXPECT_GT(index.capacity(), before);
  EXPECT_GE(index.capacity() * 3, size_t{5000} * 4);
  std::multiset<int> walked;
  for (size_t from = 0; from < index.capacity(); from += 100) {
    index.forEachIn(from, from + 100, [&](int v) { walked.insert(v); });
  }
  ASSERT_EQ(walked.size(), 1000u);
  for (int k = 0; k < 1000; ++k) {
    EXPECT_EQ(walked.count(k), 1u);
    EXPECT_NE(index.find(mixed(k), [k](int v) { return v == k; }), nullptr);
  }
  EXPECT_EQ(index.find(mixed(1000), [](int v) { return v == 1000; }), nullptr);
}

}  // namespace
