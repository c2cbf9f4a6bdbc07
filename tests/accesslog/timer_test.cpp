/*
 * Checks the timer's order of waits and runs and how it stops, partly with a sleeper that returns
 * at once and partly in real time. Task and timer need each other, so a test builds the task,
 * hands it to the timer's constructor, calls attach() and only then start(). What a task records
 * is shared between threads and therefore guarded by a mutex.
 */
#include "accesslog/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tracker {
namespace {

// Records the timer's steps; the sleeper returns at once, so the order of the
// steps is followed without waiting. Stops the timer after a given number of runs.
class StepLog : public TimerTask {
 public:
  explicit StepLog(int runsBeforeStop) : runsBeforeStop_(runsBeforeStop) {}

  Timer::Sleeper sleeper() {
    return [this](int32_t ms) { add("sleep " + std::to_string(ms)); };
  }
  void attach(Timer& timer) { timer_ = &timer; }

  void run() override {
    add("run delay=" + std::to_string(timer_->getInitialDelay()));
    // The count goes up before the comparison, so with a limit of 2 the second run clears the flag
    // and no third sleep follows.
    if (++runs_ >= runsBeforeStop_) timer_->setRunning(false);
  }

  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> guard(m_);
    return steps_;
  }

 private:
  void add(const std::string& step) {
    std::lock_guard<std::mutex> guard(m_);
    steps_.push_back(step);
  }

  int runsBeforeStop_;
  int runs_ = 0;
  Timer* timer_ = nullptr;
  std::mutex m_;
  std::vector<std::string> steps_;
};

struct StepCase {
  const char* name;
  int32_t initialDelay;
  bool running;
  std::vector<std::string> expected;
};

// An initial delay is used once and replaces the first period: 50, then 30. It already reads 0
// inside the first run.
TEST(TimerTest, FollowsDelayThenPeriod) {
  const std::vector<StepCase> cases = {
      {"no initial delay: first run one period after the start", 0, true,
       {"sleep 30", "run delay=0", "sleep 30", "run delay=0"}},
      {"initial delay, then the period", 50, true,
       {"sleep 50", "run delay=0", "sleep 30", "run delay=0"}},
      {"not running with a positive delay: ends at once", 50, false, {}},
      {"not running without a delay: ends at once", 0, false, {}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    StepLog log(2);
    Timer timer(log, 30, c.initialDelay, log.sleeper());
    log.attach(timer);
    timer.setRunning(c.running);
    timer.start();
    // Joining first makes the list complete. No case needs stopping from outside: either the task
    // clears the flag or it was never set.
    timer.join();
    EXPECT_TRUE(timer.isFinished());
    EXPECT_EQ(log.steps(), c.expected);
  }
}

TEST(TimerTest, StopsWhenRunningClearedDuringTheWait) {
  StepLog log(100);
  Timer* self = nullptr;
  // The timer does not exist yet when this lambda is written, so it captures the pointer by
  // reference; self is filled in before start().
  Timer timer(log, 30, 50, [&](int32_t) { self->setRunning(false); });
  self = &timer;
  log.attach(timer);
  timer.setRunning(true);
  timer.start();
  timer.join();
  // Clearing the flag during the first wait cancels the run that would follow, yet the initial
  // delay still drops to 0.
  EXPECT_TRUE(log.steps().empty());
  EXPECT_EQ(timer.getInitialDelay(), 0);
}

// Counts runs and notes the initial delay the task sees inside its first run.
class FirstRunProbe : public TimerTask {
 public:
  void attach(Timer& timer) { timer_ = &timer; }
  void run() override {
    std::lock_guard<std::mutex> guard(m_);
    if (runs_ == 0) delayInFirstRun_ = timer_->getInitialDelay();
    ++runs_;
    cv_.notify_all();
  }
  bool waitForRuns(int n) {
    std::unique_lock<std::mutex> guard(m_);
    // The limit turns a timer that never fires into a failed test instead of a hang. Runs that
    // happened before the call count too, since the condition is checked before waiting.
    return cv_.wait_for(guard, std::chrono::seconds(10), [&] { return runs_ >= n; });
  }
  int32_t delayInFirstRun() {
    std::lock_guard<std::mutex> guard(m_);
    return delayInFirstRun_;
  }

 private:
  Timer* timer_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  int runs_ = 0;
  // Starts at -1 so that a missing run cannot pass for the expected 0.
  int32_t delayInFirstRun_ = -1;
};

TEST(TimerTest, InitialDelayReadsPositiveWhilePendingAndZeroInFirstRun) {
  FirstRunProbe probe;
  // The period is far longer than the test: destruction has to cut the wait short.
  Timer timer(probe, 3600000, 60);
  probe.attach(timer);
  EXPECT_EQ(timer.getInitialDelay(), 60);
  timer.setRunning(true);
  timer.start();
  EXPECT_EQ(timer.getInitialDelay(), 60);
  ASSERT_TRUE(probe.waitForRuns(1));
  EXPECT_EQ(probe.delayInFirstRun(), 0);
  EXPECT_EQ(timer.getInitialDelay(), 0);
}

TEST(TimerTest, RepeatsEveryPeriodInRealTime) {
  FirstRunProbe probe;
  Timer timer(probe, 10, 0);
  probe.attach(timer);
  timer.setRunning(true);
  timer.start();
  ASSERT_TRUE(probe.waitForRuns(3));
  // The check follows without a join(), so stop() has to return only after the timer has finished.
  timer.stop();
  EXPECT_TRUE(timer.isFinished());
}

}  // namespace
}  // namespace tracker
