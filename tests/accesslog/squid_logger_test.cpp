/*
 * Exercises the access log writer from end to end: reports go in, and the tests read back the log
 * file and its numbered generations from a temporary directory. The fixture supplies an in-memory
 * media table and a clock that reads two plain variables, so a test sets the time by assigning
 * them. The text is split again into lines and fields where single values matter. Rotation tests
 * set the time of day, the interval and any generation limit before start(), because the first
 * delay depends on the time of day.
 */
#include "accesslog/squid_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace tracker {
namespace {

// Media rows by file id, as the database would return them.
class TableCatalog : public MediaCatalog {
 public:
  // The row's id is overwritten with the key it is filed under, so callers may leave it blank.
  // Adding the same id twice keeps both rows.
  void add(const FileId& id, MediaData row) {
    row.id = id.toString();
    rows_[row.id].push_back(std::move(row));
  }
  std::vector<MediaData> getMedia(const FileId& fileId) override {
    auto it = rows_.find(fileId.toString());
    return it == rows_.end() ? std::vector<MediaData>{} : it->second;
  }
  // An id with two rows counts as not existing, just like an id with none.
  bool mediaExists(const FileId& fileId) override { return getMedia(fileId).size() == 1; }

 private:
  std::map<std::string, std::vector<MediaData>> rows_;
};

// Malformed hex is recorded as a test failure, but the function still returns an id and the test
// goes on.
FileId fileNamed(const char* hex) {
  FileId id;
  EXPECT_TRUE(FileId::fromString(hex, id));
  return id;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The ten space-separated fields of a line that ends with a space.
std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  // A field is whatever stands before a space, so text after the last space would be dropped; the
  // check after the loop catches that. Two spaces in a row give an empty field and not a skipped
  // one: "a  b " becomes "a", "" and "b".
  for (auto sp = line.find(' '); sp != std::string::npos; sp = line.find(' ', start)) {
    fields.push_back(line.substr(start, sp - start));
    start = sp + 1;
  }
  EXPECT_EQ(start, line.size()) << "line must end with a space: " << line;
  return fields;
}

class SquidLoggerTest : public ::testing::Test {
 protected:
  // The body runs after all members declared below have been initialized, so movieId is ready for
  // use here.
  SquidLoggerTest() {
    MediaData movie;
    movie.url = "http://cdn.example:8080/media/a.mp4";
    movie.file_length = 1000;
    movie.enc_type = "video/mp4";
    catalog.add(movieId, movie);
    // Both clock functions read the fixture's members when called, so a later assignment to nowMs
    // reaches a logger that is already built.
    clock.millis = [this] { return nowMs; };
    clock.timeOfDay = [this] { return timeOfDay; };
  }

  std::string logPath() const { return dir.file("squid_access.log"); }
  // Generation 1 is the most recently rotated file; higher numbers are older.
  std::string gen(int n) const { return logPath() + "." + std::to_string(n); }
  std::string logText() const { return testutil::readFile(logPath()); }

  testutil::TempDir dir;
  TableCatalog catalog;
  AccessLogClock clock;
  int64_t nowMs = 1700000000005;
  TimeOfDay timeOfDay{12, 0, 0};
  const FileId movieId = fileNamed("00112233445566778899AABBCCDDEEFF");
  // The fixture adds no row for this id, so looking it up gives an empty result.
  const FileId unknownId = fileNamed("FFEEDDCCBBAA99887766554433221100");
  // Pure data: nothing is ever sent to it.
  const Peer peer{Endpoint::fromDotted("10.1.2.3", 4000), Endpoint(), Endpoint()};
};

// Status 1 with 400 of 1000 bytes from peers gives two lines for one report: a hit for the peers'
// share and a miss for the rest. Both show the full length of 1000, not 400 and 600. Each part of
// the address is padded to three digits.
TEST_F(SquidLoggerTest, HitAndMissLinesInNativeFormat) {
  SquidLogger logger(logPath(), catalog, clock);
  logger.log(peer, movieId, 1, 400, 1000);
  EXPECT_EQ(logText(),
            "1700000000.005 0 010.001.002.003 TCP_HIT/200 1000 GET "
            "http://cdn.example:8080/media/a.mp4 - NONE/- video/mp4 \n"
            "1700000000.005 0 010.001.002.003 TCP_MISS/504 1000 GET "
            "http://cdn.example:8080/media/a.mp4 - DIRECT/cdn.example:8080 video/mp4 \n");
}

TEST_F(SquidLoggerTest, MillisecondsAlwaysTakeThreeDigits) {
  SquidLogger logger(logPath(), catalog, clock);
  // Padding matters because the digits are a decimal fraction: 5 ms written as .5 would read as
  // half a second.
  for (int64_t ms : {1700000000000LL, 1700000000005LL, 1700000000050LL, 1700000000999LL}) {
    nowMs = ms;
    logger.log(peer, movieId, 2, 0, 1000);
  }
  std::vector<std::string> times;
  for (const std::string& line : linesOf(logText())) times.push_back(fieldsOf(line).at(0));
  EXPECT_EQ(times, (std::vector<std::string>{"1700000000.000", "1700000000.005",
                                             "1700000000.050", "1700000000.999"}));
}

struct StatusCase {
  const char* name;
  int status;
  // Needs 64 bits, since one case passes five billion bytes, more than uint32_t can hold.
  uint64_t fromPeers;
  uint32_t fileLength;
  std::vector<std::string> results;
};

// Status 2 gives a hit even with no bytes from peers. With status 1 a hit appears when peers gave
// anything and a miss when they gave less than the length, so 400 of 1000 yields both and 1000 of
// 1000 only the hit. The other statuses tried, 0 and 3, write no line.
TEST_F(SquidLoggerTest, LinesByStatusAndTraffic) {
  const std::vector<StatusCase> cases = {
      {"complete", 2, 0, 1000, {"TCP_HIT/200"}},
      {"partly from peers", 1, 400, 1000, {"TCP_HIT/200", "TCP_MISS/504"}},
      {"nothing from peers", 1, 0, 1000, {"TCP_MISS/504"}},
      {"all from peers", 1, 1000, 1000, {"TCP_HIT/200"}},
      {"more than the length from peers", 1, 1500, 1000, {"TCP_HIT/200"}},
      {"peers beyond 32 bits", 1, 5000000000ULL, 1000, {"TCP_HIT/200"}},
      {"status 0", 0, 400, 1000, {}},
      {"status 3", 3, 400, 1000, {}},
  };
  SquidLogger logger(logPath(), catalog, clock);
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines are appended, so each case needs a fresh file or it would also count those of the case
    // before. Removing a file that is not there is no error, which the first case relies on.
    std::filesystem::remove(logPath());
    logger.log(peer, movieId, c.status, c.fromPeers, c.fileLength);
    // The file is opened for every report, even one that writes nothing.
    ASSERT_TRUE(testutil::fileExists(logPath()));
    std::vector<std::string> results;
    for (const std::string& line : linesOf(logText())) {
      const auto fields = fieldsOf(line);
      // Stops the test here if fields are missing, before the fixed indexes below could run past
      // the end.
      ASSERT_EQ(fields.size(), 10u) << line;
      results.push_back(fields[3]);
      EXPECT_EQ(fields[4], "1000");  // the media row's length on hit and miss alike
      EXPECT_EQ(fields[8], fields[3] == "TCP_HIT/200" ? "NONE/-" : "DIRECT/cdn.example:8080");
    }
    EXPECT_EQ(results, c.results);
  }
}

TEST_F(SquidLoggerTest, UpdateReportSumsBytesReceivedFromPeers) {
  auto record = [&](uint32_t rcvDataByte) {
    // The large second-to-last value shows that the right column is summed. If 999999 were
    // counted, the first report would exceed its length of 1000 and lose its miss line.
    return TrafficStats(peer, 0, 0, 0, 0, 0, 0, 0, 999999, rcvDataByte);
  };
  SquidLogger logger(logPath(), catalog, clock);
  // 300 + 100 = 400 of 1000 gives a hit and a miss; the next report's 600 + 400 reaches the length
  // exactly and gives only a hit.
  logger.log(UpdateMsg(peer, movieId, "peer-1", {record(300), record(100)}, 1, 1000));
  logger.log(UpdateMsg(peer, movieId, "peer-1", {record(600), record(400)}, 1, 1000));
  std::vector<std::string> results;
  for (const std::string& line : linesOf(logText())) {
    const auto fields = fieldsOf(line);
    EXPECT_EQ(fields[2], "010.001.002.003");
    EXPECT_EQ(fields[6], "http://cdn.example:8080/media/a.mp4");
    results.push_back(fields[3]);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"TCP_HIT/200", "TCP_MISS/504", "TCP_HIT/200"}));
}

TEST_F(SquidLoggerTest, FileIsClosedBetweenReports) {
  SquidLogger logger(logPath(), catalog, clock);
  logger.log(peer, movieId, 2, 0, 1000);
  // A file handle kept open would follow the rename, and the second line would end up in the moved
  // file. One line in each file shows that the log was reopened by path.
  std::filesystem::rename(logPath(), dir.file("moved"));
  logger.log(peer, movieId, 1, 0, 1000);
  EXPECT_EQ(linesOf(testutil::readFile(dir.file("moved"))).size(), 1u);
  const auto lines = linesOf(logText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fieldsOf(lines[0])[3], "TCP_MISS/504");
}

// One id has no row and the other has two, and neither case picks a row. The line is still
// written, with Unknown for URL, host and type and a length of 0, although the report itself says
// 1000.
TEST_F(SquidLoggerTest, MissingOrAmbiguousMediaRowGivesUnknown) {
  const FileId twiceId = fileNamed("0000000000000000000000000000000A");
  catalog.add(twiceId, MediaData{"http://a/x", 5, "t", ""});
  catalog.add(twiceId, MediaData{"http://b/y", 6, "t", ""});
  SquidLogger logger(logPath(), catalog, clock);
  for (const FileId& id : {unknownId, twiceId}) {
    std::filesystem::remove(logPath());
    logger.log(peer, id, 1, 0, 1000);
    EXPECT_EQ(logText(),
              "1700000000.005 0 010.001.002.003 TCP_MISS/504 0 GET Unknown - DIRECT/Unknown "
              "Unknown \n");
  }
}

TEST_F(SquidLoggerTest, UrlWithoutSlashAfterColonHasUnknownOrigin) {
  const FileId id = fileNamed("0000000000000000000000000000000B");
  // Nothing marks the end of a host here, so the origin falls back to Unknown while the line
  // itself is still written.
  catalog.add(id, MediaData{"rtsp:stream", 77, "video/mp2t", ""});
  SquidLogger logger(logPath(), catalog, clock);
  logger.log(peer, id, 1, 0, 77);
  const auto lines = linesOf(logText());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fieldsOf(lines[0])[8], "DIRECT/Unknown");
}

// A raw space would split a field and a raw newline would split the line, so they are written as
// %20 and %0A, and the text after the newline stays inside the URL field. An empty type becomes a
// dash, which keeps the count at ten fields.
TEST_F(SquidLoggerTest, OddMediaValuesCannotBreakTheLine) {
  const FileId id = fileNamed("0000000000000000000000000000000C");
  catalog.add(id, MediaData{"http://my host/a b\nTCP_HIT", 9, "", ""});
  SquidLogger logger(logPath(), catalog, clock);
  logger.log(peer, id, 1, 0, 9);
  const auto lines = linesOf(logText());
  ASSERT_EQ(lines.size(), 1u);
  const auto fields = fieldsOf(lines[0]);
  ASSERT_EQ(fields.size(), 10u);
  EXPECT_EQ(fields[6], "http://my%20host/a%20b%0ATCP_HIT");
  EXPECT_EQ(fields[8], "DIRECT/my%20host");
  EXPECT_EQ(fields[9], "-");
}

TEST_F(SquidLoggerTest, UnopenableLogWritesNothing) {
  // The parent directory does not exist, so the file cannot be opened. The second report shows
  // that a call after a failed open still returns normally.
  SquidLogger logger(dir.file("missing-dir/squid_access.log"), catalog, clock);
  logger.log(peer, movieId, 2, 0, 1000);
  logger.log(peer, movieId, 2, 0, 1000);
  EXPECT_FALSE(testutil::fileExists(dir.file("missing-dir")));
}

// The target is 23:59:59 and not midnight. At noon 86399 - 43200 = 43199 seconds remain, returned
// as milliseconds; at the target itself the result is 0, not a whole day.
TEST(SquidLoggerDelayTest, FirstRotationAtEndOfLocalDay) {
  EXPECT_EQ(SquidLogger::delayToEndOfDay({12, 0, 0}), 43199000);
  EXPECT_EQ(SquidLogger::delayToEndOfDay({0, 0, 0}), 86399000);
  EXPECT_EQ(SquidLogger::delayToEndOfDay({23, 59, 58}), 1000);
  EXPECT_EQ(SquidLogger::delayToEndOfDay({23, 59, 59}), 0);
}

TEST_F(SquidLoggerTest, StartAtNoonSchedulesFirstRotationAndOnlyOpens) {
  // The old text is a complete line, so the new report must land on a second one. Finding both
  // proves that neither start() nor rotate() emptied the file.
  testutil::writeFile(logPath(), "old \n");
  testutil::writeFile(gen(1), "g1");
  SquidLogger logger(logPath(), catalog, clock);
  logger.setInterval(3600000);
  logger.start();
  ASSERT_NE(logger.getTimer(), nullptr);
  EXPECT_EQ(logger.getTimer()->getInitialDelay(), 43199000);
  EXPECT_EQ(logger.getTimer()->getPeriod(), 3600000);
  // While the first rotation is pending, rotating only reopens.
  logger.rotate();
  logger.log(peer, movieId, 2, 0, 1000);
  EXPECT_EQ(testutil::readFile(gen(1)), "g1");
  EXPECT_FALSE(testutil::fileExists(gen(2)));
  const auto lines = linesOf(logText());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "old ");
  EXPECT_EQ(fieldsOf(lines[1])[3], "TCP_HIT/200");
}

TEST_F(SquidLoggerTest, RotationShiftsGenerations) {
  testutil::writeFile(logPath(), "current");
  for (int n = 1; n <= 7; ++n) testutil::writeFile(gen(n), "g" + std::to_string(n));
  // Started right at the rotation time: the first rotation is already due, but
  // start() itself still leaves the files alone.
  timeOfDay = {23, 59, 59};
  SquidLogger logger(logPath(), catalog, clock);
  // An hour is far longer than the test, and a timer without an initial delay first waits one
  // period, so the only rotation here is the explicit run() below.
  logger.setInterval(3600000);
  // The limit counts the live log too: after the rotation .1 to .6 are left, g1 has moved to .2
  // and nothing remains at .7.
  logger.setMaxLogs(7);
  logger.start();
  ASSERT_EQ(logger.getTimer()->getInitialDelay(), 0);
  EXPECT_EQ(testutil::readFile(logPath()), "current");
  EXPECT_EQ(testutil::readFile(gen(1)), "g1");

  logger.run();
  EXPECT_EQ(testutil::readFile(gen(1)), "current");
  for (int n = 2; n <= 6; ++n) EXPECT_EQ(testutil::readFile(gen(n)), "g" + std::to_string(n - 1));
  EXPECT_FALSE(testutil::fileExists(gen(7)));
  EXPECT_TRUE(testutil::fileExists(logPath()));
  // The live log exists again but is empty, because its old content moved to generation 1 as a
  // whole.
  EXPECT_EQ(logText(), "");

  logger.log(peer, movieId, 2, 0, 1000);
  EXPECT_EQ(linesOf(logText()).size(), 1u);
}

TEST_F(SquidLoggerTest, UndeletableOldestGenerationDoesNotStallRotation) {
  testutil::writeFile(logPath(), "current");
  // A directory with a file in it cannot be removed by a plain delete, so generation 6 stays in
  // the way. The current log must still move to generation 1 and be opened anew.
  std::filesystem::create_directory(gen(6));
  testutil::writeFile(gen(6) + "/keep", "x");
  timeOfDay = {23, 59, 59};
  SquidLogger logger(logPath(), catalog, clock);
  logger.setInterval(3600000);
  logger.start();
  logger.rotate();
  EXPECT_EQ(testutil::readFile(gen(1)), "current");
  EXPECT_TRUE(testutil::fileExists(logPath()));
}

TEST_F(SquidLoggerTest, ConcurrentReportsAndRotationsKeepEveryLineWhole) {
  timeOfDay = {23, 59, 59};
  SquidLogger logger(logPath(), catalog, clock);
  logger.setInterval(3600000);
  // Twenty rotations can push a file no further than .20, so the limit of 100 never drops one and
  // the lines can be counted exactly.
  logger.setMaxLogs(100);
  logger.start();
  constexpr int kThreads = 4, kReports = 100, kRotations = 20;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kReports; ++i) logger.log(peer, movieId, 2, 0, 1000);
    });
  }
  workers.emplace_back([&] {
    for (int i = 0; i < kRotations; ++i) logger.rotate();
  });
  for (auto& w : workers) w.join();

  // A line may have landed in any generation, so the whole directory is read. Status 2 writes one
  // line per report, which makes 4 * 100 = 400: a smaller total means lines lost during a
  // rotation, and a wrong field count means that two writes were mixed.
  size_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    for (const std::string& line : linesOf(testutil::readFile(entry.path().string()))) {
      ASSERT_EQ(fieldsOf(line).size(), 10u) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kReports));
}

}  // namespace
}  // namespace tracker
