#include "base/console_writer.h"

namespace tracker {

ConsoleWriter::ConsoleWriter(std::FILE* out, size_t capacity, std::function<void(uint64_t)> onDrained,
                             size_t capacityBytes)
    : Thread("ConsoleWriter"),
      out_(out),
      capacity_(capacity),
      capacityBytes_(capacityBytes),
      onDrained_(std::move(onDrained)) {
  start();
}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  join();
}

bool ConsoleWriter::write(std::string_view piece, size_t lines) {
  bool wake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool tooLong = !queue_.empty() && queue_.size() + piece.size() > capacityBytes_;
    if (queuedLines_ + lines > capacity_ || tooLong) {
      droppedSinceReport_ += lines;
      droppedTotal_ += lines;
      return false;
    }
    const bool wasHalfFull = halfFullLocked();
    queuedLines_ += lines;
    queue_.append(piece);
    queuedTotal_ += lines;
    // The writer takes all of the queue when it wakes: an idle one needs waking for the
    // first piece, a lingering one only once the queue passes half full.
    wake = idle_ || (lingering_ && !wasHalfFull && halfFullLocked());
  }
  if (wake) wake_.notify_one();
  return true;
}

void ConsoleWriter::flush() {
  std::unique_lock<std::mutex> guard(mutex_);
  const uint64_t target = queuedTotal_;
  if (writtenTotal_ >= target) return;
  ++flushWaiters_;
  wake_.notify_one();  // ends a linger
  written_.wait(guard, [&] { return writtenTotal_ >= target || stopping_; });
  --flushWaiters_;
}

uint64_t ConsoleWriter::writes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writes_;
}

uint64_t ConsoleWriter::dropped() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return droppedTotal_;
}

void ConsoleWriter::run() {
  std::string text;  // swapped with queue_: the two buffers keep their capacity
  bool wrote = false;
  for (;;) {
    uint64_t report = 0;
    size_t lines = 0;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      if (wrote) {
        lingering_ = true;
        wake_.wait_for(guard, kLinger, [&] { return stopping_ || flushWaiters_ > 0 || halfFullLocked(); });
        lingering_ = false;
      }
      idle_ = true;
      wake_.wait(guard, [&] { return !queue_.empty() || stopping_; });
      idle_ = false;
      if (queue_.empty() && stopping_) return;
      text.clear();
      text.swap(queue_);
      lines = queuedLines_;
      queuedLines_ = 0;
    }
    // One write for the whole batch rather than one per stdio buffer's worth.
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    wrote = true;
    // A piece larger than the bound had the buffer grow past it: give that memory back.
    if (text.capacity() > 2 * capacityBytes_) std::string().swap(text);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++writes_;
      writtenTotal_ += lines;
      if (queue_.empty() && droppedSinceReport_ > 0) {
        report = droppedSinceReport_;
        droppedSinceReport_ = 0;
      }
    }
    written_.notify_all();
    if (report > 0 && onDrained_) onDrained_(report);
  }
}

}  // namespace tracker
