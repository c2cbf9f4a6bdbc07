// The snapshot holder: a reader's pin keeps its object for the call only, so a superseded
// object goes as soon as no call uses it, whatever the threads that read it do afterwards.
#include "base/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace tracker {
namespace {

// Counts the objects alive, so that a test sees when one is freed.
struct Counted {
  explicit Counted(int v, std::atomic<int>& alive) : value(v), alive_(alive) { ++alive_; }
  ~Counted() { --alive_; }
  const int value;

 private:
  std::atomic<int>& alive_;
};

TEST(SnapshotHolder, APublishFreesTheOldObjectWhileReaderThreadsSleep) {
  std::atomic<int> alive{0};
  SnapshotHolder<Counted> holder;
  holder.publish(std::make_shared<const Counted>(1, alive));
  std::weak_ptr<const Counted> first = holder.get();

  constexpr int kReaders = 8;
  std::latch haveRead(kReaders);
  std::latch wake(1);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      {
        const auto pin = holder.pin();
        EXPECT_EQ(pin->value, 1);
      }
      haveRead.count_down();
      wake.wait();  // a quiet thread: it reads nothing until the object has been replaced
    });
  }
  haveRead.wait();
  holder.publish(std::make_shared<const Counted>(2, alive));
  EXPECT_TRUE(first.expired()) << "a sleeping reader keeps the superseded object";
  EXPECT_EQ(alive.load(), 1);
  wake.count_down();
  for (auto& t : readers) t.join();
}

TEST(SnapshotHolder, AnObjectInUseStaysUntilItsLastPinEnds) {
  std::atomic<int> alive{0};
  SnapshotHolder<Counted> holder;
  EXPECT_FALSE(holder.pin()) << "nothing published yet";
  holder.publish(std::make_shared<const Counted>(1, alive));
  std::weak_ptr<const Counted> first = holder.get();
  {
    auto outer = holder.pin();
    holder.publish(std::make_shared<const Counted>(2, alive));
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(outer->value, 1) << "a call keeps the object it started with";
    {
      // A second call on the same thread (so on the same slot) sees the newest object.
      const auto inner = holder.pin();
      EXPECT_EQ(inner->value, 2);
    }
    EXPECT_EQ(outer->value, 1);
    const SnapshotHolder<Counted>::Pin moved = std::move(outer);
    EXPECT_FALSE(outer);
    EXPECT_EQ(moved->value, 1);
    EXPECT_FALSE(first.expired());
  }
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(holder.pin()->value, 2);
  EXPECT_EQ(alive.load(), 1);
}

// More threads than slots read while objects are replaced: every call sees a whole object,
// and once the readers are done only the current object is left.
TEST(SnapshotHolder, ManyReadersAndPublishesLeaveOnlyTheCurrentObject) {
  std::atomic<int> alive{0};
  SnapshotHolder<Counted> holder;
  holder.publish(std::make_shared<const Counted>(0, alive));
  constexpr int kReaders = 80;
  constexpr int kPublishes = 300;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      for (int n = 0; n < 2000 && !done.load(); ++n) {
        const auto pin = holder.pin();
        ASSERT_TRUE(pin);
        ASSERT_GE(pin->value, last) << "objects are seen in the order published";
        last = pin->value;
        if (n % 2 == 0) {
          const auto nested = holder.pin();
          ASSERT_GE(nested->value, last);
        }
      }
    });
  }
  for (int v = 1; v <= kPublishes; ++v) holder.publish(std::make_shared<const Counted>(v, alive));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(alive.load(), 1);
  EXPECT_EQ(holder.pin()->value, kPublishes);
}

}  // namespace
}  // namespace tracker
