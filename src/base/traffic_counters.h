// Counts the bytes of every datagram received and sent, and writes an "Overhead | " STATS
// line on every 100th datagram counted (both directions together). Lock-free: every handler
// counts every datagram, so a mutex here would be a lock that all of them share. The sums
// live in per-thread slots, so that threads write no common line. Only while the STATS
// lines are written do the datagrams also take a number from one shared count, which orders
// them: each multiple of 100 is logged exactly once; the sums it prints may already hold a
// few datagrams counted just after it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/per_thread.h"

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

  // 64-bit and unsigned: the count passes 2^31 within hours at full load, and wrapping a
  // signed counter is undefined. Sizes are never negative in practice, but a negative one
  // is still added as given, so the sums keep their signed form.
  struct Slot {
    std::atomic<int64_t> bytesReceived{0};
    std::atomic<int64_t> bytesSent{0};
    std::atomic<uint64_t> messages{0};  // those not numbered by numbered_
  };

  Logger& log_;
  PerThread<Slot> slots_;
  std::atomic<uint64_t> numbered_{0};  // datagrams counted while the STATS lines were written
};

}  // namespace tracker
