// PerThread keeps one copy of T in each of a fixed number of slots, each on cache lines of
// its own, for figures that every handler thread adds to on every datagram: each thread adds
// in its slot (relaxed atomics inside T), so no two threads write the same line while there
// are no more threads than slots, and a reader sums the slots. Threads take slots in the
// order they first ask for one, round robin; past that many threads some share a slot, which
// costs speed but never a count, since T's additions are atomic. 64 by default: the
// receivers, the handlers (NUM_THREADS, 32 by default) and the few other threads that count.
// A count only grows in each slot, so a sum read while others add never exceeds a later one.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace tracker {

// This thread's number, fixed at its first call: 0, 1, 2... in the order threads ask.
inline unsigned threadNumber() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// Two cache lines: x86 processors fetch lines in pairs, so neighbours one line apart still
// meet.
inline constexpr size_t kSlotAlignment = 128;

template <typename T, size_t N = 64>
class PerThread {
 public:
  static constexpr size_t kSlots = N;

  // The calling thread's slot.
  T& mine() { return slots_[threadNumber() % N].value; }

  // Calls f(const T&) for each slot, one after the other.
  template <typename F>
  void forEach(F&& f) const {
    for (const Padded& s : slots_) f(s.value);
  }

  // The sum over the slots of one of T's atomic counters.
  template <typename V, typename U = T>
  V sum(std::atomic<V> U::*counter) const {
    V n{};
    for (const Padded& s : slots_) n += (s.value.*counter).load(std::memory_order_relaxed);
    return n;
  }

 private:
  struct alignas(kSlotAlignment) Padded {
    T value{};
  };
  std::array<Padded, N> slots_{};
};

}  // namespace tracker
