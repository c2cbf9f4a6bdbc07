/*
 * Checks how the origin host is cut out of a URL and how an access line is laid out when that host
 * is empty.
 */
#include "accesslog/access_line.h"

#include <gtest/gtest.h>

namespace tracker {
namespace {

TEST(AccessLineTest, OriginHost) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://cdn.example/media/a.mp4", "cdn.example"},
      {"http://cdn.example:8080/a", "cdn.example:8080"},
      {"http:///a", ""},
      {"http://cdn.example", "Unknown"},
      {"rtsp:stream/a", "ream"},  // the host is taken from the third character after the colon
      {"http:/", "Unknown"},
      {"no-colon/a", "Unknown"},
      {"Unknown", "Unknown"},
      {"", "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(originHostOf(c.url), c.host) << c.url;
}

TEST(AccessLineTest, EmptyHostKeepsTheFieldWhole) {
  AccessLine line;
  // 42 ms is 0 whole seconds and 042, hence 0.042.
  line.timeMillis = 42;
  line.url = "http:///a";
  line.originHost = "";
  line.type = "t";
  EXPECT_EQ(formatAccessLine(line), "0.042 0 000.000.000.000 TCP_MISS/504 0 GET http:///a - DIRECT/ t \n");
}

}  // namespace
}  // namespace tracker
