/*
 * Admits a login in two steps under mutex_, with the verifier run between them. check() first
 * refuses a locked key or one check too many, then books the attempt in pending and inFlight_.
 * When the verifier answers or throws, both bookings are taken back, and an answer also updates
 * the failures. Lockouts and old failures expire when their key is next looked up or room is
 * needed, so no timer runs.
 */
#include "base/login_guard.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/clock.h"

namespace tracker {

LoginGuard::LoginGuard(Verifier verify, Options options) : LoginGuard(std::move(verify), options, &steadyNowMs) {}

LoginGuard::LoginGuard(Verifier verify, Options options, Clock clock)
    : verify_(std::move(verify)), options_(options), clock_(std::move(clock)) {}

std::string LoginGuard::addressKey(const std::string& address) {
  in6_addr a6{};
  if (address.find(':') == std::string::npos || ::inet_pton(AF_INET6, address.c_str(), &a6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = {0};
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    ::inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
    return text;
  }
  // Zeroing the lower eight bytes leaves the /64 prefix, so all addresses of one such network
  // share a key.
  std::memset(a6.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

// With maxFailures 5, three failures and two running checks refuse the next login although no
// lockout has started.
bool LoginGuard::lockedLocked(const std::string& key, int64_t nowMs) {
  auto it = attempts_.find(key);
  if (it == attempts_.end()) return false;
  Attempts& a = it->second;
  if (a.lockedUntilMs > nowMs) return true;
  if (a.lockedUntilMs != 0 || nowMs - a.lastFailureMs >= options_.lockoutMs) {
    // The lockout is over, or the failures are old: a fresh round of attempts.
    a.lockedUntilMs = 0;
    // pending stays as it is, because the checks it counts will still decrement it.
    a.failures = 0;
  }
  // Checks still running count as failures, so that parallel guesses cannot pass the bound.
  return a.failures + a.pending >= options_.maxFailures;
}

void LoginGuard::makeRoomLocked(const std::string& key, int64_t nowMs) {
  if (attempts_.size() < options_.maxAddresses || attempts_.count(key)) return;
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    const Attempts& a = it->second;
    // An entry with a pending check must stay: check() would otherwise recreate it at zero and
    // take pending to -1.
    const bool over = a.pending == 0 && a.lockedUntilMs <= nowMs && nowMs - a.lastFailureMs >= options_.lockoutMs;
    it = over ? attempts_.erase(it) : std::next(it);
  }
  if (attempts_.size() < options_.maxAddresses) return;
  // Still full of live entries: give up the one idle longest rather than refuse addresses
  // that have never failed.
  auto oldest = attempts_.end();
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
    if (it->second.pending == 0 &&
        (oldest == attempts_.end() || it->second.lastFailureMs < oldest->second.lastFailureMs)) {
      oldest = it;
    }
  }
  if (oldest != attempts_.end()) attempts_.erase(oldest);
}

std::string LoginGuard::busyReason(const Outcome& outcome) const {
  std::string text = std::to_string(options_.maxChecks) + " password checks are under way";
  if (outcome.busyToReport > 1) {
    text += " (" + std::to_string(outcome.busyToReport) + " logins refused so since the last such warning)";
  }
  return text;
}

std::string LoginGuard::lockoutReason(const Outcome& outcome) const {
  const int64_t ms = options_.lockoutMs;
  // Whole seconds read as such: 60000 gives "60 s", 1500 gives "1500 ms".
  return "refused for " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
         " after " + std::to_string(outcome.failures) + " failed logins";
}

bool LoginGuard::lockedOut(const std::string& address) {
  const std::string key = addressKey(address);
  std::lock_guard<std::mutex> guard(mutex_);
  return lockedLocked(key, clock_());
}

int LoginGuard::checksInFlight() {
  std::lock_guard<std::mutex> guard(mutex_);
  return inFlight_;
}

LoginGuard::Outcome LoginGuard::check(const std::string& user, const std::string& password,
                                      const std::string& address, int minLevel) {
  const std::string key = addressKey(address);
  Outcome out;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const int64_t now = clock_();
    if (lockedLocked(key, now)) {
      out.kind = Outcome::kLockedOut;
      return out;
    }
    if (inFlight_ >= options_.maxChecks) {
      out.kind = Outcome::kBusy;
      out.busyToReport = busy_.count();
      return out;
    }
    makeRoomLocked(key, now);
    // Booked before the lock is released, so a parallel login already sees this check in both
    // bounds.
    ++attempts_[key].pending;
    ++inFlight_;
  }

  int level = 0;
  try {
    level = verify_(user, password);
  } catch (...) {
    // No answer is no failure; the entry and the slot are given back all the same.
    std::lock_guard<std::mutex> guard(mutex_);
    --inFlight_;
    --attempts_[key].pending;
    throw;
  }

  std::lock_guard<std::mutex> guard(mutex_);
  const int64_t now = clock_();
  --inFlight_;
  Attempts& a = attempts_[key];
  --a.pending;
  out.level = level;
  if (level >= minLevel) {
    a.failures = 0;
    // A lockout begun by a parallel failure outlasts this success, so the entry is kept until it
    // has run out.
    if (a.pending == 0 && a.lockedUntilMs <= now) attempts_.erase(key);
    return out;
  }
  a.lastFailureMs = now;
  out.failures = ++a.failures;
  // Parallel checks that fail during a lockout neither extend it nor report it as started again.
  if (a.failures >= options_.maxFailures && a.lockedUntilMs <= now) {
    a.lockedUntilMs = now + options_.lockoutMs;
    out.lockoutStarted = true;
  }
  return out;
}

}  // namespace tracker
