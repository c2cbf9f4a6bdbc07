// LoginGuard stands in front of every password check of the tracker (dashboard and monitor
// logins alike), so that guessing costs and gains the same whichever way a client comes in:
//
// - Failed logins are counted per client address, IPv4 by the address and IPv6 by its /64
//   (one host commonly has a whole /64 to pick addresses from): after maxFailures the address
//   is refused without a check for lockoutMs, on every way in. Checks under way count as
//   failures until they end, so parallel guesses cannot pass the bound.
// - At most maxChecks checks run at once over all clients; one more is refused at once
//   (kBusy), never queued, so a flood of logins from many addresses takes at most maxChecks
//   processors and no thread that serves anything else waits for it.
//
// Safe to call from any thread. mutex_ guards the table and the count of checks; it is never
// held while the verifier runs. Built once by the composition root and handed to every way in;
// it outlives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/warning_limiter.h"

namespace tracker {

class LoginGuard {
 public:
  struct Options {
    int maxFailures = 5;
    int64_t lockoutMs = 60000;
    size_t maxAddresses = 4096;  // addresses with failures tracked at once
    int maxChecks = 8;           // password checks under way at once, all clients together
  };
  // The account's level when the password matches, else 0. May take a while (hashing, the
  // database).
  using Verifier = std::function<int(const std::string& user, const std::string& password)>;
  using Clock = std::function<int64_t()>;  // monotonic milliseconds

  struct Outcome {
    enum Kind { kChecked, kLockedOut, kBusy };
    Kind kind = kChecked;
    int level = 0;                // kChecked: what the verifier answered
    bool lockoutStarted = false;  // this failure shut the address out
    int failures = 0;             // kChecked and failed: the address's failures so far
    // kBusy: the refusals for this reason to report in one WARNING now, this one included
    // (at most one report a minute over all ways in); 0 when none is due.
    uint64_t busyToReport = 0;
  };

  LoginGuard(Verifier verify, Options options);
  LoginGuard(Verifier verify, Options options, Clock clock);
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // Checks the password unless the address is shut out or maxChecks checks are under way. A
  // level below minLevel counts as a failure of the address, a level of at least minLevel
  // clears its failures.
  Outcome check(const std::string& user, const std::string& password, const std::string& address, int minLevel = 1);

  // Whether address is refused now without a check.
  bool lockedOut(const std::string& address);
  // Checks under way now.
  int checksInFlight();
  // Logins refused so far because maxChecks checks were under way.
  uint64_t busyRefusals() const { return busy_.total(); }
  const Options& options() const { return options_; }
  // For the WARNING of a kBusy outcome: "8 password checks are under way", with the count of
  // the refusals it stands for when there are more than this one.
  std::string busyReason(const Outcome& outcome) const;
  // For the WARNING of a failure that started a lockout: "refused for 60 s after 5 failed logins".
  std::string lockoutReason(const Outcome& outcome) const;

  // What failures of address are counted under: an IPv4 address as it stands (also when
  // written as an IPv4-mapped IPv6 address), an IPv6 address as its /64
  // ("2001:db8:1:2::/64"); any other text as it stands.
  static std::string addressKey(const std::string& address);

 private:
  struct Attempts {
    int failures = 0;
    int pending = 0;  // checks of this address under way
    int64_t lastFailureMs = 0;
    int64_t lockedUntilMs = 0;
  };

  // The caller holds mutex_.
  bool lockedLocked(const std::string& key, int64_t nowMs);
  void makeRoomLocked(const std::string& key, int64_t nowMs);

  const Verifier verify_;
  const Options options_;
  const Clock clock_;

  std::mutex mutex_;
  std::unordered_map<std::string, Attempts> attempts_;  // by addressKey; guarded by mutex_
  int inFlight_ = 0;                                    // guarded by mutex_
  WarningLimiter busy_{std::chrono::minutes(1)};
};

}  // namespace tracker
