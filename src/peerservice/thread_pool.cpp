#include "peerservice/thread_pool.h"

#include <chrono>

namespace tracker {

MsgHandler::MsgHandler(int index, ThreadPool& pool) : Thread(std::to_string(index)), pool_(pool) {}

void MsgHandler::run() {
  for (;;) {
    std::unique_ptr<Msg> message = pool_.getWork(getName());
    if (!message) return;
    handleMsg(*message);
  }
}

void MsgHandler::handleMsg(Msg& message) { pool_.processor().handleMsg(message); }

ThreadPool::ThreadPool(int threadCount, int queueLimit, MessageProcessor& processor)
    : threadCount_(threadCount), queueLimit_(queueLimit), processor_(processor) {
  openutils::Mutex(openutils::locks::kWaitList).recreate(openutils::locks::kWaitList);
  for (int i = 0; i < threadCount_; ++i) handlers_.push_back(std::make_unique<MsgHandler>(i, *this));
  for (auto& h : handlers_) h->start();
}

ThreadPool::~ThreadPool() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> guard(signalMutex_);
    ++generation_;
  }
  signal_.notify_all();
  handlers_.clear();  // joins every handler
}

void ThreadPool::addWork(std::unique_ptr<Msg> message) {
  {
    openutils::ScopedLock guard(openutils::locks::kWaitList);
    if (waitList_.size() >= static_cast<uint32_t>(queueLimit_)) return;  // full: dropped
    waitList_.push_back(std::move(message));
  }
  {
    std::lock_guard<std::mutex> guard(signalMutex_);
    ++generation_;
  }
  signal_.notify_one();
}

std::unique_ptr<Msg> ThreadPool::getWork(const std::string&) {
  openutils::lock(openutils::locks::kWaitList);
  while (waitList_.empty()) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(signalMutex_);
      seen = generation_;
    }
    openutils::unlock(openutils::locks::kWaitList);
    {
      std::unique_lock<std::mutex> guard(signalMutex_);
      signal_.wait_for(guard, std::chrono::milliseconds(100), [&] { return generation_ != seen; });
    }
    if (stopping_) return nullptr;
    openutils::lock(openutils::locks::kWaitList);
  }
  std::unique_ptr<Msg> message = std::move(waitList_.front());
  waitList_.pop_front();
  openutils::unlock(openutils::locks::kWaitList);
  return message;
}

size_t ThreadPool::waiting() {
  openutils::ScopedLock guard(openutils::locks::kWaitList);
  return waitList_.size();
}

}  // namespace tracker
