#include "dashboard/dashboard_login.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "base/log_text.h"
#include "base/logger.h"

namespace tracker {

namespace {

int64_t steadyNowMs() {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string durationText(int64_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

DashboardLogin::DashboardLogin(Logger& log, Verifier verify, Options options)
    : DashboardLogin(log, std::move(verify), options, &steadyNowMs) {}

DashboardLogin::DashboardLogin(Logger& log, Verifier verify, Options options, Clock clock)
    : log_(log), verify_(std::move(verify)), options_(options), clock_(std::move(clock)) {
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    throw std::runtime_error("no random bytes for the dashboard's login cache");
  }
}

DashboardLogin::Key DashboardLogin::keyOf(const std::string& user, const std::string& password) const {
  // The user's length first, so that ("ab", "c") and ("a", "bc") never share a key.
  std::string message = std::to_string(user.size()) + ":" + user + password;
  Key key{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(), &length);
  OPENSSL_cleanse(message.data(), message.size());
  return key;
}

void DashboardLogin::forgetExpiredLogins(int64_t nowMs) {
  for (auto it = remembered_.begin(); it != remembered_.end();) {
    it = it->second.expiresMs <= nowMs ? remembered_.erase(it) : std::next(it);
  }
}

void DashboardLogin::forgetStaleAttempts(int64_t nowMs) {
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    const Attempts& a = it->second;
    const bool over = a.pending == 0 && a.lockedUntilMs <= nowMs && nowMs - a.lastFailureMs >= options_.lockoutMs;
    it = over ? attempts_.erase(it) : std::next(it);
  }
}

bool DashboardLogin::lockedLocked(const std::string& address, int64_t nowMs) {
  auto it = attempts_.find(address);
  if (it == attempts_.end()) return false;
  Attempts& a = it->second;
  if (a.lockedUntilMs > nowMs) return true;
  if (a.lockedUntilMs != 0 || nowMs - a.lastFailureMs >= options_.lockoutMs) {
    // The lockout is over, or the failures are old: a fresh round of attempts.
    a.lockedUntilMs = 0;
    a.failures = 0;
  }
  // Checks still running count as failures, so that parallel guesses cannot pass the bound.
  return a.failures + a.pending >= options_.maxFailures;
}

void DashboardLogin::noteFailureLocked(const std::string& address, int64_t nowMs) {
  Attempts& a = attempts_[address];
  a.lastFailureMs = nowMs;
  if (++a.failures >= options_.maxFailures && a.lockedUntilMs <= nowMs) {
    a.lockedUntilMs = nowMs + options_.lockoutMs;
    log_.warning("Dashboard logins from " + address + " refused for " + durationText(options_.lockoutMs) +
                 " after " + std::to_string(a.failures) + " failed logins");
  }
}

bool DashboardLogin::lockedOut(const std::string& address) {
  std::lock_guard<std::mutex> guard(mutex_);
  return lockedLocked(address, clock_());
}

bool DashboardLogin::check(const std::string& user, const std::string& password, const std::string& address) {
  const Key key = keyOf(user, password);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const int64_t now = clock_();
    if (lockedLocked(address, now)) return false;
    auto known = remembered_.find(key);
    if (known != remembered_.end()) {
      if (known->second.expiresMs > now) return known->second.level >= options_.minLevel;
      remembered_.erase(known);
    }
    if (attempts_.size() >= options_.maxAddresses && !attempts_.count(address)) {
      forgetStaleAttempts(now);
      if (attempts_.size() >= options_.maxAddresses) {
        // Still full of live entries: give up the one idle longest rather than refuse
        // addresses that have never failed.
        auto oldest = attempts_.end();
        for (auto it = attempts_.begin(); it != attempts_.end(); ++it) {
          if (it->second.pending == 0 && (oldest == attempts_.end() || it->second.lastFailureMs < oldest->second.lastFailureMs)) {
            oldest = it;
          }
        }
        if (oldest != attempts_.end()) attempts_.erase(oldest);
      }
    }
    ++attempts_[address].pending;
  }

  const int level = verify_(user, password);

  std::lock_guard<std::mutex> guard(mutex_);
  const int64_t now = clock_();
  Attempts& a = attempts_[address];
  --a.pending;
  if (level >= options_.minLevel) {
    a.failures = 0;
    if (a.pending == 0 && a.lockedUntilMs <= now) attempts_.erase(address);
    if (remembered_.size() >= options_.maxCached) forgetExpiredLogins(now);
    if (remembered_.size() >= options_.maxCached) remembered_.erase(remembered_.begin());
    remembered_[key] = Remembered{level, now + options_.cacheMs};
    return true;
  }
  log_.warning("Dashboard login of user \"" + escapeForLog(user) + "\" from " + address +
               (level > 0 ? " refused: its level is below " + std::to_string(options_.minLevel) : " failed"));
  noteFailureLocked(address, now);
  return false;
}

}  // namespace tracker
