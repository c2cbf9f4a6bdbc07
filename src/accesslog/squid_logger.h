// The access log: for every download report, up to two lines in the native
// proxy access-log format (bytes from other peers as hits, bytes from the origin
// server as misses), and the daily rotation of the log into numbered generations,
// driven by its own Timer.
//
// fileMutex_ serialises the writing of lines with the rotation. Once startWriter() has run,
// handlers only format their lines and queue them (queueMutex_, held to push), and a writer
// thread of the logger's own appends them, so no handler waits on the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "accesslog/timer.h"
#include "db/records.h"
#include "protocol/content_msgs.h"
#include "protocol/peer.h"
#include "base/clock.h"
#include "base/thread.h"

namespace tracker {

// A local time of day.
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local time of day now.
TimeOfDay localTimeOfDay();

// Where the access log reads the time; tests give fixed readings.
struct AccessLogClock {
  std::function<int64_t()> millis = [] { return nowMillis(); };
  std::function<TimeOfDay()> timeOfDay = [] { return localTimeOfDay(); };
};

class SquidLogger : public TimerTask {
 public:
  static constexpr int32_t kDefaultInterval = 86400000;
  static constexpr int32_t kDefaultMaxLogs = 7;

  SquidLogger(std::string fileName, MediaCatalog& catalog, AccessLogClock clock = {});
  ~SquidLogger() override;
  SquidLogger(const SquidLogger&) = delete;
  SquidLogger& operator=(const SquidLogger&) = delete;

  // Both are read by start() and rotate(); set them before start().
  void setInterval(int32_t milliseconds) { interval_ = milliseconds; }
  void setMaxLogs(int32_t count) { maxLogs_ = count; }

  // Starts the rotation timer, first due at 23:59:59 local time, and opens the log.
  void start();
  // From now on lines go through a queue of at most capacity lines to a writer thread. A
  // full queue makes the caller wait: access lines are records, none is dropped.
  void startWriter(size_t capacity = 65536);
  // Returns once every line queued so far is in the file.
  void flush();

  // Writes the access-log lines of one download report (none, one or two).
  void log(const UpdateMsg& update);

  // The same from plain values: the reporting peer, the file, the
  // report's status, the bytes it received from other peers and its file length.
  // Status 2 gives a hit line; status 1 a hit line when peers sent anything and a
  // miss line when the origin had to send the rest; other statuses nothing.
  void log(const Peer& peer, const FileId& file, int status, uint64_t bytesFromPeers,
           uint32_t fileLength);

  // Closes the log, renumbers the generations once the first rotation time has
  // passed, and opens a fresh log.
  void rotate();

  // Closes the file and opens it again under its name (after logrotate moved it away);
  // no generations are renumbered. True when it is open again.
  bool reopenFile();

  // The timer's action: rotate, then keep the timer running.
  void run() override;

  // The rotation timer; null before start().
  const Timer* getTimer() const { return timer_.get(); }

  // Access lines appended to the file so far, and rotations done; readable from any thread.
  uint64_t linesWritten() const { return linesWritten_.load(std::memory_order_relaxed); }
  uint64_t rotations() const { return rotations_.load(std::memory_order_relaxed); }

  // Milliseconds from the given time of day to 23:59:59.
  static int32_t delayToEndOfDay(const TimeOfDay& now);

 private:
  class Writer;

  void reopen(bool renumberWhenDue);
  void renumberGenerations();
  std::string generation(int32_t n) const;
  // Appends the lines and closes the file again; nothing when it cannot be opened.
  void writeLines(const std::vector<std::string>& lines);

  int32_t interval_ = kDefaultInterval;
  int32_t maxLogs_ = kDefaultMaxLogs;
  std::unique_ptr<Timer> timer_;
  std::string fileName_;
  std::unique_ptr<std::ofstream> out_;

  MediaCatalog& catalog_;
  AccessLogClock clock_;
  std::mutex fileMutex_;  // guards out_ and the files on disk

  std::mutex queueMutex_;
  std::condition_variable queued_;  // lines queued, or stopping
  std::condition_variable room_;    // lines taken or written
  std::deque<std::string> queue_;   // guarded by queueMutex_
  size_t capacity_ = 0;             // guarded by queueMutex_
  uint64_t queuedTotal_ = 0;        // guarded by queueMutex_
  uint64_t writtenTotal_ = 0;       // guarded by queueMutex_
  bool stopping_ = false;           // guarded by queueMutex_
  std::unique_ptr<Writer> writer_;
  std::atomic<uint64_t> linesWritten_{0};
  std::atomic<uint64_t> rotations_{0};
};

}  // namespace tracker
