#include "accesslog/squid_logger.h"

#include <ctime>
#include <filesystem>
#include <vector>

#include "accesslog/access_line.h"

namespace tracker {

namespace fs = std::filesystem;

TimeOfDay localTimeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
}

SquidLogger::SquidLogger(std::string fileName, MediaCatalog& catalog, AccessLogClock clock)
    : fileName_(std::move(fileName)), catalog_(catalog), clock_(std::move(clock)) {}

// Appends queued lines on a thread of its own.
class SquidLogger::Writer : public openutils::Thread {
 public:
  explicit Writer(SquidLogger& owner) : Thread("SquidLogWriter"), owner_(owner) { start(); }
  ~Writer() override { join(); }

  void run() override {
    std::vector<std::string> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(owner_.queueMutex_);
        owner_.queued_.wait(guard, [&] { return !owner_.queue_.empty() || owner_.stopping_; });
        if (owner_.queue_.empty()) return;  // stopping, and everything is written
        batch.assign(std::make_move_iterator(owner_.queue_.begin()), std::make_move_iterator(owner_.queue_.end()));
        owner_.queue_.clear();
      }
      owner_.room_.notify_all();
      owner_.writeLines(batch);
      {
        std::lock_guard<std::mutex> guard(owner_.queueMutex_);
        owner_.writtenTotal_ += batch.size();
      }
      owner_.room_.notify_all();
      batch.clear();
    }
  }

 private:
  SquidLogger& owner_;
};

// The timer and the writer work on this object's members; they have to end first. Queued
// lines are written before the writer ends.
SquidLogger::~SquidLogger() {
  if (timer_) timer_->stop();
  {
    std::lock_guard<std::mutex> guard(queueMutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  writer_.reset();
}

void SquidLogger::startWriter(size_t capacity) {
  std::lock_guard<std::mutex> guard(queueMutex_);
  if (writer_) return;
  capacity_ = capacity > 0 ? capacity : 1;
  writer_ = std::make_unique<Writer>(*this);
}

void SquidLogger::flush() {
  std::unique_lock<std::mutex> guard(queueMutex_);
  const uint64_t target = queuedTotal_;
  room_.wait(guard, [&] { return writtenTotal_ >= target || !writer_; });
}

int32_t SquidLogger::delayToEndOfDay(const TimeOfDay& now) {
  return (86399 - (3600 * now.hour + 60 * now.minute + now.second)) * 1000;
}

void SquidLogger::start() {
  if (timer_) return;
  timer_ = std::make_unique<Timer>(*this, interval_, delayToEndOfDay(clock_.timeOfDay()));
  timer_->setRunning(true);
  timer_->start();
  // Only opens the log: even when started right at the rotation time, a log
  // that is already there is appended to rather than renumbered.
  reopen(false);
}

void SquidLogger::rotate() {
  reopen(true);
  rotations_.fetch_add(1, std::memory_order_relaxed);
}

bool SquidLogger::reopenFile() {
  reopen(false);
  std::lock_guard<std::mutex> hold(fileMutex_);
  return out_ && out_->is_open();
}

void SquidLogger::run() {
  rotate();
  timer_->setRunning(true);
}

std::string SquidLogger::generation(int32_t n) const { return fileName_ + "." + std::to_string(n); }

void SquidLogger::reopen(bool renumberWhenDue) {
  std::lock_guard<std::mutex> hold(fileMutex_);
  if (out_ && out_->is_open()) out_->close();
  const bool due = renumberWhenDue && timer_ && timer_->getInitialDelay() == 0;
  if (due && std::ifstream(fileName_).is_open()) renumberGenerations();
  out_ = std::make_unique<std::ofstream>(fileName_, std::ios::out | std::ios::app);
}

// Failed deletes and renames are passed over; the next open appends to whatever
// file then carries the log's name.
void SquidLogger::renumberGenerations() {
  std::error_code ec;
  for (int32_t k = maxLogs_ - 1; fs::exists(generation(k), ec); ++k) {
    // A generation that cannot be deleted would otherwise be found again forever.
    if (!fs::remove(generation(k), ec)) break;
  }
  for (int32_t n = maxLogs_ - 2; n >= 1; --n) {
    if (fs::exists(generation(n), ec)) fs::rename(generation(n), generation(n + 1), ec);
  }
  fs::rename(fileName_, generation(1), ec);
}

void SquidLogger::writeLines(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> hold(fileMutex_);
  if (!out_) out_ = std::make_unique<std::ofstream>();
  if (!out_->is_open()) {
    out_->clear();
    out_->open(fileName_, std::ios::out | std::ios::app);
    if (!out_->is_open()) return;
  }
  uint64_t written = 0;
  for (const std::string& line : lines) {
    *out_ << line;
    out_->flush();
    // The empty stand-in of a report without lines is no line.
    if (!line.empty() && *out_) ++written;
  }
  out_->close();
  linesWritten_.fetch_add(written, std::memory_order_relaxed);
}

void SquidLogger::log(const UpdateMsg& update) {
  uint64_t bytesFromPeers = 0;
  for (const TrafficStats& record : update.getStats()) bytesFromPeers += record.rcvDataByte;
  log(update.getReqPeer(), update.getReqmedia(), update.getStatus(), bytesFromPeers,
      update.getFileLength());
}

void SquidLogger::log(const Peer& peer, const FileId& file, int status, uint64_t bytesFromPeers,
                      uint32_t fileLength) {
  AccessLine line;
  line.timeMillis = clock_.millis();
  line.clientAddr = peer.getPublicEndpoint().addr;
  const std::vector<MediaData> rows = catalog_.getMedia(file);
  if (rows.size() == 1) {
    line.url = rows[0].url;
    line.bytes = static_cast<uint32_t>(rows[0].file_length);
    line.type = rows[0].enc_type;
  } else {
    line.url = "Unknown";
    line.bytes = 0;
    line.type = "Unknown";
  }
  line.originHost = originHostOf(line.url);

  std::vector<std::string> lines;
  if (status == 2) {
    line.hit = true;
    lines.push_back(formatAccessLine(line));
  } else if (status == 1) {
    if (bytesFromPeers > 0) {
      line.hit = true;
      lines.push_back(formatAccessLine(line));
    }
    if (static_cast<int64_t>(fileLength) - static_cast<int64_t>(bytesFromPeers) > 0) {
      line.hit = false;
      lines.push_back(formatAccessLine(line));
    }
  }

  // A report without a line still opens and closes the file: an empty line stands for it.
  if (lines.empty()) lines.emplace_back();
  {
    std::unique_lock<std::mutex> guard(queueMutex_);
    if (writer_) {
      room_.wait(guard, [&] { return queue_.size() < capacity_ || stopping_; });
      for (std::string& l : lines) queue_.push_back(std::move(l));
      queuedTotal_ += lines.size();
      guard.unlock();
      queued_.notify_one();
      return;
    }
  }
  writeLines(lines);
}

}  // namespace tracker
