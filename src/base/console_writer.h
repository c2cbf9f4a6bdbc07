// ConsoleWriter writes console lines in order on a thread of its own, so that the threads
// that produce them never wait on standard output. Lines come in pieces of one or more
// whole lines. Its queue is bounded in lines and in bytes: a piece that does not fit is
// dropped whole and its lines counted, and once the queue has drained the owner is told how
// many were lost (the logger reports them). Pieces are written whole, never interleaved. The
// byte bound keeps a burst's backlog from growing the heap: freed, it would stay resident.
// Pieces are copied into one text buffer that the writer swaps for its own, so no piece
// allocated on a producer's thread is ever freed on the writer's (cross-thread frees take
// the producer's malloc arena lock, against that producer).
// After each write the writer lingers a few milliseconds and lets the pieces gather before
// the next one, so that a busy spell costs the producers no wake-up calls and the writer one
// write per linger; a queue half full, a flush or the stop ends the linger early.
//
// The queue and the drop count are guarded by mutex_; the output stream is used by the
// writer thread alone while the writer runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/thread.h"

namespace tracker {

class ConsoleWriter : public openutils::Thread {
 public:
  // onDrained is called on the writer thread with the number of lines dropped since the
  // last call, when the queue has emptied after drops.
  // capacity: lines that may wait; capacityBytes: their bytes (a piece always fits an empty queue).
  ConsoleWriter(std::FILE* out, size_t capacity, std::function<void(uint64_t)> onDrained,
                size_t capacityBytes = kDefaultCapacityBytes);
  static constexpr size_t kDefaultCapacityBytes = 1 << 20;
  // Writes everything still queued, then stops.
  ~ConsoleWriter() override;

  // Queues a piece of `lines` whole lines (line feeds included). False when it was dropped.
  bool write(std::string_view piece, size_t lines = 1);
  // Returns once every line queued before the call has been written.
  void flush();
  uint64_t dropped() const;
  // Writes made so far (each takes whatever was queued).
  uint64_t writes() const;

  static constexpr auto kLinger = std::chrono::milliseconds(5);

 protected:
  void run() override;

 private:
  std::FILE* out_;
  const size_t capacity_;
  const size_t capacityBytes_;
  std::function<void(uint64_t)> onDrained_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // work queued, or stopping
  std::condition_variable written_;  // a batch went out
  std::string queue_;                // the queued pieces end to end; guarded by mutex_
  size_t queuedLines_ = 0;           // lines in queue_; guarded by mutex_
  uint64_t queuedTotal_ = 0;         // lines ever queued; guarded by mutex_
  uint64_t writtenTotal_ = 0;        // lines ever written; guarded by mutex_
  uint64_t droppedSinceReport_ = 0;  // guarded by mutex_
  uint64_t droppedTotal_ = 0;        // guarded by mutex_
  uint64_t writes_ = 0;              // guarded by mutex_
  int flushWaiters_ = 0;             // guarded by mutex_
  bool idle_ = false;                // waiting on an empty queue, no linger; guarded by mutex_
  bool lingering_ = false;           // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_

  bool halfFullLocked() const { return queuedLines_ * 2 >= capacity_ || queue_.size() * 2 >= capacityBytes_; }
};

}  // namespace tracker
