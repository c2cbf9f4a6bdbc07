// Helpers for the replication tests: captured replication logs, free loopback ports,
// plain TCP sockets that stand in for another tracker, and a recording tracker state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "replication/replicated_state.h"
#include "replication/replication_log.h"
#include "base/unique_fd.h"
#include "support/test_util.h"

namespace reptest {

// Polls pred every 10 ms until it holds or timeoutMs has passed.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000);

// A replication log written to a file, readable while it is written.
class CapturedLog {
 public:
  explicit CapturedLog(const std::string& path);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  tracker::ReplicationLog& log() { return log_; }
  std::string text() const { return testutil::readFile(path_); }
  size_t count(const std::string& needle) const;
  bool contains(const std::string& needle) const { return count(needle) > 0; }
  // Waits until needle occurs at least times times.
  bool waitFor(const std::string& needle, size_t times = 1, int timeoutMs = 10000) const;

 private:
  std::string path_;
  std::FILE* file_;
  tracker::ReplicationLog log_;
};

// A port base b such that b+1 .. b+span are free on every loopback address right now.
int freePortBase(int span);
// A port nobody listens on at 127.0.0.1.
int unusedPort();

// Plain blocking TCP, bound to from, connected to to:port; invalid on failure.
tracker::UniqueFd tcpConnect(const std::string& from, const std::string& to, int port);
// A listening socket on addr:port; invalid on failure.
tracker::UniqueFd tcpListen(const std::string& addr, int port);
bool sendBytes(int fd, const std::string& data);
// Up to n bytes; fewer when the other side closes or timeoutMs passes without data.
std::string receiveBytes(int fd, size_t n, int timeoutMs = 5000);
// The header of a file message: type byte and 4-byte little-endian length.
std::string fileHeader(char type, uint32_t length);
// length bytes of varied content.
std::string sampleContent(size_t length, int seed);

// Records the calls the replication handler makes into the tracker's state.
class RecordingState : public tracker::ReplicatedState {
 public:
  RecordingState(std::string backupFile, std::string receivedFile, std::string savedContent);
  void saveState() override;
  void loadReceived() override;

  int saves() const { return saves_; }
  std::vector<std::string> loaded() const;

 private:
  std::string backupFile_;
  std::string receivedFile_;
  std::string savedContent_;
  std::atomic<int> saves_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> loaded_;
};

// Dotted loopback address of tracker i in the tests: 127.0.0.(i+1).
inline std::string trackerAddress(int i) { return "127.0.0." + std::to_string(i + 1); }

}  // namespace reptest
