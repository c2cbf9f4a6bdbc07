// The bounded wait list of received messages and the handler threads that take them one
// at a time. The receive loop adds; handlers take the oldest and hand it to the processor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/msg.h"
#include "base/thread.h"

namespace tracker {

// What a handler does with one message.
class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  virtual void handleMsg(Msg& message) = 0;
};

class ThreadPool;

// One handler thread, named by its index in the pool.
class MsgHandler : public openutils::Thread {
 public:
  MsgHandler(int index, ThreadPool& pool);
  void run() override;
  void handleMsg(Msg& message);

 private:
  ThreadPool& pool_;
};

class ThreadPool : public openutils::Thread {
 public:
  // Starts threadCount handlers, all waiting on the empty list.
  ThreadPool(int threadCount, int queueLimit, MessageProcessor& processor);
  // Stops and joins the handlers (the tracker itself never does; tests do).
  ~ThreadPool() override;

  // Takes ownership; drops the message silently when queueLimit messages wait already.
  void addWork(std::unique_ptr<Msg> message);
  // The oldest message; waits while the list is empty. Nothing once the pool stops.
  std::unique_ptr<Msg> getWork(const std::string& handlerName);
  size_t waiting();

  MessageProcessor& processor() { return processor_; }
  const std::vector<std::unique_ptr<MsgHandler>>& handlers() const { return handlers_; }

 private:
  int32_t threadCount_;
  int32_t queueLimit_;
  MessageProcessor& processor_;
  std::deque<std::unique_ptr<Msg>> waitList_;
  std::vector<std::unique_ptr<MsgHandler>> handlers_;

  // Wakes a waiting handler as soon as work arrives instead of letting it sleep out its
  // poll interval; the generation counter closes the gap between checking and waiting.
  std::mutex signalMutex_;
  std::condition_variable signal_;
  uint64_t generation_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace tracker
