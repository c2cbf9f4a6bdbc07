/*
 * Decides a login in stages, cheapest first: the guard's lockout for the address, then the
 * remembered logins, then the guard's full check. A login that passes the full check is remembered
 * under a keyed hash; one that fails it is counted and logged. The public constructors all end in
 * the private one, which works on either a borrowed guard or one it owns. The lock covers the
 * remembered logins only, so a slow check holds up no other request.
 */
#include "dashboard/dashboard_login.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "base/clock.h"
#include "base/log_text.h"
#include "base/logger.h"

namespace tracker {

namespace {

LoginGuard::Options guardOptions(const DashboardLogin::Options& o) {
  LoginGuard::Options g;
  g.maxFailures = o.maxFailures;
  g.lockoutMs = o.lockoutMs;
  g.maxAddresses = o.maxAddresses;
  g.maxChecks = o.maxChecks;
  return g;
}

}  // namespace

DashboardLogin::DashboardLogin(Logger& log, LoginGuard& guard, Options options)
    : DashboardLogin(log, nullptr, &guard, options, &steadyNowMs) {}

DashboardLogin::DashboardLogin(Logger& log, Verifier verify, Options options)
    : DashboardLogin(log, std::move(verify), options, &steadyNowMs) {}

DashboardLogin::DashboardLogin(Logger& log, Verifier verify, Options options, Clock clock)
    : DashboardLogin(log, std::make_unique<LoginGuard>(std::move(verify), guardOptions(options), clock), nullptr,
                     options, clock) {}

// One of own and guard must be set: guard wins when given, otherwise guard_ refers to the object
// that ownGuard_ holds. That works because ownGuard_ is declared before guard_ and so is
// initialised first.
DashboardLogin::DashboardLogin(Logger& log, std::unique_ptr<LoginGuard> own, LoginGuard* guard, Options options,
                               Clock clock)
    : log_(log),
      options_(options),
      clock_(std::move(clock)),
      ownGuard_(std::move(own)),
      guard_(guard ? *guard : *ownGuard_) {
  // Cache keys are only as hard to predict as this secret, so construction fails rather than going
  // on without random bytes.
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    throw std::runtime_error("no random bytes for the dashboard's login cache");
  }
}

DashboardLogin::Key DashboardLogin::keyOf(const std::string& user, const std::string& password) const {
  // The user's length first, so that ("ab", "c") and ("a", "bc") never share a key.
  std::string message = std::to_string(user.size()) + ":" + user + password;
  // The key's 32 bytes are exactly one SHA-256 output. For the pairs above the messages are
  // "2:abc" and "1:abc".
  Key key{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), key.data(), &length);
  // The message holds the password in clear; unlike a plain memset, this wipe is not optimised
  // away.
  OPENSSL_cleanse(message.data(), message.size());
  return key;
}

void DashboardLogin::forgetExpiredLogins(int64_t nowMs) {
  for (auto it = remembered_.begin(); it != remembered_.end();) {
    // An entry expiring exactly now is dropped, matching decide(), which accepts only a later
    // expiry.
    it = it->second.expiresMs <= nowMs ? remembered_.erase(it) : std::next(it);
  }
}

DashboardLogin::Decision DashboardLogin::decide(const std::string& user, const std::string& password,
                                                const std::string& address) {
  // A shut-out address is refused before anything else, a remembered login included.
  if (guard_.lockedOut(address)) return Decision::kRefused;
  // Hashed before taking the lock; secret_ no longer changes, so threads can do this side by side.
  const Key key = keyOf(user, password);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const int64_t now = clock_();
    auto known = remembered_.find(key);
    if (known != remembered_.end()) {
      if (known->second.expiresMs > now) {
        return known->second.level >= options_.minLevel ? Decision::kGranted : Decision::kRefused;
      }
      remembered_.erase(known);
    }
  }

  // Runs without mutex_, so two requests with the same new credentials may both be checked; the
  // later one just overwrites the entry.
  const LoginGuard::Outcome outcome = guard_.check(user, password, address, options_.minLevel);
  if (outcome.kind == LoginGuard::Outcome::kLockedOut) return Decision::kRefused;
  if (outcome.kind == LoginGuard::Outcome::kBusy) {
    if (outcome.busyToReport > 0) {
      log_.warning("Dashboard login of user \"" + escapeForLog(user) + "\" from " + address + " refused: " +
                   guard_.busyReason(outcome));
    }
    return Decision::kBusy;
  }
  if (outcome.level >= options_.minLevel) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The clock is read again because the check may have been slow; the remembered time counts
    // from its end.
    const int64_t now = clock_();
    if (remembered_.size() >= options_.maxCached) forgetExpiredLogins(now);
    // Nothing had expired, so one live entry makes room. The map is ordered by HMAC, so the first
    // one is an arbitrary login, not the oldest; its user is simply checked again.
    if (remembered_.size() >= options_.maxCached) remembered_.erase(remembered_.begin());
    remembered_[key] = Remembered{outcome.level, now + options_.cacheMs};
    return Decision::kGranted;
  }
  failures_.fetch_add(1, std::memory_order_relaxed);
  // A level above 0 means that the password matched but the account ranks too low; 0 means that
  // the check itself failed.
  log_.warning("Dashboard login of user \"" + escapeForLog(user) + "\" from " + address +
               (outcome.level > 0 ? " refused: its level is below " + std::to_string(options_.minLevel) : " failed"));
  if (outcome.lockoutStarted) {
    log_.warning("Dashboard logins from " + LoginGuard::addressKey(address) + " " + guard_.lockoutReason(outcome) +
                 " (monitor logins too)");
  }
  return Decision::kRefused;
}

}  // namespace tracker
