/*
 * Builds a log line in two stages: values of bounded width go through a stack buffer, then the
 * url, host and type, which can be any length, are appended as strings. The functions share no
 * state.
 */
#include "accesslog/access_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tracker {

std::string formatAccessLine(const AccessLine& line) {
  uint8_t b[4];
  // The address is in network order, so copying its bytes gives the octets left to right on any
  // host.
  std::memcpy(b, &line.clientAddr, 4);
  // Milliseconds always take three digits: readers of this format take ".5" as 500 ms.
  char head[96];
  std::snprintf(head, sizeof head, "%" PRId64 ".%03u 0 %03d.%03d.%03d.%03d %s %u GET ",
                line.timeMillis / 1000, static_cast<unsigned>(line.timeMillis % 1000), b[0], b[1],
                b[2], b[3], line.hit ? "TCP_HIT/200" : "TCP_MISS/504", line.bytes);
  std::string s = head;
  s += accessLogField(line.url);
  s += " - ";
  s += line.hit ? std::string("NONE/-") : "DIRECT/" + percentEncodeBlanks(line.originHost);
  s += ' ';
  s += accessLogField(line.type);
  s += " \n";
  return s;
}

std::string originHostOf(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos) return "Unknown";
  const auto hostStart = colon + 3;
  if (hostStart > url.size()) return "Unknown";
  const auto slash = url.find('/', hostStart);
  if (slash == std::string::npos) return "Unknown";
  return url.substr(hostStart, slash - hostStart);
}

std::string accessLogField(const std::string& value) {
  return value.empty() ? std::string("-") : percentEncodeBlanks(value);
}

std::string percentEncodeBlanks(const std::string& value) {
  std::string s;
  s.reserve(value.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative and get encoded.
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7F) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      s += esc;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

}  // namespace tracker
