// The tracker's diagnostic log: one text file, one time-stamped entry per event,
// entries below the configured threshold dropped; INFO and SEVERE also echo to stdout.
// Safe to call from any thread without a lock of its own: each entry goes to the file in a
// single write() on a descriptor opened for appending, so entries never interleave and the
// handlers never queue behind each other for the file. Console echoes are written at once,
// or, after startConsoleWriter(), in order by a writer thread of their own so that no
// caller waits on standard output; an EchoBatch hands one message's echoes over as one.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tracker {

class ConsoleWriter;

enum LogLevel : int { kMessage = 0, kStats = 1, kInfo = 2, kWarning = 3, kSevere = 4 };

const char* logLevelName(int level);

class Logger {
 public:
  // Opens uniqueFileName(base) for appending. threshold is DEBUG_LEVEL.
  Logger(const std::string& base, int threshold);
  // Writes the console lines still queued first.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // base itself when no such file can be read, else the first base.N (N = 1, 2, ...) that cannot.
  static std::string uniqueFileName(const std::string& base);

  // True when an entry of this level would reach the file: callers check it before
  // building an expensive text, so logging below the threshold costs nothing.
  bool wants(int level) const { return fd_ >= 0 && level >= threshold_; }

  void write(int level, const std::string& text) { write(level, {std::string_view(text)}); }
  // The entry is the parts end to end, built in a per-thread buffer: no text of its own.
  void write(int level, std::initializer_list<std::string_view> parts);
  void message(const std::string& text) { write(kMessage, text); }
  void stats(const std::string& text) { write(kStats, text); }
  void info(const std::string& text) { info({std::string_view(text)}); }
  void info(std::initializer_list<std::string_view> parts);
  void warning(const std::string& text) { write(kWarning, text); }
  void severe(const std::string& text);
  // A failure the operator must act on (a setting not taken, a port not bound): a WARNING
  // entry written whatever the threshold, echoed to the console as "LOGGER: WARNING text".
  // Callers say it once per episode.
  void alert(const std::string& text);

  // Opens the log file again under its name, for logrotate: after the file was moved away,
  // entries go to a new file of the old name. An entry written meanwhile goes whole to the
  // old or the new file. False (the old file kept) when the name cannot be opened.
  bool reopen();

  // Removes the oldest earlier logs (base itself and base.N, N a number; oldest by
  // modification time) so that at most keep of them remain, never the file current.
  // Returns the names removed.
  static std::vector<std::string> pruneOldFiles(const std::string& base, int keep, const std::string& current);

  const std::string& fileName() const { return fileName_; }
  int threshold() const { return threshold_; }

  // Where console echoes go (standard output unless set; set it before the first echo).
  void setConsole(std::FILE* out) { consoleOut_ = out; }
  // INFO entries are no longer echoed to the console (SEVERE ones still are); set it at start.
  void setQuietConsole(bool quiet) { quietConsole_ = quiet; }
  // From now on console echoes go through a bounded queue of this many lines to a writer
  // thread; lines that find it full are dropped, and a WARNING "N console lines dropped"
  // follows once it has drained.
  void startConsoleWriter(size_t capacity);
  // Waits until every echo queued so far is written (at once without a writer).
  void flushConsole();
  // Echo lines dropped since the writer started.
  uint64_t consoleLinesDropped() const;

  // While one lives on a thread, that thread's console echoes through this logger are
  // collected and queued to the writer as one piece when it ends, in their order: a join
  // echoes about a dozen lines, and one queue entry instead of a dozen keeps the handlers
  // off the writer's mutex. Scopes nest (the outermost one collects). Without a writer
  // thread echoes are written at once as before.
  class EchoBatch {
   public:
    explicit EchoBatch(Logger& log);
    ~EchoBatch();
    EchoBatch(const EchoBatch&) = delete;
    EchoBatch& operator=(const EchoBatch&) = delete;

   private:
    friend class Logger;
    Logger& log_;
    const bool nested_;  // inside another batch of this thread, which collects instead
    size_t lines_ = 0;
  };

 private:
  void echo(std::string_view line);
  // Writes one entry whatever the threshold.
  void append(int level, std::initializer_list<std::string_view> parts);

  int fd_ = -1;  // the log file, O_APPEND
  std::string fileName_;
  int threshold_;
  std::FILE* consoleOut_ = stdout;
  bool quietConsole_ = false;
  std::unique_ptr<ConsoleWriter> console_;
};

}  // namespace tracker
