// Counts the bytes of every datagram received and sent, and writes an "Overhead | " STATS
// line on every 100th datagram counted (both directions together).
#pragma once

#include <cstdint>
#include <mutex>

namespace tracker {

class Logger;

class TrafficCounters {
 public:
  explicit TrafficCounters(Logger& log) : log_(log) {}
  // For tests of long runs: start from a given count, as if that many datagrams had passed.
  void setMessageCountForTest(uint64_t count);
  void addReceivedBytes(int32_t size) { add(size, true); }
  void addSentBytes(int32_t size) { add(size, false); }

  int64_t bytesReceived() const;
  int64_t bytesSent() const;
  uint64_t messageCount() const;

 private:
  void add(int32_t size, bool received);

  Logger& log_;
  mutable std::mutex m_;
  int64_t bytesReceived_ = 0;
  int64_t bytesSent_ = 0;
  // 64-bit and unsigned: the count passes 2^31 within hours at full load, and wrapping a
  // signed counter is undefined. Sizes are never negative in practice, but a negative one
  // is still added as given, so the sums keep their signed form.
  uint64_t messageCount_ = 0;
};

}  // namespace tracker
