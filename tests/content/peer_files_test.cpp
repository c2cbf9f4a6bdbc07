#include "content/peer_files.h"

#include <gtest/gtest.h>

#include <vector>

using tracker::PeerFiles;

namespace {

std::vector<PeerFiles::Handle> listed(const PeerFiles& f) { return {f.handles().begin(), f.handles().end()}; }

// Kept sorted and without repeats across the step from the three handles held in place to the
// ones on the heap and back; take() leaves the list empty and usable.
TEST(PeerFiles, StaysSortedAndUniqueAcrossGrowth) {
  PeerFiles files;
  EXPECT_TRUE(files.empty());
  for (PeerFiles::Handle h : {7u, 3u, 9u, 1u, 5u, 11u, 13u, 2u, 4u, 6u, 8u, 10u}) EXPECT_TRUE(files.add(h));
  EXPECT_FALSE(files.add(5));
  EXPECT_EQ(listed(files), (std::vector<PeerFiles::Handle>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13}));
  EXPECT_TRUE(files.contains(13));
  EXPECT_FALSE(files.contains(12));
  EXPECT_TRUE(files.erase(1));
  EXPECT_TRUE(files.erase(13));
  EXPECT_FALSE(files.erase(12));
  EXPECT_EQ(files.size(), 10u);
  EXPECT_EQ(files.take(), (std::vector<PeerFiles::Handle>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(files.add(0xFF000001u));
  EXPECT_TRUE(files.add(0));
  EXPECT_EQ(listed(files), (std::vector<PeerFiles::Handle>{0, 0xFF000001u}));
}

// Three handles are held in place; a fourth moves the list to the heap and an erase down to
// three brings it back, in order, whichever handle goes.
TEST(PeerFiles, MovesBetweenPlaceAndHeapAtThree) {
  for (PeerFiles::Handle gone : {1u, 2u, 3u, 4u}) {
    PeerFiles files;
    for (PeerFiles::Handle h : {4u, 2u, 3u}) EXPECT_TRUE(files.add(h));
    EXPECT_TRUE(files.add(1));
    EXPECT_EQ(listed(files), (std::vector<PeerFiles::Handle>{1, 2, 3, 4}));
    EXPECT_TRUE(files.erase(gone));
    std::vector<PeerFiles::Handle> left = {1, 2, 3, 4};
    left.erase(left.begin() + (gone - 1));
    EXPECT_EQ(listed(files), left);
    EXPECT_TRUE(files.add(gone));
    EXPECT_TRUE(files.add(5));
    EXPECT_EQ(listed(files), (std::vector<PeerFiles::Handle>{1, 2, 3, 4, 5}));
    files.clear();
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(files.add(9));
    EXPECT_EQ(listed(files), (std::vector<PeerFiles::Handle>{9}));
  }
}

}  // namespace
