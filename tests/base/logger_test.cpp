#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <regex>
#include <thread>
#include <vector>

#include "base/console_writer.h"
#include "base/logger.h"
#include "base/traffic_counters.h"
#include "support/test_util.h"

using namespace tracker;

namespace {

using testutil::countOf;

TEST(Logger, UniqueFileNameSkipsExistingGenerations) {
  testutil::TempDir dir;
  const std::string base = dir.file("server.log");
  EXPECT_EQ(Logger::uniqueFileName(base), base);
  testutil::writeFile(base, "");
  EXPECT_EQ(Logger::uniqueFileName(base), base + ".1");
  testutil::writeFile(base + ".1", "");
  EXPECT_EQ(Logger::uniqueFileName(base), base + ".2");
  Logger log(base, 0);
  EXPECT_EQ(log.fileName(), base + ".2");
}

TEST(Logger, EntryFormatAndThreshold) {
  struct Case {
    int threshold;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {5, {}},
      {0, {"MESSAGE", "STATS", "INFO", "WARNING", "SEVERE"}},
      {3, {"WARNING", "SEVERE"}},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    {
      Logger log(dir.file("server.log"), c.threshold);
      log.message("m");
      log.stats("s");
      log.info("i");
      log.warning("w");
      log.severe("x");
    }
    const std::string text = testutil::readFile(dir.file("server.log"));
    for (const char* level : {"MESSAGE", "STATS", "INFO", "WARNING", "SEVERE"}) {
      const bool expected = std::find(c.written.begin(), c.written.end(), level) != c.written.end();
      EXPECT_EQ(text.find(std::string("|") + level + "|") != std::string::npos, expected)
          << "threshold " << c.threshold << " level " << level;
    }
  }
}

TEST(Logger, EntryShape) {
  testutil::TempDir dir;
  {
    Logger log(dir.file("server.log"), 0);
    log.warning("two\nlines\n");
    log.message("plain");
  }
  const std::string text = testutil::readFile(dir.file("server.log"));
  std::regex shape("^[0-9]{13}\\|WARNING\\|two\nlines\n\n\n[0-9]{13}\\|MESSAGE\\|plain\n\n$");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST(Logger, InfoAndSevereEchoToConsoleEvenBelowThreshold) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 5);
  testing::internal::CaptureStdout();
  log.info("hello");
  log.severe("bad");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "hello\nLOGGER: SEVERE bad\n");
  EXPECT_EQ(testutil::readFile(dir.file("server.log")), "");
}

// The quiet console keeps INFO off standard output but in the file; SEVERE still echoes.
TEST(Logger, QuietConsoleEchoesOnlySevere) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), kInfo);
  log.setQuietConsole(true);
  testing::internal::CaptureStdout();
  log.info("hello");
  log.severe("bad");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "LOGGER: SEVERE bad\n");
  const std::string file = testutil::readFile(dir.file("server.log"));
  EXPECT_NE(file.find("|INFO|hello"), std::string::npos) << file;
  EXPECT_NE(file.find("|SEVERE|bad"), std::string::npos) << file;
}

// What the operator must act on reaches both the console and the file at any threshold.
TEST(Logger, AlertReachesConsoleAndFileAtAnyThreshold) {
  for (int threshold : {0, 3, 5, 9}) {
    testutil::TempDir dir;
    Logger log(dir.file("server.log"), threshold);
    testing::internal::CaptureStdout();
    log.alert("monitor port 127.0.0.1:1 not bound: Permission denied");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "LOGGER: WARNING monitor port 127.0.0.1:1 not bound: Permission denied\n");
    const std::string text = testutil::readFile(dir.file("server.log"));
    EXPECT_EQ(countOf(text, "|WARNING|monitor port 127.0.0.1:1 not bound: Permission denied\n\n"), 1) << threshold;
  }
}

// As logrotate does it: the file is renamed, the logger reopens, new entries go to a new
// file of the old name and nothing is lost or doubled.
TEST(Logger, ReopenAfterRenameWritesToAFreshFileOfTheSameName) {
  testutil::TempDir dir;
  const std::string name = dir.file("server.log");
  Logger log(name, 0);
  log.warning("before");
  ASSERT_EQ(::rename(name.c_str(), (name + ".rotated").c_str()), 0);
  log.warning("between");  // still the renamed file: it is open
  ASSERT_TRUE(log.reopen());
  log.warning("after");
  const std::string rotated = testutil::readFile(name + ".rotated");
  const std::string fresh = testutil::readFile(name);
  EXPECT_EQ(countOf(rotated, "|before\n"), 1);
  EXPECT_EQ(countOf(rotated, "|between\n"), 1);
  EXPECT_EQ(countOf(rotated, "|after\n"), 0);
  EXPECT_EQ(countOf(fresh, "|after\n"), 1);
  EXPECT_EQ(countOf(fresh, "|before\n") + countOf(fresh, "|between\n"), 0);
}

// Every run starts a new log; the oldest earlier ones beyond the bound are removed, newest
// kept, the current one and files of other names never touched.
TEST(Logger, PruneKeepsTheNewestEarlierLogs) {
  testutil::TempDir dir;
  const std::string base = dir.file("server.log");
  const std::vector<std::string> olderFirst = {base + ".3", base, base + ".1", base + ".2", base + ".10"};
  for (size_t i = 0; i < olderFirst.size(); ++i) {
    testutil::writeFile(olderFirst[i], "x");
    const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(100 - i);
    std::filesystem::last_write_time(olderFirst[i], when);
  }
  testutil::writeFile(base + ".old", "kept: not a number");
  testutil::writeFile(base + ".11", "current");
  std::filesystem::last_write_time(base + ".11", std::filesystem::file_time_type::clock::now() - std::chrono::hours(200));
  const std::vector<std::string> removed = Logger::pruneOldFiles(base, 2, base + ".11");
  EXPECT_EQ(removed, (std::vector<std::string>{base + ".3", base, base + ".1"}));
  for (const std::string& kept : {base + ".2", base + ".10", base + ".11", base + ".old"}) {
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  }
  EXPECT_TRUE(Logger::pruneOldFiles(base, 2, base + ".11").empty());
  EXPECT_EQ(Logger::pruneOldFiles(base, 0, base + ".11").size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(base + ".11"));
}

// A console on a pipe nobody reads yet: a first line longer than the pipe holds leaves the
// writer thread blocked on it with an empty queue, so what is queued next stays queued.
class StuckConsole {
 public:
  StuckConsole() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
    out_ = fdopen(fds_[1], "w");
  }
  ~StuckConsole() {
    if (out_) std::fclose(out_);
    close(fds_[0]);
  }
  std::FILE* out() { return out_; }
  static std::string bigLine() { return std::string(70000, 'a') + "\n"; }
  // True once the writer has filled the pipe (and so is blocked on the rest of bigLine).
  bool waitFull() {
    for (int waited = 0; waited < 5000; ++waited) {
      int n = 0;
      if (ioctl(fds_[0], FIONREAD, &n) != 0) return false;
      if (n >= 65536) return true;
      usleep(1000);
    }
    return false;
  }
  // Reads everything until the write end is closed; flushWriter must let the writer finish.
  std::string drain(const std::function<void()>& flushWriter) {
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    flushWriter();
    std::fclose(out_);
    out_ = nullptr;
    reader.join();
    return got;
  }

 private:
  int fds_[2];
  std::FILE* out_ = nullptr;
};

// The writer lagging: a batch that fits is queued whole, one that does not is dropped whole
// and counted, lines keep their order, and the WARNING follows the drain.
TEST(Logger, EchoBatchesQueueWholeAndDropWholeWhenTheWriterLags) {
  testutil::TempDir dir;
  StuckConsole console;
  std::string got;
  {
    Logger log(dir.file("server.log"), 3);
    log.setConsole(console.out());
    log.startConsoleWriter(4);
    log.info(std::string(70000, 'a'));
    ASSERT_TRUE(console.waitFull());
    {
      Logger::EchoBatch batch(log);
      log.info("one");
      log.info("two");
      {
        Logger::EchoBatch inner(log);
        log.severe("three");
      }
    }
    {
      Logger::EchoBatch batch(log);
      log.info("lost1");
      log.info("lost2");
    }
    log.info("four");
    EXPECT_EQ(log.consoleLinesDropped(), 2u);
    got = console.drain([&] { log.flushConsole(); });
  }
  EXPECT_EQ(got, StuckConsole::bigLine() + "one\ntwo\nLOGGER: SEVERE three\nfour\n");
  EXPECT_EQ(countOf(testutil::readFile(dir.file("server.log")), "|WARNING|2 console lines dropped\n\n"), 1);
}

// The byte bound: long lines stop being queued once the queue holds a megabyte, however few
// lines that is; a piece larger than the bound still goes out when the queue is empty.
TEST(Logger, ConsoleQueueIsBoundedInBytesToo) {
  StuckConsole console;
  uint64_t reported = 0;
  std::string got;
  {
    ConsoleWriter writer(console.out(), 1000, [&](uint64_t n) { reported += n; }, 1 << 20);
    const std::string huge(2 << 20, 'y');
    EXPECT_TRUE(writer.write(huge + "\n"));  // larger than the bound, but alone in the queue
    ASSERT_TRUE(console.waitFull());
    const std::string third(340000, 'x');
    EXPECT_TRUE(writer.write(third + "\n"));
    EXPECT_TRUE(writer.write(third + "\n"));
    EXPECT_TRUE(writer.write(third + "\n"));
    EXPECT_FALSE(writer.write(third + "\n"));
    EXPECT_EQ(writer.dropped(), 1u);
    got = console.drain([&] { writer.flush(); });
  }
  EXPECT_EQ(got.size(), (2u << 20) + 1 + 3 * 340001);
  EXPECT_EQ(reported, 1u);
}

// A steady trickle of pieces leaves in lingers' worth, not one write each: the writer takes
// at most one write per linger (plus the first piece and the flush), and keeps the order.
TEST(Logger, ConsoleWriterGathersATrickleIntoFewWrites) {
  testutil::TempDir dir;
  std::FILE* out = std::fopen(dir.file("console.txt").c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::string expected;
  uint64_t writes = 0;
  double elapsedMs = 0;
  {
    ConsoleWriter writer(out, 1000, nullptr);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      expected += line;
      ASSERT_TRUE(writer.write(line));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.flush();
    elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    writes = writer.writes();
  }
  std::fclose(out);
  EXPECT_EQ(testutil::readFile(dir.file("console.txt")), expected);
  const double linger = std::chrono::duration<double, std::milli>(ConsoleWriter::kLinger).count();
  EXPECT_LE(static_cast<double>(writes), elapsedMs / linger + 2) << "in " << elapsedMs << " ms";
}

// Entries of many threads at once come out whole: no lock is taken, so this is what the
// single appending write must give.
TEST(Logger, ConcurrentEntriesNeverInterleave) {
  testutil::TempDir dir;
  constexpr int kThreads = 8, kEach = 500;
  {
    Logger log(dir.file("server.log"), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        const std::string text = "thread " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i) log.warning(text);
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string text = testutil::readFile(dir.file("server.log"));
  const std::regex entry("[0-9]{13}\\|WARNING\\|thread ([0-9]) ([a-h]{300})\n\n");
  int entries = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it) {
    const int t = std::stoi((*it)[1]);
    EXPECT_EQ((*it)[2].str(), std::string(300, static_cast<char>('a' + t)));
    ++entries;
  }
  EXPECT_EQ(entries, kThreads * kEach);
  EXPECT_EQ(text.size(), static_cast<size_t>(entries) * (13 + 9 + 9 + 300 + 2));
}

TEST(TrafficCounters, OverheadLineEveryHundredthDatagramUnderConcurrency) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  TrafficCounters counters(log);
  for (int i = 0; i < 99; ++i) counters.addReceivedBytes(1);
  EXPECT_EQ(countOf(testutil::readFile(log.fileName()), "Overhead | "), 0);
  counters.addSentBytes(10);
  EXPECT_EQ(countOf(testutil::readFile(log.fileName()), "Overhead | "), 1);
  EXPECT_NE(testutil::readFile(log.fileName()).find(" | 99 | 10\n"), std::string::npos);

  // 8 threads x 2500 datagrams from both directions: 20000 more, 200 more lines, nothing lost.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2500; ++i) {
        if (t % 2) counters.addReceivedBytes(2);
        else counters.addSentBytes(3);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counters.messageCount(), 20100);
  EXPECT_EQ(counters.bytesReceived(), 99 + 4 * 2500 * 2);
  EXPECT_EQ(counters.bytesSent(), 10 + 4 * 2500 * 3);
  EXPECT_EQ(countOf(testutil::readFile(log.fileName()), "Overhead | "), 201);
}

}  // namespace

