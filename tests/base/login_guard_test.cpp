// The login guard in front of every password check: failures counted per address (IPv6 by
// its /64), and a bound on the checks under way that refuses at once instead of queueing.
#include "base/login_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/held_calls.h"

namespace tracker {
namespace {

// The key is what failures are counted under. An IPv6 address keeps its first 64 bits in
// lower-case short form, so "2001:DB8:1:2::9" and "2001:db8:1:2::" share one key while
// "2001:db8:1:3::1" gets its own.
TEST(LoginGuard, FailuresAreCountedPerIpv4AddressAndPerIpv6Slash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.3"},  // an IPv4 client of an IPv6 listener
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::1%eth0"},  // not an address inet_pton takes: as it stands
      {"", ""},
      {"some-client", "some-client"},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginGuard::addressKey(c.address), c.key) << c.address;
}

// With the default options the fifth failure starts the lockout, even though each guess came from
// a different address of the same /64.
TEST(LoginGuard, AddressesOfOneSlash64ShareTheirFailures) {
  int checks = 0;
  const auto countAndRefuse = [&](const std::string&, const std::string&) {
    ++checks;
    return 0;
  };
  LoginGuard guard(countAndRefuse, LoginGuard::Options());
  for (int i = 1; i <= 5; ++i) {
    const LoginGuard::Outcome o = guard.check("u", "guess", "2001:db8:0:7::" + std::to_string(i));
    EXPECT_EQ(o.kind, LoginGuard::Outcome::kChecked);
    EXPECT_EQ(o.failures, i);
    EXPECT_EQ(o.lockoutStarted, i == 5);
  }
  EXPECT_EQ(guard.check("u", "guess", "2001:db8:0:7:ffff::1").kind, LoginGuard::Outcome::kLockedOut);
  EXPECT_TRUE(guard.lockedOut("2001:db8:0:7::abc"));
  EXPECT_FALSE(guard.lockedOut("2001:db8:0:8::1"));
  EXPECT_EQ(guard.check("u", "guess", "10.0.0.1").kind, LoginGuard::Outcome::kChecked);
  EXPECT_EQ(checks, 6);
}

TEST(LoginGuard, PastTheBoundOnChecksUnderWayALoginIsRefusedAtOnce) {
  testutil::HeldCalls held;
  LoginGuard::Options o;
  o.maxChecks = 3;
  LoginGuard guard(
      [&](const std::string&, const std::string& password) {
        // Blocking inside the verifier keeps each admitted check's place occupied until release is
        // called.
        held.wait();
        return password == "right" ? 1 : 0;
      },
      o);
  std::vector<std::thread> checks;
  std::atomic<int> granted{0};
  for (int i = 0; i < o.maxChecks; ++i) {
    checks.emplace_back([&, i] {
      if (guard.check("u", "right", "10.0.0." + std::to_string(i)).level == 1) ++granted;
    });
  }
  // All three checks must be inside the verifier before the loop below starts, or one of its
  // logins could take a free place and hang in the held call.
  ASSERT_TRUE(held.waitEntered(o.maxChecks));
  EXPECT_EQ(guard.checksInFlight(), 3);
  // Refused while the others are still held: not queued behind them, and no failure of its
  // address.
  for (int i = 0; i < 7; ++i) {
    const LoginGuard::Outcome busy = guard.check("u", "right", "10.0.1.1");
    EXPECT_EQ(busy.kind, LoginGuard::Outcome::kBusy);
    // Only the first refusal carries a count to report; the six after it report 0, though
    // busyRefusals still counts all seven.
    EXPECT_EQ(busy.busyToReport, i == 0 ? 1u : 0u) << "one WARNING a minute";
  }
  EXPECT_EQ(held.entered(), 3);
  EXPECT_FALSE(guard.lockedOut("10.0.1.1"));
  EXPECT_EQ(guard.busyRefusals(), 7u);
  held.release();
  for (auto& t : checks) t.join();
  EXPECT_EQ(granted, 3);
  EXPECT_EQ(guard.checksInFlight(), 0);
  // The places are free again, and the seven refusals left no lockout on this address.
  EXPECT_EQ(guard.check("u", "right", "10.0.1.1").level, 1);
}

// Both limits are 1 to make a slip visible: a place not given back would turn the second check
// into a busy refusal, and one counted failure would lock the address out.
TEST(LoginGuard, AVerifierThatThrowsGivesItsPlaceBackAndCountsNoFailure) {
  bool fail = true;
  LoginGuard::Options o;
  o.maxChecks = 1;
  o.maxFailures = 1;
  LoginGuard guard(
      [&](const std::string&, const std::string&) {
        if (fail) throw std::runtime_error("database gone");
        return 1;
      },
      o);
  EXPECT_THROW(guard.check("u", "p", "10.0.0.1"), std::runtime_error);
  EXPECT_EQ(guard.checksInFlight(), 0);
  EXPECT_FALSE(guard.lockedOut("10.0.0.1"));
  fail = false;
  EXPECT_EQ(guard.check("u", "p", "10.0.0.1").level, 1);
}

}  // namespace
}  // namespace tracker
