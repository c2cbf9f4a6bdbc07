// DashboardLogin decides whether an HTTP request's Basic credentials open the dashboard:
// a monitor account of at least level 1, checked by the verifier (the stored salted hash,
// compared in constant time). Two bounds keep it cheap and hard to guess against:
//
// - Failed logins are counted per client address: after maxFailures (the monitor's 5) the
//   address is refused without any check for lockoutMs. Requests without credentials
//   (a browser's first request) do not count.
// - A successful verification is remembered for cacheMs, so that a page polling every 2 s
//   costs neither a hash nor a database query per request. The entry is keyed by an HMAC
//   of user and password under a random key of this process: the password itself is never
//   kept. The short life lets a changed password, level or deleted account take effect
//   within cacheMs.
//
// Called from the HTTP threads, several at once. mutex_ guards both tables; it is never
// held while the verifier runs. Owned by the dashboard service.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tracker {

class Logger;

class DashboardLogin {
 public:
  struct Options {
    int minLevel = 1;
    int maxFailures = 5;
    int64_t lockoutMs = 60000;
    int64_t cacheMs = 10000;
    size_t maxAddresses = 4096;  // addresses with failures tracked at once
    size_t maxCached = 256;      // remembered successful logins
  };
  // The account's level when the password matches, else 0. May take a while (hashing,
  // the database).
  using Verifier = std::function<int(const std::string& user, const std::string& password)>;
  using Clock = std::function<int64_t()>;  // monotonic milliseconds

  DashboardLogin(Logger& log, Verifier verify, Options options);
  DashboardLogin(Logger& log, Verifier verify, Options options, Clock clock);

  // Whether the credentials open the dashboard for a request from address.
  bool check(const std::string& user, const std::string& password, const std::string& address);

  // Whether address is refused now without a check.
  bool lockedOut(const std::string& address);

 private:
  using Key = std::array<unsigned char, 32>;
  struct Attempts {
    int failures = 0;
    int pending = 0;  // checks of this address under way, counted as failures until they end
    int64_t lastFailureMs = 0;
    int64_t lockedUntilMs = 0;
  };
  struct Remembered {
    int level = 0;
    int64_t expiresMs = 0;
  };

  Key keyOf(const std::string& user, const std::string& password) const;
  // The caller holds mutex_. Forgetting attempts may erase any entry of attempts_.
  void forgetExpiredLogins(int64_t nowMs);
  void forgetStaleAttempts(int64_t nowMs);
  bool lockedLocked(const std::string& address, int64_t nowMs);
  void noteFailureLocked(const std::string& address, int64_t nowMs);

  Logger& log_;
  const Verifier verify_;
  const Options options_;
  const Clock clock_;
  std::array<unsigned char, 32> secret_{};  // constant after construction

  std::mutex mutex_;
  std::unordered_map<std::string, Attempts> attempts_;  // guarded by mutex_
  std::map<Key, Remembered> remembered_;               // guarded by mutex_
};

}  // namespace tracker
