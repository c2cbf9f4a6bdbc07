// The policy rule evaluation alone, as a table of policies, peers and times.
#include "db/policy_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tracker {
namespace {

// Each row of the table pairs a policy's subnet, location and time rules with a peer, a time and
// the verdict expected from evaluatePolicy. The test builds a PolicyData and, through peerAt, a
// Peer from each row, then compares the results. The time is passed in as an argument, so verdicts
// depend on neither clock nor database. Rows share no state and can be added in any order.
constexpr int64_t kNow = 1700000000;

// Rows fill these fields by position, and many neighbours have the same type, so swapping two of
// them still compiles but tests something else.
struct Case {
  const char* name;
  // Either "*" for no limit, or a sign, a dotted address and a prefix length. '+' admits addresses
  // inside the range, '~' those outside it.
  const char* subnet;
  // Clauses of the form city|region|country, each led by '+' to admit or '~' to refuse and
  // separated by ';'. The country part may be a comma-separated list.
  const char* geo;
  // Bounds are decimal seconds held as text, "*" meaning none. Both ends are inclusive: start
  // 2000000000 admits a peer at exactly 2000000000, and stop 1700000000 still admits one at kNow.
  const char* start;
  const char* stop;
  const char* address;
  // Compared without regard to case, so "US" meets "us,ca". An empty country also passes that
  // list, while "DE" does not.
  const char* country;
  const char* region;
  const char* city;
  int64_t now;
  bool allowed;
};

Peer peerAt(const Case& c) {
  Peer p(inet_addr(c.address), 7000);
  p.location.country = c.country;
  p.location.region = c.region;
  p.location.city = c.city;
  return p;
}

const Case kCases[] = {
    {"open policy", "*", "+*|*|*;", "*", "*", "1.2.3.4", "US", "CA", "SF", kNow, true},
    {"open policy, no location", "*", "+*|*|*;", "*", "*", "0.0.0.0", "", "", "", 0, true},
    // Address rule.
    {"inside +/8", "+10.0.0.0/8", "+*|*|*;", "*", "*", "10.200.1.1", "", "", "", kNow, true},
    {"outside +/8", "+10.0.0.0/8", "+*|*|*;", "*", "*", "11.0.0.1", "", "", "", kNow, false},
    {"inside ~/8", "~10.0.0.0/8", "+*|*|*;", "*", "*", "10.200.1.1", "", "", "", kNow, false},
    {"outside ~/8", "~10.0.0.0/8", "+*|*|*;", "*", "*", "11.0.0.1", "", "", "", kNow, true},
    {"/32 itself", "+192.168.1.7/32", "+*|*|*;", "*", "*", "192.168.1.7", "", "", "", kNow, true},
    {"/32 neighbour", "+192.168.1.7/32", "+*|*|*;", "*", "*", "192.168.1.8", "", "", "", kNow, false},
    {"/0 admits all", "+0.0.0.0/0", "+*|*|*;", "*", "*", "255.255.255.255", "", "", "", kNow, true},
    {"host bits ignored", "+10.9.9.9/8", "+*|*|*;", "*", "*", "10.0.0.1", "", "", "", kNow, true},
    {"top of space", "+255.255.255.0/24", "+*|*|*;", "*", "*", "255.255.255.255", "", "", "", kNow, true},
    {"octets keep low 8 bits", "+266.0.0.0/8", "+*|*|*;", "*", "*", "10.1.1.1", "", "", "", kNow, true},
    {"prefix over 32 refused", "+10.0.0.0/33", "+*|*|*;", "*", "*", "10.0.0.0", "", "", "", kNow, false},
    {"no slash refused", "+10.0.0.0", "+*|*|*;", "*", "*", "10.0.0.0", "", "", "", kNow, false},
    {"unknown sign refused", "10.0.0.0/8", "+*|*|*;", "*", "*", "10.0.0.1", "", "", "", kNow, false},
    // Time window.
    {"before start", "*", "+*|*|*;", "2000000000", "*", "1.1.1.1", "", "", "", kNow, false},
    {"at start", "*", "+*|*|*;", "2000000000", "*", "1.1.1.1", "", "", "", 2000000000, true},
    {"after stop", "*", "+*|*|*;", "*", "1", "1.1.1.1", "", "", "", kNow, false},
    {"at stop", "*", "+*|*|*;", "*", "1700000000", "1.1.1.1", "", "", "", kNow, true},
    {"inside window", "*", "+*|*|*;", "1000", "2000000000", "1.1.1.1", "", "", "", kNow, true},
    // Location rule.
    {"country list, US", "*", "+*|*|us,ca;", "*", "*", "1.1.1.1", "US", "", "", kNow, true},
    {"country list, DE", "*", "+*|*|us,ca;", "*", "*", "1.1.1.1", "DE", "", "", kNow, false},
    {"empty country matches", "*", "+*|*|us,ca;", "*", "*", "1.1.1.1", "", "", "", kNow, true},
    {"refuse DE first", "*", "~*|*|de;+*|*|*;", "*", "*", "1.1.1.1", "DE", "", "", kNow, false},
    {"refuse DE first, FR", "*", "~*|*|de;+*|*|*;", "*", "*", "1.1.1.1", "FR", "", "", kNow, true},
    {"refuse DE last", "*", "+*|*|*;~*|*|de;", "*", "*", "1.1.1.1", "DE", "", "", kNow, false},
    {"refuse DE last, FR", "*", "+*|*|*;~*|*|de;", "*", "*", "1.1.1.1", "FR", "", "", kNow, true},
    {"region wildcard", "*", "+*|*|us;", "*", "*", "1.1.1.1", "US", "NY", "", kNow, true},
    {"region match", "*", "+*|ca|us;", "*", "*", "1.1.1.1", "US", "CA", "LA", kNow, true},
    {"region mismatch", "*", "+*|ca|us;", "*", "*", "1.1.1.1", "US", "NY", "LA", kNow, false},
    {"city match ignores case", "*", "+San Francisco|CA|US;", "*", "*", "1.1.1.1", "us", "ca",
     "san francisco", kNow, true},
    {"city mismatch", "*", "+San Francisco|CA|US;", "*", "*", "1.1.1.1", "US", "CA", "Oakland",
     kNow, false},
    {"refuse one city", "*", "~oakland|ca|us;+*|*|*;", "*", "*", "1.1.1.1", "US", "CA",
     "Oakland", kNow, false},
    {"refuse one city, other", "*", "~oakland|ca|us;+*|*|*;", "*", "*", "1.1.1.1", "US", "CA",
     "Fresno", kNow, true},
    {"refuse whole region", "*", "~*|ca|us;+*|*|*;", "*", "*", "1.1.1.1", "US", "CA", "x", kNow,
     false},
    {"blanks between clauses", "*", "~*|*|de;  +*|*|*;", "*", "*", "1.1.1.1", "FR", "", "", kNow,
     true},
    {"last clause without ';'", "*", "+*|*|fr", "*", "*", "1.1.1.1", "FR", "", "", kNow, true},
    {"sign carried to next clause", "*", "~*|*|de;x*|*|fr;", "*", "*", "1.1.1.1", "FR", "", "",
     kNow, false},
    {"empty rule", "*", "", "*", "*", "1.1.1.1", "FR", "", "", kNow, false},
    {"no clause admits", "*", "+*|*|us;", "*", "*", "1.1.1.1", "FR", "", "", kNow, false},
    {"first clause without sign", "*", "*|*|*;", "*", "*", "1.1.1.1", "FR", "", "", kNow, false},
    {"clause missing '|'", "*", "+*|us;", "*", "*", "1.1.1.1", "US", "", "", kNow, false},
    // All rules together: the address decides before the location.
    {"address before location", "+10.0.0.0/8", "+*|*|us;", "*", "*", "11.0.0.1", "US", "", "",
     kNow, false},
};

TEST(EvaluatePolicy, Table) {
  for (const Case& c : kCases) {
    // The group id and name are the same for all rows; only the four rule texts vary.
    const PolicyData policy{1, "g", c.subnet, c.geo, c.start, c.stop};
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the row's name tells
    // which case failed.
    EXPECT_EQ(evaluatePolicy(policy, peerAt(c), c.now), c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace tracker
