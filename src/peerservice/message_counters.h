// Datagrams of the peer protocol counted by message type code, both ways: the handlers count
// each datagram they parse and each reply they send, and time the handling of each by its
// type. Every handler and receiver does so for every datagram, so the counts live in
// per-thread slots (relaxed atomics, no lock, no line shared between two threads); the
// metrics and the dashboard read them at any time, as sums over the slots.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>

#include "base/latency_histogram.h"
#include "base/per_thread.h"
#include "protocol/msg.h"

namespace tracker {

class MessageCounters {
 public:
  void countReceived(uint8_t type) { count(&Slot::received, otherReceived_, type); }
  void countSent(uint8_t type) { count(&Slot::sent, otherSent_, type); }
  // Datagrams that passed the length rule but could not be parsed (unknown type, bad body).
  void countUnparsable() { mine().unparsable.fetch_add(1, std::memory_order_relaxed); }
  // Datagrams of a type that only the tracker sends (the acknowledgements, ResponseMsg),
  // dropped unhandled.
  void countNotForTracker() { mine().notForTracker.fetch_add(1, std::memory_order_relaxed); }
  // The calling thread's histogram of the handling time of a type (from parsed to handled,
  // the reply sent), for a LatencyTimer on this thread. Codes the protocol does not define
  // share one.
  LatencyHistogram& handlingHere(uint8_t type) { return mine().handling[kRowOf[type]]; }

  uint64_t received(uint8_t type) const;
  uint64_t sent(uint8_t type) const;
  uint64_t unparsable() const;
  uint64_t notForTracker() const;
  LatencyHistogram::Reading handling(uint8_t type) const;

 private:
  // The message type codes, each with a row of its own in a slot; any other code counts in
  // the shared arrays below (none is ever parsed or sent).
  static constexpr MsgType kTypes[] = {MsgType::kHeartBeat, MsgType::kJoin,     MsgType::kJoinAck,
                                       MsgType::kQuery,     MsgType::kResponse, MsgType::kUpdate,
                                       MsgType::kNATConn,   MsgType::kStat,     MsgType::kStatAck,
                                       MsgType::kLeave,     MsgType::kLeaveAck, MsgType::kUpdateIPGeoLoc,
                                       MsgType::kUpdateIPGeoLocAck};
  static constexpr size_t kRows = std::size(kTypes);
  static constexpr uint8_t kOther = static_cast<uint8_t>(kRows);
  static constexpr std::array<uint8_t, 256> kRowOf = [] {
    std::array<uint8_t, 256> rows{};
    rows.fill(kOther);
    for (size_t i = 0; i < kRows; ++i) rows[static_cast<uint8_t>(kTypes[i])] = static_cast<uint8_t>(i);
    return rows;
  }();

  using Row = std::array<std::atomic<uint64_t>, kRows>;
  struct Slot {
    Row received{};
    Row sent{};
    std::atomic<uint64_t> unparsable{0};
    std::atomic<uint64_t> notForTracker{0};
    std::array<LatencyHistogram, kRows + 1> handling{};  // the last one: any other code
  };

  using Others = std::array<std::atomic<uint64_t>, 256>;

  Slot& mine() { return slots_.mine(); }
  void count(Row Slot::*row, Others& others, uint8_t type) {
    const uint8_t r = kRowOf[type];
    (r == kOther ? others[type] : (mine().*row)[r]).fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t sum(Row Slot::*row, const Others& others, uint8_t type) const;

  PerThread<Slot> slots_;
  Others otherReceived_{};
  Others otherSent_{};
};

}  // namespace tracker
