// DashboardLogin decides whether an HTTP request's Basic credentials open the dashboard:
// a monitor account of at least level 1, checked by the verifier (the stored salted hash,
// compared in constant time). Three bounds keep it cheap and hard to guess against:
//
// - Every check goes through the LoginGuard that the monitor's logins go through too: failed
//   logins are counted per client address (after maxFailures, the monitor's 5, the address
//   is refused without any check for lockoutMs, here and on the monitor), and only so many
//   checks run at once; past that a login is refused at once as busy (the HTTP side answers
//   503 with Retry-After). Requests without credentials (a browser's first request) do not
//   count.
// - A successful verification is remembered for cacheMs, so that a page polling every 2 s
//   costs neither a hash nor a database query per request. The entry is keyed by an HMAC
//   of user and password under a random key of this process: the password itself is never
//   kept. The short life lets a changed password, level or deleted account take effect
//   within cacheMs.
//
// Called from the HTTP threads, several at once. mutex_ guards the remembered logins; it is
// never held while a password is checked. Owned by the dashboard service.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/login_guard.h"

namespace tracker {

class Logger;

class DashboardLogin {
 public:
  struct Options {
    int minLevel = 1;
    // For a login that builds its own guard (the constructors with a verifier).
    int maxFailures = 5;
    int64_t lockoutMs = 60000;
    size_t maxAddresses = 4096;  // addresses with failures tracked at once
    int maxChecks = LoginGuard::Options().maxChecks;
    int64_t cacheMs = 10000;
    size_t maxCached = 256;  // remembered successful logins
  };
  // The account's level when the password matches, else 0. May take a while (hashing,
  // the database).
  using Verifier = LoginGuard::Verifier;
  using Clock = LoginGuard::Clock;  // monotonic milliseconds

  enum class Decision { kGranted, kRefused, kBusy };

  // Checks through guard, which outlives this object.
  DashboardLogin(Logger& log, LoginGuard& guard, Options options);
  // Checks through a guard of its own, built from options.
  DashboardLogin(Logger& log, Verifier verify, Options options);
  DashboardLogin(Logger& log, Verifier verify, Options options, Clock clock);

  Decision decide(const std::string& user, const std::string& password, const std::string& address);
  // Whether the credentials open the dashboard for a request from address.
  bool check(const std::string& user, const std::string& password, const std::string& address) {
    return decide(user, password, address) == Decision::kGranted;
  }

  // Whether address is refused now without a check.
  bool lockedOut(const std::string& address) { return guard_.lockedOut(address); }

  // Credentials the verifier refused (or whose level is too low); refusals of a locked-out
  // address without a check are not counted.
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  using Key = std::array<unsigned char, 32>;
  struct Remembered {
    int level = 0;
    int64_t expiresMs = 0;
  };

  DashboardLogin(Logger& log, std::unique_ptr<LoginGuard> own, LoginGuard* guard, Options options, Clock clock);
  Key keyOf(const std::string& user, const std::string& password) const;
  // The caller holds mutex_.
  void forgetExpiredLogins(int64_t nowMs);

  Logger& log_;
  const Options options_;
  const Clock clock_;
  const std::unique_ptr<LoginGuard> ownGuard_;  // when none was handed in
  LoginGuard& guard_;
  std::array<unsigned char, 32> secret_{};  // constant after construction

  std::atomic<uint64_t> failures_{0};

  std::mutex mutex_;
  std::map<Key, Remembered> remembered_;  // guarded by mutex_
};

}  // namespace tracker
