#include "peerservice/receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <vector>

#include "base/logger.h"
#include "peerservice/thread_pool.h"
#include "protocol/msg.h"

namespace tracker {

Receiver::Receiver(int index, UdpSocket& socket, ThreadPool& pool, Logger& log, DatagramProcessor* processor)
    : Thread("Receiver" + std::to_string(index)), socket_(socket), pool_(pool), log_(log), processor_(processor),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Receiver::~Receiver() {
  stop();
  join();
}

void Receiver::stop() {
  stopping_ = true;
  if (wake_.valid()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }
}

bool Receiver::waitReadable() {
  for (;;) {
    if (stopping_) return false;
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int r = ::poll(fds, wake_.valid() ? 2 : 1, 1000);
    if (r < 0 && errno != EINTR) return !stopping_;
    if (fds[0].revents != 0) return !stopping_;
  }
}

void Receiver::handleHere(const std::vector<ThreadPool::Incoming>& valid) {
  // One datagram record for the thread's life; its buffer grows to the longest datagram seen.
  thread_local Datagram d;
  // The batch's replies leave together once it is handled: one system call for all of them.
  // Busy for the batch, not per datagram: the count is shared by every thread.
  pool_.countBusy(1);
  processor_->beginBatch(socket_.fd());
  for (const ThreadPool::Incoming& in : valid) {
    if (stopping_) break;  // the rest of the batch is dropped, as waiting datagrams are
    if (d.bytes.size() < in.length) d.bytes.resize(in.length);
    std::memcpy(d.bytes.data(), in.data, in.length);
    d.length = in.length;
    d.from = in.from;
    d.socket = socket_.fd();
    processor_->handleDatagram(d);
  }
  processor_->endBatch();
  pool_.countBusy(-1);
}

void Receiver::groupBySender(std::vector<ThreadPool::Incoming>& batch, std::vector<uint64_t>& keys,
                             std::vector<ThreadPool::Incoming>& scratch) {
  // Two datagrams are grouped whatever their order.
  if (batch.size() < 3) return;
  keys.clear();
  for (size_t i = 0; i < batch.size(); ++i) {
    keys.push_back(endpointOrderKey(batch[i].from.addr, batch[i].from.port, i));
  }
  std::sort(keys.begin(), keys.end());
  scratch.clear();
  for (uint64_t k : keys) scratch.push_back(batch[placeOfKey(k)]);
  batch.swap(scratch);
}

void Receiver::run() {
  ReceiveBatch batch(kBatch, kBufferSize);
  std::vector<ThreadPool::Incoming> valid;
  valid.reserve(kBatch);
  std::vector<ThreadPool::Incoming> scratch;
  scratch.reserve(kBatch);
  std::vector<uint64_t> keys;
  keys.reserve(kBatch);
  // Empty looks at the socket since the last datagram; past a few, the receiver sleeps.
  int idle = 0;
  constexpr int kIdleLooks = 64;
  while (!stopping_) {
    // Handling here, nothing waits in the pool: a batch is bounded by the batch alone.
    const size_t room = processor_ ? kBatch : pool_.waitForRoom(std::chrono::milliseconds(200));
    if (room == 0) continue;
    // Under load the next datagram is already there: looking again for a few microseconds
    // keeps this thread off the socket's wait queue, which every reply sent through the
    // socket would otherwise have to lock to wake it.
    if (idle >= kIdleLooks) {
      if (!waitReadable()) break;
      idle = 0;
    }
    const int got = socket_.receiveBatch(batch, room);
    if (got == 0) {
      if (!processor_ && pool_.helpOnce()) {
        idle = 0;
        continue;
      }
      ++idle;
      for (int k = 0; k < 50; ++k) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
      continue;
    }
    idle = 0;
    if (got < 0) {
      log_.info("receiveMsg(): receivedSize=-1");
      log_.warning("ConnMgr() constructor: receiveMsg returned null");
      continue;
    }
    valid.clear();
    for (int i = 0; i < got; ++i) {
      const size_t length = batch.length(static_cast<size_t>(i));
      const uint8_t* data = batch.data(static_cast<size_t>(i));
      // A datagram longer than the buffer was cut: its full length breaks the rule.
      const bool fits = length <= kBufferSize;
      if (!fits || !Msg::checkDatagram(data, static_cast<int>(length))) {
        rejected_.fetch_add(1, std::memory_order_relaxed);
        log_.info("receiveMsg(): receivedSize=" + std::to_string(length));
        log_.warning("ConnMgr() constructor: receiveMsg returned null");
        continue;
      }
      valid.push_back({data, length, batch.source(static_cast<size_t>(i))});
    }
    received_.fetch_add(valid.size(), std::memory_order_relaxed);
    if (processor_) {
      handleHere(valid);
    } else {
      groupBySender(valid, keys, scratch);
      pool_.addWork(valid.data(), valid.size(), socket_.fd());
    }
  }
}

}  // namespace tracker
