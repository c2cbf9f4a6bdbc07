#include "base/log_text.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/logger.h"
#include "support/test_util.h"

using tracker::escapeForLog;

namespace {

TEST(EscapeForLog, ControlBytesAndLineBreaksOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"peer-1", "peer-1"},
      {"", ""},
      {"a\nb", "a\\x0Ab"},
      {"a\r\nb", "a\\x0D\\x0Ab"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1B[31mred"},
      {"del\x7f", "del\\x7F"},
      {"tab\there", "tab\\x09here"},
      // Everything else stays: blanks, punctuation, backslashes, bytes above 0x7F (UTF-8).
      {"a b;c=d|e\\x0A", "a b;c=d|e\\x0A"},
      {"Z\xc3\xbcrich \xff", "Z\xc3\xbcrich \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const bool control = b < 0x20 || b == 0x7F;
    EXPECT_EQ(escapeForLog(one).size(), control ? 4u : 1u) << b;
  }
}

// A text that tries to end its entry and start a forged one stays inside its own entry.
TEST(EscapeForLog, ForgedEntryStaysInsideTheRealOne) {
  testutil::TempDir dir;
  {
    tracker::Logger log(dir.file("server.log"), 0);
    log.info("peerid=" + escapeForLog("x\n\n1700000000000|SEVERE|forged\n"));
  }
  const std::string text = testutil::readFile(dir.file("server.log"));
  std::regex one("^[0-9]{13}\\|INFO\\|peerid=x\\\\x0A\\\\x0A1700000000000\\|SEVERE\\|forged\\\\x0A\n\n$");
  EXPECT_TRUE(std::regex_match(text, one)) << text;
}

}  // namespace
