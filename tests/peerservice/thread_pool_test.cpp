#include "peerservice/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "protocol/membership_msgs.h"
#include "support/process.h"

using namespace tracker;

namespace {

class Recorder : public MessageProcessor {
 public:
  void handleMsg(Msg&) override {
    if (blockMs) std::this_thread::sleep_for(std::chrono::milliseconds(blockMs));
    ++handled;
  }
  std::atomic<int> handled{0};
  int blockMs = 0;
};

std::unique_ptr<Msg> message() { return std::make_unique<LeaveAckMsg>(Peer(), FileId()); }

TEST(ThreadPool, HandlersAreNamedByIndexAndHandleEveryMessage) {
  Recorder r;
  ThreadPool pool(3, 128, r);
  ASSERT_EQ(pool.handlers().size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.handlers()[i]->getName(), std::to_string(i));
  for (int i = 0; i < 50; ++i) pool.addWork(message());
  EXPECT_TRUE(testutil::eventually(5000, [&] { return r.handled == 50; }));
}

TEST(ThreadPool, WithoutHandlersTheListFillsAndDropsTheRest) {
  Recorder r;
  ThreadPool pool(0, 5, r);
  for (int i = 0; i < 9; ++i) pool.addWork(message());
  EXPECT_EQ(pool.waiting(), 5u);
  ThreadPool none(0, 0, r);
  none.addWork(message());
  EXPECT_EQ(none.waiting(), 0u);
}

}  // namespace
