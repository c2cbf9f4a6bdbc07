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

}  // namespace
