// The tracker's diagnostic log: one text file, one time-stamped entry per event,
// entries below the configured threshold dropped; INFO and SEVERE also echo to stdout.
#pragma once

#include <cstdio>
#include <string>

namespace tracker {

enum LogLevel : int { kMessage = 0, kStats = 1, kInfo = 2, kWarning = 3, kSevere = 4 };

const char* logLevelName(int level);

class Logger {
 public:
  // Opens uniqueFileName(base) for appending. threshold is DEBUG_LEVEL.
  Logger(const std::string& base, int threshold);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // base itself when no such file can be read, else the first base.N (N = 1, 2, ...) that cannot.
  static std::string uniqueFileName(const std::string& base);

  // True when an entry of this level would reach the file: callers check it before
  // building an expensive text, so logging below the threshold costs nothing.
  bool wants(int level) const { return file_ != nullptr && level >= threshold_; }

  void write(int level, const std::string& text);
  void message(const std::string& text) { write(kMessage, text); }
  void stats(const std::string& text) { write(kStats, text); }
  void info(const std::string& text);
  void warning(const std::string& text) { write(kWarning, text); }
  void severe(const std::string& text);

  const std::string& fileName() const { return fileName_; }
  int threshold() const { return threshold_; }

 private:
  std::FILE* file_ = nullptr;
  std::string fileName_;
  int threshold_;
};

}  // namespace tracker
