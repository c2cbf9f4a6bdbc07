// The bounded wait list of received datagrams and the handler threads that take them. The
// receivers copy each datagram into a free slot; handlers take the oldest, parse and handle
// it on their own thread, and give the slot back. Slots keep their buffers, so no datagram
// costs an allocation once the pool has warmed up.
//
// mutex_ guards the list and the free slots, and is held only to push or pop; handling
// runs without it, so handlers work in parallel. A handler that finds the list empty looks
// again for a few microseconds before it sleeps, and the receivers wake a sleeping handler
// only when there is one: under load datagrams change hands without a system call. A
// receiver whose socket is dry takes a share too (helpOnce), as a handler would.
//
// Handling no longer waits on the database, so handlers beyond the processors only take
// turns on them: a datagram wakes a sleeping handler only while fewer than runningLimit are
// awake. The awake ones take the rest as they finish; a queued datagram never waits for a
// wake-up that does not come, since a handler checks the list under mutex_ before it sleeps.
// The handler woken is the one that slept last: the same few threads then do the work, on
// warm stacks and allocator heaps, instead of every thread of the pool in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/per_thread.h"
#include "base/thread.h"
#include "protocol/peer.h"

namespace tracker {

// A received datagram: its bytes, where it came from, and the socket that received it
// (replies leave through the same socket).
struct Datagram {
  std::vector<uint8_t> bytes;  // the first length bytes are the datagram; capacity is kept
  size_t length = 0;
  Endpoint from;
  int socket = -1;
};

// What a handler does with one datagram.
class DatagramProcessor {
 public:
  virtual ~DatagramProcessor() = default;
  virtual void handleDatagram(const Datagram& datagram) = 0;
  // The replies of the datagrams this thread handles between the two leave together through
  // socket, at endBatch; the plain processor sends each at once.
  virtual void beginBatch(int socket) { (void)socket; }
  virtual void endBatch() {}
  // True for a datagram whose handling may wait on something slow (the database): a
  // receiver does not take it, since the socket would go unread meanwhile.
  virtual bool mayBlock(const Datagram& datagram) const {
    (void)datagram;
    return false;
  }
};

class ThreadPool;

// Where one handler sleeps while the list is empty: on a condition of its own, so that the
// pool can wake the handler of its choice.
struct HandlerSleeper {
  std::condition_variable wake;
  bool woken = false;  // set by the waker; guarded by the pool's mutex_
};

// One handler thread, named by its index in the pool. It takes a few datagrams at a time when
// several wait, and their replies leave together once they are handled.
class MsgHandler : public openutils::Thread {
 public:
  static constexpr size_t kTake = 8;
  MsgHandler(int index, ThreadPool& pool);
  void run() override;

 private:
  ThreadPool& pool_;
  HandlerSleeper sleeper_;  // outlives the thread: the pool joins it before it goes
};

class ThreadPool {
 public:
  // Starts threadCount handlers, all waiting on the empty list. At most queueLimit datagrams
  // wait at any time; at most runningLimit handlers are woken to take them (0: no limit).
  ThreadPool(int threadCount, int queueLimit, DatagramProcessor& processor, int runningLimit = 0);
  // Stops and joins the handlers (if stop() has not); datagrams still waiting are dropped.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Copies the datagram into the list; false (dropped) when queueLimit datagrams wait already.
  bool addWork(const uint8_t* data, size_t length, const Endpoint& from, int socket);
  // The same for several datagrams at once, under one hold of the list; returns how many
  // were queued (the rest were dropped).
  struct Incoming {
    const uint8_t* data;
    size_t length;
    Endpoint from;
  };
  size_t addWork(const Incoming* datagrams, size_t count, int socket);
  // Waits at most timeout until at least one more datagram may wait; the number that may.
  size_t waitForRoom(std::chrono::milliseconds timeout);
  // The oldest datagrams, at most max of them and no more than this handler's share of the
  // list among the handlers that may run (waits on sleeper while the list is empty); 0 once
  // it stops.
  size_t getWork(HandlerSleeper& sleeper, Datagram** out, size_t max);
  // Gives slots back after their datagrams were handled.
  void done(Datagram* const* datagrams, size_t count);
  // Handles datagrams taken off the list (getWork, helpOnce) on this thread, their replies leaving
  // together per socket, and gives their slots back.
  void handleTaken(Datagram* const* taken, size_t count);
  // For a receiver whose socket is dry: takes a share of the waiting datagrams, as a handler
  // would, and handles them here; false when none waits. Under load the socket is dry for
  // moments only, and handling in them uses the processor the receiver would spin on. It
  // takes none the processor says may block, nor any behind one, so that the list's order
  // stays as it was.
  bool helpOnce();
  // Stops taking work and returns once every handler has finished the datagram in hand and
  // ended: whoever stops the pool may then destroy what the handlers use. Waiting datagrams
  // are dropped. Not from a handler.
  void stop();

  size_t waiting();
  // Handlers asleep on an empty list.
  size_t sleeping();
  bool stopping() const { return stoppingFlag_.load(std::memory_order_relaxed); }
  int busy() const;
  // For threads outside the pool that handle datagrams themselves (receivers that do).
  void countBusy(int delta) { busy_.mine().fetch_add(delta, std::memory_order_relaxed); }
  size_t runningLimit() const { return runningLimit_; }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  DatagramProcessor& processor() { return processor_; }
  const std::vector<std::unique_ptr<MsgHandler>>& handlers() const { return handlers_; }

 private:
  friend class MsgHandler;
  // Under mutex_: moves this thread's share of the list (at most max, at least one) to out;
  // with quickOnly, only the datagrams before the first that may block (perhaps none).
  size_t takeLocked(Datagram** out, size_t max, bool quickOnly = false);
  // Tells the receivers of the room that count datagrams taken off the list made.
  void roomAfterTake(size_t count);
  // Under mutex_: copies one datagram into a free slot at the end of the list.
  bool pushLocked(const uint8_t* data, size_t length, const Endpoint& from, int socket);
  // Under mutex_: takes up to `pushed` sleepers off the stack to be woken, as the running
  // limit allows; returns how many, their conditions in toWake.
  size_t chooseWakeLocked(size_t pushed, std::condition_variable** toWake);
  static void wake(std::condition_variable* const* toWake, size_t n);

  const size_t queueLimit_;
  const size_t runningLimit_;  // 0: every sleeper may be woken
  const size_t threadCount_;
  DatagramProcessor& processor_;

  std::mutex mutex_;
  std::condition_variable room_;  // a slot was freed, or stopping
  std::deque<Datagram*> waitList_;                // guarded by mutex_
  std::vector<Datagram*> free_;                   // guarded by mutex_
  std::vector<std::unique_ptr<Datagram>> slots_;  // guarded by mutex_; created on demand
  bool stopping_ = false;                         // guarded by mutex_
  std::vector<HandlerSleeper*> sleepers_;         // asleep, the last to sleep at the back; guarded by mutex_
  std::atomic<size_t> queued_{0};                 // waitList_.size(), read without the mutex (lookers, waitForRoom)
  std::atomic<bool> stoppingFlag_{false};         // stopping_, read without the mutex
  std::atomic<int> lookers_{0};                   // handlers looking for work before they sleep

  // Threads handling datagrams now: each thread counts itself in and out in its own slot, off
  // the lines that every handler reads (stoppingFlag_) and the receivers write.
  PerThread<std::atomic<int>> busy_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex joinMutex_;  // one stop() joins at a time
  std::vector<std::unique_ptr<MsgHandler>> handlers_;  // last: stopped first
};

}  // namespace tracker
