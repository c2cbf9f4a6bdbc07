#include "base/thread.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>

namespace openutils {

namespace {

// A recursive lock with timed waits and an owner check on release.
class NamedLock {
 public:
  bool acquire(long timeoutMs) {
    std::unique_lock<std::mutex> guard(m_);
    const auto self = std::this_thread::get_id();
    if (count_ > 0 && owner_ == self) {
      ++count_;
      return true;
    }
    auto free = [&] { return count_ == 0; };
    if (timeoutMs < 0) {
      cv_.wait(guard, free);
    } else if (!cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), free)) {
      throw ThreadException("Wait timed out");
    }
    owner_ = self;
    count_ = 1;
    return true;
  }

  void release() {
    std::unique_lock<std::mutex> guard(m_);
    if (count_ == 0 || owner_ != std::this_thread::get_id()) {
      throw ThreadException("Failed to release mutex");
    }
    if (--count_ == 0) {
      guard.unlock();
      cv_.notify_one();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::thread::id owner_;
  int count_ = 0;
};

// The process-wide registry of named locks. Each name counts the Mutex objects that hold it;
// the last one to go frees the name, so per-object locks (named after addresses) do not pile
// up as their owners come and go. Lookups hand out shared ownership: a thread that is waiting
// for or holding a lock keeps it alive even while its last owner is being destroyed.
class Registry {
 public:
  void create(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_);
    Entry& e = locks_[name];
    if (!e.lock) e.lock = std::make_shared<NamedLock>();
    ++e.owners;
  }
  void release(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_);
    auto it = locks_.find(name);
    if (it != locks_.end() && --it->second.owners <= 0) locks_.erase(it);
  }
  std::shared_ptr<NamedLock> find(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_);
    auto it = locks_.find(name);
    return it == locks_.end() ? nullptr : it->second.lock;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(m_);
    return locks_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<NamedLock> lock;
    int owners = 0;
  };
  std::mutex m_;
  std::map<std::string, Entry> locks_;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: locks may be used during exit
  return *r;
}

// The fixed locks exist before main runs, as the rest of the tracker assumes, and are held
// here for the whole process.
struct FixedLocks {
  FixedLocks() {
    for (const char* name : {locks::kWaitList, locks::kClientMap, locks::kContentMap, locks::kLogger,
                             locks::kSquidLogger, locks::kMonitorClientVec, locks::kClientDesc}) {
      registry().create(name);
    }
  }
} fixedLocks;

}  // namespace

Thread::Thread() : name_("null") {}
Thread::Thread(std::string name) : name_(std::move(name)) {}
Thread::~Thread() { join(); }

void Thread::run() { throw ThreadException("run() not overridden"); }

void Thread::body() {
  try {
    run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Thread %s: %s\n", name_.c_str(), e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

void Thread::start() {
  try {
    handle_ = std::make_unique<std::thread>(&Thread::body, this);
  } catch (const std::system_error&) {
    throw ThreadException("Failed to create thread");
  }
}

void Thread::setPriority(int) {
  // POSIX threads of the default policy all run at the one normal priority.
  if (!handle_) throw ThreadException("Thread object is null");
}

void Thread::join() {
  if (handle_ && handle_->joinable()) {
    if (handle_->get_id() == std::this_thread::get_id()) {
      handle_->detach();
    } else {
      handle_->join();
    }
  }
  handle_.reset();
}

void Thread::sleep(long milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Mutex::Mutex(const std::string& name) : name_(name) { registry().create(name_); }
Mutex::~Mutex() { registry().release(name_); }

void Mutex::recreate(const std::string& name) {
  registry().create(name);
  registry().release(name_);
  name_ = name;
}

bool lock(const std::string& name, long timeoutMs) {
  std::shared_ptr<NamedLock> l = registry().find(name);
  if (!l) throw ThreadException("Mutex not found");
  return l->acquire(timeoutMs);
}

void unlock(const std::string& name) {
  std::shared_ptr<NamedLock> l = registry().find(name);
  if (!l) throw ThreadException("Invalid mutex handle");
  l->release();
}

std::string objectLockName(const void* owner, const char* suffix) {
  return std::to_string(reinterpret_cast<uintptr_t>(owner)) + suffix;
}

bool lockExists(const std::string& name) { return registry().find(name) != nullptr; }

size_t lockRegistrySize() { return registry().size(); }

}  // namespace openutils
