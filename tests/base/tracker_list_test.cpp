#include "base/tracker_list.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/process.h"
#include "support/test_util.h"

using namespace tracker;

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return (a << 24) | (b << 16) | (c << 8) | d; }

struct ParseCase {
  const char* name;
  const char* text;
  std::vector<uint32_t> expected;
};

class TrackerListParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TrackerListParse, Parses) { EXPECT_EQ(parseTrackerList(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TrackerListParse,
    ::testing::Values(
        ParseCase{"TwoEntries", "10.0.0.1:2000;10.0.0.2:2000;", {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}},
        ParseCase{"BlanksAndLineBreaks", " 10.0.0.1:2000;\r\n\t10.0.0.2 : 2000 ;\n", {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}},
        ParseCase{"MissingFinalSemicolon", "10.0.0.1:2000;10.0.0.2:2000", {ip(10, 0, 0, 1), ip(10, 0, 0, 2)}},
        ParseCase{"LettersDropped", "tracker 1.2.3.4:80; x", {ip(1, 2, 3, 4)}},
        ParseCase{"OctetsKeepLowBits", "256.1.2.3:1;", {ip(0, 1, 2, 3)}},
        ParseCase{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrackerList, FirstEntryAsNumber) {
  auto list = parseTrackerList("10.0.0.1:2000;");
  ASSERT_EQ(list.size(), 1u);
  // Worked out as 167772161 without ip(), so a wrong byte order in that helper can't hide the same
  // mistake in the parser.
  EXPECT_EQ(list[0], 10u * (1u << 24) + 1u);
}

TEST(TrackerList, ReadFileDeletesIt) {
  testutil::TempDir dir;
  const std::string path = dir.file("trackerlist.txt");
  testutil::writeFile(path, "127.0.0.1:1;");
  EXPECT_EQ(readTrackerListFile(path), std::vector<uint32_t>{ip(127, 0, 0, 1)});
  EXPECT_FALSE(testutil::fileExists(path));
  EXPECT_TRUE(readTrackerListFile(path).empty());
}

TEST(TrackerList, DownloadsOverHttpAndFile) {
  testutil::TempDir dir;
  testutil::HttpServer http(200, "127.0.0.1:2000;\n127.0.0.2:2000;\n");
  const std::string out = dir.file("trackerlist.txt");
  ASSERT_TRUE(downloadToFile(http.url(), out, 5).ok());
  EXPECT_EQ(readTrackerListFile(out), (std::vector<uint32_t>{ip(127, 0, 0, 1), ip(127, 0, 0, 2)}));

  const std::string src = dir.file("list.src");
  testutil::writeFile(src, "1.2.3.4:5;");
  // The read above deleted the output file, so the next read can only see what this download
  // wrote.
  ASSERT_TRUE(downloadToFile("file://" + src, out, 5).ok());
  EXPECT_EQ(readTrackerListFile(out), std::vector<uint32_t>{ip(1, 2, 3, 4)});
}

TEST(TrackerList, HttpErrorStatusAndHungServerFail) {
  testutil::TempDir dir;
  testutil::HttpServer notFound(404, "nope");
  EXPECT_FALSE(downloadToFile(notFound.url(), dir.file("t.txt"), 5).ok());
  testutil::HttpServer hung(200, "", testutil::HttpServer::Mode::kHang);
  EXPECT_FALSE(downloadToFile(hung.url(), dir.file("t.txt"), 1).ok());
}

TEST(TrackerList, TrackerExitsWhenDownloadFails) {
  testutil::TempDir dir;
  testutil::HttpServer notFound(404, "nope");
  const std::string url = notFound.url("/missing");
  testutil::writeFile(dir.file("settings.ini"), "[DAEMON]\nTRACKERLIST_URL=" + url + "\n");
  testutil::ChildProcess tracker(testutil::binaryPath("tracker"), {}, dir.path());
  EXPECT_EQ(tracker.wait(20000), 1);
  EXPECT_NE(tracker.stdoutText().find("Error in downloading the Trackerlist from the url: " + url + "\n"),
            std::string::npos);
}

}  // namespace
