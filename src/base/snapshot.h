// SnapshotHolder publishes an immutable object to many reader threads. A writer replaces the
// whole object (never changes it in place); a reader pins the current object for one call.
//
// A superseded object is freed as soon as no pin uses it: at the publish when no reader is in
// a call, else when the last pin of it ends. A thread that sleeps after a call therefore keeps
// nothing alive, however large the objects are.
//
// The holder keeps a small array of slots, each with a reference to the object of the version
// it last served; a thread always uses the same slot (threads are spread over them by the
// order in which they first read a holder), so in steady state a pin costs one uncontended
// lock of that slot and touches no shared reference count. Each slot's mutex guards its
// fields; the holder's mutex guards the current pointer and is taken after a slot's mutex,
// never before. Versions are read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/per_thread.h"

namespace tracker {

template <typename T>
class SnapshotHolder {
  struct Slot;

 public:
  // The object of one call (possibly null). Keep it only for the call: while it lives it
  // keeps its object alive. Move-only.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept
        : holder_(std::exchange(other.holder_, nullptr)),
          slot_(std::exchange(other.slot_, nullptr)),
          object_(std::exchange(other.object_, nullptr)),
          own_(std::move(other.own_)) {}
    Pin& operator=(Pin&& other) noexcept {
      if (this != &other) {
        release();
        holder_ = std::exchange(other.holder_, nullptr);
        slot_ = std::exchange(other.slot_, nullptr);
        object_ = std::exchange(other.object_, nullptr);
        own_ = std::move(other.own_);
      }
      return *this;
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    ~Pin() { release(); }

    const T* get() const { return object_; }
    const T* operator->() const { return object_; }
    const T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

   private:
    friend class SnapshotHolder;
    Pin(const SnapshotHolder* holder, Slot* slot, const T* object) : holder_(holder), slot_(slot), object_(object) {}
    explicit Pin(std::shared_ptr<const T> own) : object_(own.get()), own_(std::move(own)) {}
    void release() {
      if (slot_) holder_->unpin(*slot_);
      holder_ = nullptr;
      slot_ = nullptr;
      object_ = nullptr;
      own_.reset();
    }

    const SnapshotHolder* holder_ = nullptr;
    Slot* slot_ = nullptr;  // set when the object is the slot's
    const T* object_ = nullptr;
    std::shared_ptr<const T> own_;  // set when the slot was busy with an older version
  };

  SnapshotHolder() = default;
  SnapshotHolder(const SnapshotHolder&) = delete;
  SnapshotHolder& operator=(const SnapshotHolder&) = delete;

  // The current object (possibly null), as a reference of the caller's own.
  std::shared_ptr<const T> get() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return current_;
  }

  // The current object (possibly null) for one call: the fast path of the readers.
  Pin pin() const {
    Slot& slot = slots_[threadNumber() % kSlots];
    const uint64_t version = version_.load(std::memory_order_acquire);
    std::shared_ptr<const T> superseded;  // freed after the locks are released
    std::lock_guard<std::mutex> guard(slot.mutex);
    if (slot.version != version) {
      // Another thread of this slot is in a call with an older version: this call takes a
      // reference of its own rather than wait for that call or change the object under it.
      if (slot.pins > 0) return Pin(get());
      std::lock_guard<std::mutex> current(mutex_);
      superseded = std::exchange(slot.object, current_);
      slot.version = version_.load(std::memory_order_relaxed);
    }
    ++slot.pins;
    return Pin(this, &slot, slot.object.get());
  }

  void publish(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> previous;
    uint64_t version;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      previous = std::exchange(current_, std::move(next));
      version = version_.load(std::memory_order_relaxed) + 1;
      version_.store(version, std::memory_order_release);
    }
    // Slots in a call drop the old object when their last pin ends (unpin sees the new version).
    for (Slot& slot : slots_) {
      std::shared_ptr<const T> superseded;
      std::lock_guard<std::mutex> guard(slot.mutex);
      if (slot.pins == 0 && slot.version != version) {
        superseded = std::move(slot.object);
        slot.version = 0;
      }
    }
  }

 private:
  static constexpr unsigned kSlots = 64;
  struct alignas(64) Slot {
    std::mutex mutex;
    uint64_t version = 0;             // guarded by mutex: the version of object
    int pins = 0;                     // guarded by mutex: calls using object
    std::shared_ptr<const T> object;  // guarded by mutex
  };

  void unpin(Slot& slot) const {
    std::shared_ptr<const T> superseded;  // freed after the lock is released
    std::lock_guard<std::mutex> guard(slot.mutex);
    if (--slot.pins == 0 && slot.version != version_.load(std::memory_order_acquire)) {
      superseded = std::move(slot.object);
      slot.version = 0;
    }
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;  // guarded by mutex_
  std::atomic<uint64_t> version_{0};  // written under mutex_; 0 until the first publish
  mutable std::array<Slot, kSlots> slots_;
};

}  // namespace tracker
