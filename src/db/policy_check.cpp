/*
 * Decides whether a policy row lets a peer in. The address rule, the time window and the location
 * rule are tested in that order, and the first one that refuses ends the evaluation. Nothing is
 * kept between calls: the rule texts are parsed again each time. The location rule is the only one
 * made of several clauses, and there the order of the clauses affects the outcome.
 */
#include "db/policy_check.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace tracker {

namespace {

std::string lower(const std::string& s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value occurs, ignoring case, inside the token (a token may list several names).
bool matches(const std::string& token, const std::string& value) {
  // The search runs one way: value "us" is found in token "US,CA", but value "usa" is not found in
  // token "US".
  return lower(token).find(lower(value)) != std::string::npos;
}

bool addressAllowed(const std::string& rule, uint32_t address) {
  if (rule == "*") return true;
  if (rule.empty()) return false;
  const char sign = rule[0];
  if (sign != '+' && sign != '~') return false;
  const auto d1 = rule.find('.', 1);
  // Each search starts only if the one before succeeded. A missing separator therefore carries
  // npos through to slash, where a single test catches it; npos + 1 would wrap to 0 and search
  // from the start again.
  const auto d2 = d1 == std::string::npos ? d1 : rule.find('.', d1 + 1);
  const auto d3 = d2 == std::string::npos ? d2 : rule.find('.', d2 + 1);
  const auto slash = d3 == std::string::npos ? d3 : rule.find('/', d3 + 1);
  if (slash == std::string::npos) return false;
  const std::string parts[4] = {rule.substr(1, d1 - 1), rule.substr(d1 + 1, d2 - d1 - 1),
                                rule.substr(d2 + 1, d3 - d2 - 1),
                                rule.substr(d3 + 1, slash - d3 - 1)};
  const int bits = std::atoi(rule.c_str() + slash + 1);
  if (bits < 0 || bits > 32) return false;
  uint32_t net = 0;
  for (const auto& p : parts) net = (net << 8) | (static_cast<uint32_t>(std::atoi(p.c_str())) & 0xFF);
  // The /32 case stands apart because shifting a 32-bit value by 32 is undefined.
  const uint32_t hostMask = bits == 0 ? 0xFFFFFFFFu : (bits == 32 ? 0u : (0xFFFFFFFFu >> bits));
  const uint32_t first = net & ~hostMask;
  const uint32_t last = first | hostMask;
  const bool inside = first <= address && address <= last;
  return sign == '+' ? inside : !inside;
}

enum class LocationVerdict { kAdmit, kRefuse, kUndecided };

// One clause of the location rule against the peer's location.
LocationVerdict clauseVerdict(bool admitting, const std::string& city, const std::string& region,
                              const std::string& country, const GeoData& where) {
  // The test goes from country to region to city, and a wildcard ends it at that level without
  // looking at the finer fields. A mismatch leaves the clause undecided, whatever its sign.
  const LocationVerdict hit = admitting ? LocationVerdict::kAdmit : LocationVerdict::kRefuse;
  if (country == "*") return hit;
  if (!matches(country, where.country)) return LocationVerdict::kUndecided;
  if (region == "*") return hit;
  if (!matches(region, where.region)) return LocationVerdict::kUndecided;
  if (city == "*") return hit;
  if (!matches(city, where.city)) return LocationVerdict::kUndecided;
  return hit;
}

// Clauses are read left to right. With "+*|*|US;~*|Texas|US;" a peer in Texas is first admitted
// and then refused, while one in Ohio keeps the result of the first clause.
bool locationAllowed(const std::string& rule, const GeoData& where) {
  if (rule == "+*|*|*;") return true;
  bool result = false;
  int sign = 0;  // '+' or '~' once a clause has named one
  size_t i = 0;
  while (i < rule.size()) {
    while (i < rule.size() && rule[i] == ' ') ++i;
    // Blanks after the last semicolon end the loop here instead of being read as a broken clause.
    if (i >= rule.size()) break;
    const char c = rule[i++];
    if (c == '+' || c == '~') sign = c;
    if (sign == 0) return false;  // the first clause must say whether it admits or refuses
    const auto bar1 = rule.find('|', i);
    // A clause without both bars refuses the peer even if an earlier wildcard clause had set
    // result to true.
    if (bar1 == std::string::npos) return false;
    const auto bar2 = rule.find('|', bar1 + 1);
    if (bar2 == std::string::npos) return false;
    const auto semi = rule.find(';', bar2 + 1);
    const std::string city = rule.substr(i, bar1 - i);
    const std::string region = rule.substr(bar1 + 1, bar2 - bar1 - 1);
    const std::string country =
        rule.substr(bar2 + 1, semi == std::string::npos ? std::string::npos : semi - bar2 - 1);
    i = semi == std::string::npos ? rule.size() : semi + 1;

    const bool admitting = sign == '+';
    switch (clauseVerdict(admitting, city, region, country, where)) {
      case LocationVerdict::kRefuse:
        return false;
      case LocationVerdict::kAdmit:
        // A full city match decides at once; a wildcard match only sets the result.
        if (city != "*" && region != "*" && country != "*") return true;
        result = true;
        break;
      case LocationVerdict::kUndecided:
        break;
    }
  }
  // Still false when no clause admitted the peer, so an empty rule refuses.
  return result;
}

bool timeAllowed(const PolicyData& p, int64_t now) {
  // Both bounds are inclusive: a time equal to start_time or stop_time passes.
  if (p.start_time != "*" && now < std::atol(p.start_time.c_str())) return false;
  if (p.stop_time != "*" && now > std::atol(p.stop_time.c_str())) return false;
  return true;
}

}  // namespace

bool evaluatePolicy(const PolicyData& policy, uint32_t ipNumber, const GeoData& where, int64_t nowSeconds) {
  if (!addressAllowed(policy.subnet_address, ipNumber)) return false;
  if (!timeAllowed(policy, nowSeconds)) return false;
  return locationAllowed(policy.geolocation, where);
}

bool evaluatePolicy(const PolicyData& policy, const Peer& peer, int64_t nowSeconds) {
  return evaluatePolicy(policy, peer.getPublicEndpoint().ipNumber(), peer.location, nowSeconds);
}

}  // namespace tracker
