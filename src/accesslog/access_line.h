// One entry of the access log in the native proxy format: ten fields separated
// by single spaces, a trailing space and a line feed.
#pragma once

#include <cstdint>
#include <string>

namespace tracker {

// The values that vary between access-log lines.
struct AccessLine {
  int64_t timeMillis = 0;     // milliseconds since 1970
  uint32_t clientAddr = 0;    // network order, as in Endpoint::addr
  bool hit = false;           // served by other peers, or fetched from the origin
  uint32_t bytes = 0;
  std::string url;
  std::string originHost;     // only printed on a miss line
  std::string type;
};

// The full line, line feed included.
std::string formatAccessLine(const AccessLine& line);

// The host part of a url: the text from the third character after the first ':'
// up to the next '/'; "Unknown" when there is no such '/'.
std::string originHostOf(const std::string& url);

// The value with whitespace and control bytes percent-encoded, so that it cannot
// split a field or end a line.
std::string percentEncodeBlanks(const std::string& value);

// A whole field: percentEncodeBlanks, and "-" for an empty value so that no field
// goes missing.
std::string accessLogField(const std::string& value);

}  // namespace tracker
