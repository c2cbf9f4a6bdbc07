#include "replication/replication_log.h"

#include <chrono>
#include <ctime>
#include <algorithm>
#include <mutex>
#include <random>

namespace tracker {

namespace {
// Built before main runs, so the first channel never races to create it.
struct StandardLogInit {
  StandardLogInit() { ReplicationLog::standard(); }
} standardLogInit;
}  // namespace

ReplicationLog::ReplicationLog(std::FILE* out) : out_(out), mutex_(makeLockName()) {}

ReplicationLog& ReplicationLog::standard() {
  static ReplicationLog* log = new ReplicationLog(stderr);  // never destroyed: used until exit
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

void ReplicationLog::write(char lead, const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32] = {0};
  if (ctime_r(&now, stamp) == nullptr) stamp[0] = '\0';
  std::string entry;
  entry.reserve(text.size() + 24);
  entry += '\n';
  entry += lead;
  entry.append(stamp, std::min<size_t>(19, std::char_traits<char>::length(stamp)));
  entry += "  ";
  entry += text;
  openutils::ScopedLock hold(mutex_.getName());
  std::fwrite(entry.data(), 1, entry.size(), out_);
  std::fflush(out_);
}

}  // namespace tracker
