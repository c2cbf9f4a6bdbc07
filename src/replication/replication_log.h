// The replication log: time-stamped console entries written by the tracker channels
// and the replication handler. Each entry is built in full and written as one unit
// under the log's own named lock, so entries of different threads never interleave.
//
// Lines about one other tracker carry its index as a key. While that tracker stays in one
// state (down, refusing connects) its channel is replaced every poll and would write the
// same lines every time: a keyed line is therefore written once per period, its repeats are
// counted, and the handler ends the period when the tracker's state changes, which writes
// each suppressed line once more with its count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "base/thread.h"

namespace tracker {

class ReplicationLog {
 public:
  // Lead characters that tell channel entries from handler entries.
  static constexpr char kChannelLead = '\t';
  static constexpr char kHandlerLead = ' ';

  // Writes to out (not owned; it must outlive the log). reopenPath: the name out was opened
  // from, for reopen(); empty: out cannot be reopened.
  explicit ReplicationLog(std::FILE* out, std::string reopenPath = "");
  ReplicationLog(const ReplicationLog&) = delete;
  ReplicationLog& operator=(const ReplicationLog&) = delete;

  // The process-wide log on standard error.
  static ReplicationLog& standard();

  // Writes one entry: a line feed, the lead character, the first 19 characters of the
  // ctime text of the current local time, two blanks, then text exactly as given
  // (callers end it with a line feed). With a key of 0 or more, a text already written
  // under that key in its current period is only counted.
  void write(char lead, const std::string& text, int key = -1);
  // Ends the key's period: every text repeated in it is written once more as
  // "<text> (repeated N more times)", and from now on each text is written again once.
  void endPeriod(int key);

  // Opens the reopen path again in place of the stream (after a rotation moved the file
  // away); for the standard log that is the file standard error was at start-up, if it was a
  // regular file. False when there is nothing to reopen or the open failed.
  bool reopen();
  // The name reopen() opens; empty when there is none (standard error was not a file).
  const std::string& reopenPath() const { return reopenPath_; }

  const std::string& lockName() const { return mutex_.getName(); }

 private:
  static std::string makeLockName();
  void writeEntry(char lead, const std::string& text);

  std::FILE* out_;
  openutils::Mutex mutex_;
  // The name standard error had when the standard log was made; empty: not a regular file.
  std::string reopenPath_;
  struct Repeats {
    char lead;
    uint64_t count;
  };
  std::mutex periodsMutex_;
  std::map<int, std::map<std::string, Repeats>> periods_;  // guarded by periodsMutex_
};

}  // namespace tracker
