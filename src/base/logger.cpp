#include "base/logger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <filesystem>
#include <utility>

#include "base/console_writer.h"

namespace tracker {

namespace {
bool readable(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}
// The outermost EchoBatch open on this thread, and the echoes it has collected.
thread_local Logger::EchoBatch* tlsBatch = nullptr;
thread_local std::string tlsBatchText;
}  // namespace

const char* logLevelName(int level) {
  switch (level) {
    case kMessage: return "MESSAGE";
    case kStats: return "STATS";
    case kInfo: return "INFO";
    case kWarning: return "WARNING";
    case kSevere: return "SEVERE";
    default: return "UNKNOWN";
  }
}

Logger::Logger(const std::string& base, int threshold)
    : fileName_(uniqueFileName(base)), threshold_(threshold) {
  fd_ = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

Logger::~Logger() {
  console_.reset();
  if (fd_ >= 0) ::close(fd_);
}

Logger::EchoBatch::EchoBatch(Logger& log) : log_(log), nested_(tlsBatch != nullptr) {
  if (nested_) return;
  tlsBatchText.clear();
  tlsBatch = this;
}

Logger::EchoBatch::~EchoBatch() {
  if (nested_) return;
  tlsBatch = nullptr;
  if (lines_ > 0 && log_.console_) log_.console_->write(tlsBatchText, lines_);
  tlsBatchText.clear();  // keeps its capacity for the thread's next message
}

void Logger::startConsoleWriter(size_t capacity) {
  if (console_) return;
  console_ = std::make_unique<ConsoleWriter>(consoleOut_, capacity, [this](uint64_t dropped) {
    warning(std::to_string(dropped) + " console lines dropped");
  });
}

void Logger::flushConsole() {
  if (console_) console_->flush();
}

uint64_t Logger::consoleLinesDropped() const { return console_ ? console_->dropped() : 0; }

void Logger::echo(std::string_view line) {
  if (console_) {
    // Another logger's batch is not ours.
    if (tlsBatch && &tlsBatch->log_ == this) {
      tlsBatchText.append(line);
      ++tlsBatch->lines_;
      return;
    }
    console_->write(line, 1);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), consoleOut_);
  std::fflush(consoleOut_);
}

std::string Logger::uniqueFileName(const std::string& base) {
  if (!readable(base)) return base;
  for (unsigned long n = 1;; ++n) {
    std::string candidate = base + "." + std::to_string(n);
    if (!readable(candidate)) return candidate;
  }
}

void Logger::write(int level, std::initializer_list<std::string_view> parts) {
  if (!wants(level)) return;
  append(level, parts);
}

void Logger::append(int level, std::initializer_list<std::string_view> parts) {
  if (fd_ < 0) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  // The whole entry in one buffer and one write: O_APPEND places each write at the end as
  // a unit, so entries of different threads never interleave and nobody waits for a lock.
  thread_local std::string entry;
  char head[40];
  const int n = std::snprintf(head, sizeof head, "%" PRId64 "|%s|", ms, logLevelName(level));
  entry.assign(head, static_cast<size_t>(n));
  for (std::string_view part : parts) entry.append(part);
  entry.append("\n\n");
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    const ssize_t w = ::write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // a full disk or a closed file: the log is best effort
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void Logger::info(std::initializer_list<std::string_view> parts) {
  if (quietConsole_) {
    write(kInfo, parts);
    return;
  }
  thread_local std::string line;
  line.clear();
  for (std::string_view part : parts) line.append(part);
  line += '\n';
  echo(line);
  write(kInfo, parts);
}

void Logger::severe(const std::string& text) {
  echo("LOGGER: SEVERE " + text + "\n");
  write(kSevere, text);
}

}  // namespace tracker

namespace tracker {

void Logger::alert(const std::string& text) {
  echo("LOGGER: WARNING " + text + "\n");
  append(kWarning, {std::string_view(text)});
}

bool Logger::reopen() {
  if (fd_ < 0) return false;
  const int fresh = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fresh < 0) return false;
  // dup2 swaps the file behind the descriptor number in one step: a writer on another
  // thread never sees a closed or reused descriptor.
  const bool swapped = ::dup2(fresh, fd_) >= 0;
  ::close(fresh);
  return swapped;
}

std::vector<std::string> Logger::pruneOldFiles(const std::string& base, int keep, const std::string& current) {
  namespace fs = std::filesystem;
  const fs::path basePath(base);
  const fs::path dir = basePath.has_parent_path() ? basePath.parent_path() : fs::path(".");
  const std::string prefix = basePath.filename().string() + ".";
  std::vector<std::pair<fs::file_time_type, fs::path>> old;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The base name itself is an earlier run's log too (the first one).
    const bool numbered = name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                          std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                                      [](char ch) { return ch >= '0' && ch <= '9'; });
    if (!numbered && name != basePath.filename().string()) continue;
    std::error_code sameError;
    if (fs::equivalent(it->path(), fs::path(current), sameError)) continue;
    std::error_code timeError;
    const auto when = fs::last_write_time(it->path(), timeError);
    if (!timeError) old.emplace_back(when, it->path());
  }
  std::vector<std::string> removed;
  if (old.size() <= static_cast<size_t>(std::max(0, keep))) return removed;
  std::sort(old.begin(), old.end());  // oldest first
  const size_t excess = old.size() - static_cast<size_t>(std::max(0, keep));
  for (size_t i = 0; i < excess; ++i) {
    std::error_code removeError;
    if (fs::remove(old[i].second, removeError)) removed.push_back(old[i].second.string());
  }
  return removed;
}

}  // namespace tracker
