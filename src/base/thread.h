// openutils: the tracker's small threading layer. Every worker derives from Thread;
// every lock is a process-wide recursive lock known by its name, so any code can
// take any lock by naming it. All failures raise ThreadException.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace openutils {

// The error type of this layer.
class ThreadException : public std::exception {
 public:
  explicit ThreadException(std::string message) : message_(std::move(message)) {}
  const std::string& getMessage() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Base of every worker thread. start() runs run() on a new OS thread.
// A ThreadException (or any other exception) that escapes run() ends the
// process with the message on standard error: a worker that died silently
// would leave the tracker half-alive.
class Thread {
 public:
  Thread();
  explicit Thread(std::string name);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The thread body. The base raises ThreadException "run() not overridden"; every
  // started class overrides it.
  virtual void run();

  void start();
  void setPriority(int priority);
  void join();
  std::string getName() const { return name_; }
  bool started() const { return handle_ != nullptr; }

  // Sleeps the calling thread.
  static void sleep(long milliseconds);

 private:
  void body();

  std::unique_ptr<std::thread> handle_;
  std::string name_;
};

// Creates (or finds) the named recursive lock and keeps it for its own life; the name is
// freed when the last Mutex holding it is destroyed.
class Mutex {
 public:
  explicit Mutex(const std::string& name);
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void recreate(const std::string& name);
  const std::string& getName() const { return name_; }

 private:
  std::string name_;
};

// Takes the named lock; waits at most timeoutMs (negative: without limit).
// Raises "Mutex not found" for an unknown name, "Wait timed out" when the wait runs out.
bool lock(const std::string& name, long timeoutMs = -1);
// Releases the named lock; raises "Invalid mutex handle" for an unknown name and
// "Failed to release mutex" when the calling thread does not own it.
void unlock(const std::string& name);
// True when a lock of that name has been created and is still held by a Mutex.
bool lockExists(const std::string& name);
// How many names the registry holds now (for tests that check it stays bounded).
size_t lockRegistrySize();

// The name of a lock that belongs to one object: its address in decimal and a suffix such as
// "-sock", unique among live objects.
std::string objectLockName(const void* owner, const char* suffix);

// Holds a named lock for a scope.
class ScopedLock {
 public:
  explicit ScopedLock(std::string name) : name_(std::move(name)) { lock(name_); }
  ~ScopedLock() { unlock(name_); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  std::string name_;
};

// Names of the fixed process-wide locks.
namespace locks {
inline constexpr const char* kWaitList = "waitList";
inline constexpr const char* kClientMap = "serverDaemon_clientMap";
inline constexpr const char* kContentMap = "server_contentMap";
inline constexpr const char* kLogger = "logger";
inline constexpr const char* kSquidLogger = "squidLogger";
inline constexpr const char* kMonitorClientVec = "monitorClientVec";
inline constexpr const char* kClientDesc = "clientDesc";
}  // namespace locks

}  // namespace openutils
