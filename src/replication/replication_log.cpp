/*
 * Formats time-stamped entries and writes them to one stdio stream under a named lock. A keyed
 * text passes through a per-key table first: its first use in a period is written, later ones only
 * raise a counter, and ending the period turns the counters into summary lines. The table has its
 * own mutex, released before the stream lock is taken, so slow output does not hold up the
 * counting.
 */
#include "replication/replication_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace tracker {

namespace {
// Built before main runs, so the first channel never races to create it.
struct StandardLogInit {
  StandardLogInit() { ReplicationLog::standard(); }
} standardLogInit;

// The path standard error was opened from, when it is a regular file.
std::string standardErrorPath() {
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  char target[PATH_MAX] = {0};
  const ssize_t n = readlink("/proc/self/fd/2", target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') return "";
  return std::string(target, static_cast<size_t>(n));
}
}  // namespace

ReplicationLog::ReplicationLog(std::FILE* out, std::string reopenPath)
    : out_(out), mutex_(makeLockName()), reopenPath_(std::move(reopenPath)) {}

ReplicationLog& ReplicationLog::standard() {
  static ReplicationLog* log = new ReplicationLog(stderr, standardErrorPath());  // never destroyed: used until exit
  return *log;
}

std::string ReplicationLog::makeLockName() {
  // Seeded with the current time; a private generator so the process-wide rand()
  // sequence of the matching strategies is left alone.
  static std::minstd_rand generator(
      static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  static std::mutex generatorMutex;
  std::lock_guard<std::mutex> guard(generatorMutex);
  return std::to_string(generator()) + "-logger-mutex";
}

void ReplicationLog::write(char lead, const std::string& text, int key) {
  if (key >= 0) {
    std::lock_guard<std::mutex> guard(periodsMutex_);
    // try_emplace leaves an existing entry untouched, so the lead of the first write is kept. The
    // count starts at 0 because that write is not a repeat: three equal calls end with a count of
    // 2.
    auto [it, fresh] = periods_[key].try_emplace(text, Repeats{lead, 0});
    if (!fresh) {
      ++it->second.count;
      return;
    }
  }
  writeEntry(lead, text);
}

void ReplicationLog::endPeriod(int key) {
  std::vector<std::pair<char, std::string>> summaries;
  {
    std::lock_guard<std::mutex> guard(periodsMutex_);
    auto found = periods_.find(key);
    if (found == periods_.end()) return;
    for (const auto& [text, repeats] : found->second) {
      if (repeats.count == 0) continue;
      std::string line = text;
      const bool newline = !line.empty() && line.back() == '\n';
      // The line feed is taken off and put back after the suffix, so the count stays on the line
      // it belongs to.
      if (newline) line.pop_back();
      line += " (repeated " + std::to_string(repeats.count) + " more times)";
      if (newline) line += '\n';
      summaries.emplace_back(repeats.lead, std::move(line));
    }
    periods_.erase(found);
  }
  for (const auto& [lead, line] : summaries) writeEntry(lead, line);
}

bool ReplicationLog::reopen() {
  if (reopenPath_.empty()) return false;
  // Opened before the lock is taken, so a failure here leaves the current stream in use.
  const int fd = ::open(reopenPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  openutils::ScopedLock hold(mutex_.getName());
  // Buffered text must reach the old file before dup2 points the same descriptor number at the new
  // one.
  std::fflush(out_);
  const bool ok = ::dup2(fd, fileno(out_)) >= 0;
  ::close(fd);
  return ok;
}

void ReplicationLog::writeEntry(char lead, const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32] = {0};
  if (ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
  std::string entry;
  entry.reserve(text.size() + 24);
  entry += '\n';
  entry += lead;
  // The first 19 characters, as in "Thu Jan  1 00:00:00", leave out the year and ctime's own line
  // feed; an empty stamp adds nothing.
  entry.append(stamp, std::min<size_t>(19, std::char_traits<char>::length(stamp)));
  entry += "  ";
  entry += text;
  openutils::ScopedLock hold(mutex_.getName());
  std::fwrite(entry.data(), 1, entry.size(), out_);
  std::fflush(out_);
}

}  // namespace tracker
