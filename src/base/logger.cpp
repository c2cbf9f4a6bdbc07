#include "base/logger.h"

#include <sys/time.h>

#include <cinttypes>

#include "base/thread.h"

namespace tracker {

namespace {
bool readable(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}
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
  file_ = std::fopen(fileName_.c_str(), "a");
}

Logger::~Logger() {
  if (file_) std::fclose(file_);
}

std::string Logger::uniqueFileName(const std::string& base) {
  if (!readable(base)) return base;
  for (unsigned long n = 1;; ++n) {
    std::string candidate = base + "." + std::to_string(n);
    if (!readable(candidate)) return candidate;
  }
}

void Logger::write(int level, const std::string& text) {
  if (!wants(level)) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  openutils::ScopedLock guard(openutils::locks::kLogger);
  std::fprintf(file_, "%" PRId64 "|%s|", ms, logLevelName(level));
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void Logger::info(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  write(kInfo, text);
}

void Logger::severe(const std::string& text) {
  std::fputs("LOGGER: SEVERE ", stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  write(kSevere, text);
}

}  // namespace tracker
