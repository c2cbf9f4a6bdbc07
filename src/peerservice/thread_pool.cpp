#include "peerservice/thread_pool.h"

#include <algorithm>
#include <cstring>

namespace tracker {

namespace {
// A fresh slot's buffer fits every ordinary datagram; a larger one grows it once.
constexpr size_t kInitialSlotBytes = 2048;
}  // namespace

MsgHandler::MsgHandler(int index, ThreadPool& pool) : Thread(std::to_string(index)), pool_(pool) {}

void MsgHandler::run() {
  Datagram* taken[kTake];
  while (const size_t n = pool_.getWork(sleeper_, taken, kTake)) pool_.handleTaken(taken, n);
}

void ThreadPool::handleTaken(Datagram* const* taken, size_t n) {
  countBusy(1);
  // Replies leave through the socket their datagram came in on: one batch per run of
  // datagrams from one socket.
  int socket = taken[0]->socket;
  processor_.beginBatch(socket);
  for (size_t i = 0; i < n; ++i) {
    if (stopping()) break;  // the rest are dropped, as waiting datagrams are
    if (taken[i]->socket != socket) {
      processor_.endBatch();
      socket = taken[i]->socket;
      processor_.beginBatch(socket);
    }
    processor_.handleDatagram(*taken[i]);
  }
  processor_.endBatch();
  countBusy(-1);
  done(taken, n);
}

bool ThreadPool::helpOnce() {
  if (queued_.load(std::memory_order_acquire) == 0 || stopping()) return false;
  Datagram* taken[MsgHandler::kTake];
  size_t n;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (waitList_.empty() || stopping_) return false;
    n = takeLocked(taken, MsgHandler::kTake, true);
  }
  if (n == 0) return false;
  roomAfterTake(n);
  handleTaken(taken, n);
  return true;
}

ThreadPool::ThreadPool(int threadCount, int queueLimit, DatagramProcessor& processor, int runningLimit)
    : queueLimit_(queueLimit > 0 ? static_cast<size_t>(queueLimit) : 0),
      runningLimit_(runningLimit > 0 ? static_cast<size_t>(runningLimit) : 0),
      threadCount_(threadCount > 0 ? static_cast<size_t>(threadCount) : 0),
      processor_(processor) {
  sleepers_.reserve(threadCount_);
  for (int i = 0; i < threadCount; ++i) handlers_.push_back(std::make_unique<MsgHandler>(i, *this));
  for (auto& h : handlers_) h->start();
}

ThreadPool::~ThreadPool() {
  stop();
  handlers_.clear();
}

void ThreadPool::stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    stoppingFlag_ = true;
    for (HandlerSleeper* s : sleepers_) s->wake.notify_one();
  }
  room_.notify_all();
  // Joined here, not when the pool goes: the caller goes on to save the state and destroy the
  // content map, the caches and the log, which a handler in the middle of a datagram still
  // uses. Joined while each handler is still whole, too: the base destructor's join would come
  // after the handler's part is gone, and a thread only just starting would then call the
  // base run().
  std::lock_guard<std::mutex> joining(joinMutex_);
  for (auto& h : handlers_) h->join();
}

bool ThreadPool::pushLocked(const uint8_t* data, size_t length, const Endpoint& from, int socket) {
  if (stopping_ || waitList_.size() >= queueLimit_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (free_.empty()) {
    slots_.push_back(std::make_unique<Datagram>());
    slots_.back()->bytes.resize(kInitialSlotBytes);
    free_.push_back(slots_.back().get());
  }
  Datagram* d = free_.back();
  free_.pop_back();
  if (d->bytes.size() < length) d->bytes.resize(length);
  std::memcpy(d->bytes.data(), data, length);
  d->length = length;
  d->from = from;
  d->socket = socket;
  waitList_.push_back(d);
  queued_.store(waitList_.size(), std::memory_order_release);
  return true;
}

size_t ThreadPool::chooseWakeLocked(size_t pushed, std::condition_variable** toWake) {
  // One handler per datagram at most: waking every sleeper for a batch would have them all
  // race for the list and most go back to sleep, at two context switches each.
  size_t n = std::min(pushed, sleepers_.size());
  if (runningLimit_ > 0) {
    const size_t awake = threadCount_ - std::min(sleepers_.size(), threadCount_);
    n = std::min(n, runningLimit_ > awake ? runningLimit_ - awake : size_t{0});
  }
  for (size_t i = 0; i < n; ++i) {
    HandlerSleeper* s = sleepers_.back();
    sleepers_.pop_back();  // counts as awake from now on, so the next push wakes no more than the limit
    s->woken = true;
    toWake[i] = &s->wake;
  }
  return n;
}

void ThreadPool::wake(std::condition_variable* const* toWake, size_t n) {
  // After the mutex is let go, so that the woken handler does not block on it at once. A
  // handler that saw woken before the call and went to sleep again takes it as spurious;
  // its condition lives as long as the pool.
  for (size_t i = 0; i < n; ++i) toWake[i]->notify_one();
}

bool ThreadPool::addWork(const uint8_t* data, size_t length, const Endpoint& from, int socket) {
  bool pushed;
  std::condition_variable* toWake[1];
  size_t n;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    pushed = pushLocked(data, length, from, socket);
    n = chooseWakeLocked(pushed ? 1 : 0, toWake);
  }
  wake(toWake, n);
  return pushed;
}

size_t ThreadPool::addWork(const Incoming* datagrams, size_t count, int socket) {
  size_t pushed = 0;
  // Room for the wake-ups of one batch; past that many, the handlers woken and those awake
  // take the rest as they finish, as they do past the running limit.
  constexpr size_t kMostWoken = 64;
  std::condition_variable* toWake[kMostWoken];
  size_t n;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < count; ++i) {
      if (pushLocked(datagrams[i].data, datagrams[i].length, datagrams[i].from, socket)) ++pushed;
    }
    n = chooseWakeLocked(std::min(pushed, kMostWoken), toWake);
  }
  wake(toWake, n);
  return pushed;
}

size_t ThreadPool::waitForRoom(std::chrono::milliseconds timeout) {
  // The receivers ask before every read: while there is room, without the handlers' mutex.
  // The figure may be a moment old, as it may be under the mutex once it is let go.
  if (const size_t waiting = queued_.load(std::memory_order_acquire); waiting < queueLimit_) {
    return queueLimit_ - waiting;
  }
  std::unique_lock<std::mutex> guard(mutex_);
  room_.wait_for(guard, timeout, [&] { return stopping_ || waitList_.size() < queueLimit_; });
  return waitList_.size() < queueLimit_ ? queueLimit_ - waitList_.size() : 0;
}

size_t ThreadPool::getWork(HandlerSleeper& sleeper, Datagram** out, size_t max) {
  // A short look before sleeping: under load the next datagram comes within microseconds,
  // and a handler that sleeps costs the receiver a system call to wake it. Only a few
  // handlers look at once; the others sleep at once, so idle handlers burn no cores.
  // Looking counts as running, so the running limit bounds the lookers too.
  const int maxLookers = runningLimit_ > 0 ? static_cast<int>(std::min<size_t>(4, runningLimit_)) : 4;
  constexpr auto kLook = std::chrono::microseconds(30);
  for (;;) {
    if (queued_.load(std::memory_order_acquire) == 0) {
      if (lookers_.fetch_add(1) < maxLookers) {
        const auto until = std::chrono::steady_clock::now() + kLook;
        for (int k = 0; queued_.load(std::memory_order_acquire) == 0 && !stopping(); ++k) {
#if defined(__x86_64__)
          __builtin_ia32_pause();
#endif
          if ((k & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
        }
      }
      lookers_.fetch_sub(1);
    }
    if (stopping()) return 0;
    size_t n;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      if (waitList_.empty() && !stopping_) {
        sleeper.woken = false;
        sleepers_.push_back(&sleeper);
        sleeper.wake.wait(guard, [&] { return stopping_ || sleeper.woken; });
        // Stopping wakes every sleeper and leaves them on the stack.
        if (!sleeper.woken) sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
        // Woken for datagrams that the awake handlers took meanwhile: look and sleep again.
        if (waitList_.empty() && !stopping_) continue;
      }
      if (stopping_) return 0;
      n = takeLocked(out, max);
    }
    roomAfterTake(n);
    return n;
  }
}

size_t ThreadPool::takeLocked(Datagram** out, size_t max, bool quickOnly) {
  // A share, not all: the handlers that may run split a long list between them, so that
  // taking several never leaves another handler idle while datagrams wait.
  const size_t share = std::max<size_t>(1, runningLimit_ > 0 ? runningLimit_ : threadCount_);
  const size_t most = std::clamp<size_t>(waitList_.size() / share, 1, max);
  size_t n = 0;
  for (; n < most; ++n) {
    if (quickOnly && processor_.mayBlock(*waitList_.front())) break;
    out[n] = waitList_.front();
    waitList_.pop_front();
  }
  queued_.store(waitList_.size(), std::memory_order_release);
  return n;
}

void ThreadPool::roomAfterTake(size_t n) {
  if (n == 0) return;
  if (n > 1) {
    room_.notify_all();
  } else {
    room_.notify_one();
  }
}

void ThreadPool::done(Datagram* const* datagrams, size_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  free_.insert(free_.end(), datagrams, datagrams + count);
}

int ThreadPool::busy() const {
  int n = 0;
  busy_.forEach([&](const std::atomic<int>& b) { n += b.load(std::memory_order_relaxed); });
  return n;
}

size_t ThreadPool::sleeping() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sleepers_.size();
}

size_t ThreadPool::waiting() {
  std::lock_guard<std::mutex> guard(mutex_);
  return waitList_.size();
}

}  // namespace tracker
