// SnapshotHolder publishes an immutable object to many reader threads. A writer replaces the
// whole object (never changes it in place). Each reader thread keeps the object it last saw
// and looks at the holder again only after a newer one was published, so a reader in steady
// state takes no lock and touches no shared reference count.
//
// The holder's mutex guards the current pointer; versions are read without it. Versions are
// unique over all holders, so a thread's memory of a destroyed holder can never pass for a
// newer holder that happens to live at the same address.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tracker {

namespace snapshot_detail {
inline std::atomic<uint64_t> nextVersion{1};
}  // namespace snapshot_detail

template <typename T>
class SnapshotHolder {
 public:
  SnapshotHolder() = default;
  SnapshotHolder(const SnapshotHolder&) = delete;
  SnapshotHolder& operator=(const SnapshotHolder&) = delete;

  // The current object (possibly null), as a reference of the caller's own.
  std::shared_ptr<const T> get() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return current_;
  }

  // The current object (possibly null), valid on this thread until its next current() call
  // on this holder. The fast path of the readers.
  const T* current() const {
    thread_local Slot slots[kSlots];
    thread_local unsigned nextSlot = 0;
    const uint64_t v = version_.load(std::memory_order_acquire);
    for (Slot& s : slots) {
      if (s.holder == this && s.version == v) return s.object.get();
    }
    Slot* slot = nullptr;
    for (Slot& s : slots) {
      if (s.holder == this) slot = &s;
    }
    if (!slot) slot = &slots[nextSlot++ % kSlots];
    std::lock_guard<std::mutex> guard(mutex_);
    slot->holder = this;
    slot->version = version_.load(std::memory_order_relaxed);
    slot->object = current_;
    return slot->object.get();
  }

  void publish(std::shared_ptr<const T> next) {
    std::lock_guard<std::mutex> guard(mutex_);
    current_ = std::move(next);
    version_.store(snapshot_detail::nextVersion.fetch_add(1), std::memory_order_release);
  }

 private:
  static constexpr int kSlots = 4;
  struct Slot {
    const SnapshotHolder* holder = nullptr;
    uint64_t version = 0;
    std::shared_ptr<const T> object;
  };

  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;  // guarded by mutex_
  std::atomic<uint64_t> version_{0};
};

}  // namespace tracker
