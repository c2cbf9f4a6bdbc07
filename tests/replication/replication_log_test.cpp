#include "replication/replication_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "replication_test_support.h"

namespace {

TEST(ReplicationLog, EntryCarriesLeadCtimeStampAndText) {
  testutil::TempDir dir;
  reptest::CapturedLog captured(dir.file("repl.log"));
  captured.log().write(tracker::ReplicationLog::kChannelLead, "AsynchTCP::do_listen(): hello 42\n");
  captured.log().write(tracker::ReplicationLog::kHandlerLead, "ReplicationHandler::run(): next\n");
  // "\n", the lead, "Www Mmm dd hh:mm:ss" (ctime without the year), two blanks, the text.
  const std::regex form(
      "\n\t[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}  AsynchTCP::do_listen\\(\\): hello 42\n"
      "\n [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}  ReplicationHandler::run\\(\\): next\n");
  EXPECT_TRUE(std::regex_match(captured.text(), form)) << captured.text();
}

TEST(ReplicationLog, OwnsANamedLoggerLock) {
  testutil::TempDir dir;
  reptest::CapturedLog captured(dir.file("repl.log"));
  const std::string& name = captured.log().lockName();
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9]+-logger-mutex"))) << name;
  EXPECT_TRUE(openutils::lockExists(name));
  EXPECT_TRUE(openutils::lockExists(tracker::ReplicationLog::standard().lockName()));
}

TEST(ReplicationLog, EntriesOfConcurrentWritersStayWhole) {
  testutil::TempDir dir;
  reptest::CapturedLog captured(dir.file("repl.log"));
  std::vector<std::thread> writers;
  const std::string body(300, '#');
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) captured.log().write(' ', "w" + std::to_string(t) + "<" + body + ">\n");
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = captured.text();
  const std::regex entry("\n [^\n]{19}  w[0-3]<#{300}>\n");
  const std::string rest = std::regex_replace(text, entry, "");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(captured.count(body), 400u);
}

// A tracker that stays down makes its channel fail the same way every poll: each text is
// written once until the state changes, and then once more with the number of repeats.
TEST(ReplicationLog, KeyedRepeatsAreCountedUntilThePeriodEnds) {
  testutil::TempDir dir;
  reptest::CapturedLog captured(dir.file("repl.log"));
  tracker::ReplicationLog& log = captured.log();
  for (int i = 0; i < 5; ++i) {
    log.write('\t', "AsynchTCP::do_connect(): error in connect(): ip_addr=10.0.0.1, err=111\n", 1);
    log.write(' ', "ReplicationHandler::handle_failed_conns(): tracker 10.0.0.1 is not connected, re-connect to it\n", 1);
    log.write(' ', "unkeyed\n");
  }
  log.write('\t', "AsynchTCP::do_connect(): error in connect(): ip_addr=10.0.0.2, err=111\n", 2);
  EXPECT_EQ(captured.count("err=111\n"), 2u);
  EXPECT_EQ(captured.count("re-connect to it\n"), 1u);
  EXPECT_EQ(captured.count("unkeyed\n"), 5u);

  log.endPeriod(1);
  EXPECT_TRUE(captured.contains("  AsynchTCP::do_connect(): error in connect(): ip_addr=10.0.0.1, err=111 (repeated 4 more times)\n"))
      << captured.text();
  EXPECT_TRUE(captured.contains("re-connect to it (repeated 4 more times)\n"));
  log.endPeriod(1);  // nothing repeated since
  EXPECT_EQ(captured.count("more times)"), 2u);
  // A new period writes each text again once.
  log.write('\t', "AsynchTCP::do_connect(): error in connect(): ip_addr=10.0.0.1, err=111\n", 1);
  EXPECT_EQ(captured.count("ip_addr=10.0.0.1, err=111\n"), 2u);
}

// Rotation moves the file away; the log then goes on in a new file of the old name.
TEST(ReplicationLog, ReopenStartsANewFileUnderTheOldName) {
  testutil::TempDir dir;
  const std::string path = dir.file("replication.log");
  std::FILE* out = std::fopen(path.c_str(), "a");
  ASSERT_NE(out, nullptr);
  {
    tracker::ReplicationLog log(out, path);
    log.write(' ', "before\n");
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    ASSERT_TRUE(log.reopen());
    log.write(' ', "after\n");
  }
  std::fclose(out);
  EXPECT_NE(testutil::readFile(path + ".1").find("before\n"), std::string::npos);
  EXPECT_EQ(testutil::readFile(path + ".1").find("after"), std::string::npos);
  EXPECT_NE(testutil::readFile(path).find("after\n"), std::string::npos);
  reptest::CapturedLog unnamed(dir.file("other.log"));
  EXPECT_FALSE(unnamed.log().reopen());
}

}  // namespace
