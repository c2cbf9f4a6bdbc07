#include "base/logger.h"

#include <sys/time.h>

#include <cinttypes>

#include "base/console_writer.h"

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
  console_.reset();
  if (file_) std::fclose(file_);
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

void Logger::echo(std::string line) {
  if (console_) {
    console_->write(std::move(line));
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

void Logger::write(int level, const std::string& text) {
  if (!wants(level)) return;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  std::lock_guard<std::mutex> guard(mutex_);
  std::fprintf(file_, "%" PRId64 "|%s|", ms, logLevelName(level));
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void Logger::info(const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  echo(std::move(line));
  write(kInfo, text);
}

void Logger::severe(const std::string& text) {
  echo("LOGGER: SEVERE " + text + "\n");
  write(kSevere, text);
}

}  // namespace tracker
