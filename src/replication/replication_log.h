// The replication log: time-stamped console entries written by the tracker channels
// and the replication handler. Each entry is built in full and written as one unit
// under the log's own named lock, so entries of different threads never interleave.
#pragma once

#include <cstdio>
#include <string>

#include "base/thread.h"

namespace tracker {

class ReplicationLog {
 public:
  // Lead characters that tell channel entries from handler entries.
  static constexpr char kChannelLead = '\t';
  static constexpr char kHandlerLead = ' ';

  // Writes to out (not owned; it must outlive the log).
  explicit ReplicationLog(std::FILE* out);
  ReplicationLog(const ReplicationLog&) = delete;
  ReplicationLog& operator=(const ReplicationLog&) = delete;

  // The process-wide log on standard error.
  static ReplicationLog& standard();

  // Writes one entry: a line feed, the lead character, the first 19 characters of the
  // ctime text of the current local time, two blanks, then text exactly as given
  // (callers end it with a line feed).
  void write(char lead, const std::string& text);

  const std::string& lockName() const { return mutex_.getName(); }

 private:
  static std::string makeLockName();

  std::FILE* out_;
  openutils::Mutex mutex_;
};

}  // namespace tracker
