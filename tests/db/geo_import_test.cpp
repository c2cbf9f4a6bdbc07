// Geo CSV import: field splitting, a small fixture, and malformed files that import nothing.
#include "db/geo_import.h"

#include <gtest/gtest.h>

#include "db/dbmgr.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace tracker {
namespace {

TEST(SplitCsvLine, QuotedAndPlainFields) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"1,2,3", {"1", "2", "3"}},
      {"\"1\",\"2\",\"3\"", {"1", "2", "3"}},
      {"5,\"US\",\"CA\",\"San Francisco, City\",\"94107\",37.7,-122.4,807,415",
       {"5", "US", "CA", "San Francisco, City", "94107", "37.7", "-122.4", "807", "415"}},
      {"a,,\"\"", {"a", "", ""}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> fields;
    ASSERT_TRUE(splitCsvLine(c.line, fields)) << c.line;
    EXPECT_EQ(fields, c.fields) << c.line;
  }
  std::vector<std::string> fields;
  EXPECT_FALSE(splitCsvLine("\"open,1", fields));
}

TEST(ToUtf8, LatinOneIsConverted) {
  EXPECT_EQ(toUtf8("Z\xc3\xbcrich"), "Z\xc3\xbcrich");  // already UTF-8
  EXPECT_EQ(toUtf8("Z\xfcrich"), "Z\xc3\xbcrich");      // ISO-8859-1
  EXPECT_EQ(toUtf8("plain"), "plain");
}

const char kBlocks[] =
    "Copyright (c) 2011 Someone.  All Rights Reserved.\n"
    "startIpNum,endIpNum,locId\n"
    "\"16777216\",\"16777471\",\"17\"\n"
    "\"167772160\",\"184549375\",\"5\"\r\n"
    "4294967040,4294967295,17\n";

const char kLocations[] =
    "Copyright (c) 2011 Someone.  All Rights Reserved.\n"
    "locId,country,region,city,postalCode,latitude,longitude,metroCode,areaCode\n"
    "5,\"US\",\"CA\",\"San Francisco\",\"94107\",37.7697,-122.3933,807,415\n"
    "17,\"AU\",\"\",\"\",\"\",-27.0000,133.0000,,\n";

class GeoImportTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    testutil::writeFile(dir.file(name), text);
    return dir.file(name);
  }
  long long rows(const char* table) {
    return db.queryNumber(std::string("SELECT COUNT(*) FROM `") + table + "`");
  }

  testutil::TempDir dir;
  testutil::TestDatabase db;
};

TEST_F(GeoImportTest, ImportsFixtureAndLookupsFindIt) {
  db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) VALUES (1, 2, 3)");
  std::vector<std::string> progress;
  GeoImporter importer(db.dsn(), [&](const std::string& l) { progress.push_back(l); });
  const auto counts = importer.run(write("b.csv", kBlocks), write("l.csv", kLocations));
  EXPECT_EQ(counts.blocks, 3u);
  EXPECT_EQ(counts.locations, 2u);
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(rows("geo_city_lite_blocks"), 3);  // the old row is gone
  EXPECT_EQ(rows("geo_city_lite_loc"), 2);

  Logger logger(dir.file("server.log"), 0);
  DBMgr mgr(logger, db.dsn());
  const auto sf = mgr.lookupGeo(Endpoint::fromDotted("10.20.30.40", 1));
  ASSERT_EQ(sf.size(), 1u);
  EXPECT_EQ(sf[0].country, "US");
  EXPECT_EQ(sf[0].region, "CA");
  EXPECT_EQ(sf[0].city, "San Francisco");
  EXPECT_EQ(sf[0].postalcode, "94107");
  EXPECT_FLOAT_EQ(sf[0].latitude, 37.7697f);
  EXPECT_FLOAT_EQ(sf[0].longitude, -122.3933f);
  EXPECT_EQ(sf[0].dmacode, "807");
  EXPECT_EQ(sf[0].areacode, "415");
  const auto au = mgr.lookupGeo(Endpoint::fromDotted("255.255.255.255", 1));
  ASSERT_EQ(au.size(), 1u);
  EXPECT_EQ(au[0].country, "AU");
  EXPECT_EQ(au[0].dmacode, "");
}

TEST_F(GeoImportTest, MalformedLineReportsPlaceAndImportsNothing) {
  db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) VALUES (1, 2, 3)");
  db.exec("INSERT INTO `geo_city_lite_loc` (`locid`, `country`) VALUES (3, 'NZ')");
  const std::string locations = write("l.csv", kLocations);
  struct Case {
    const char* blocks;
    const char* where;
  };
  const Case cases[] = {
      {"startIpNum,endIpNum,locId\n1,2,3\n4,5\n", "b.csv:3: expected 3 fields"},
      {"1,2,3\n4,x,5\n", "b.csv:2: bad endIpNum"},
      {"1,2,3\n4294967296,4294967296,1\n", "b.csv:2: bad startIpNum"},
      {"9,2,3\n", "b.csv:1: endIpNum is below startIpNum"},
      {"1,2,3\n\"4,5,6\n", "b.csv:2: unterminated quote"},
  };
  for (const Case& c : cases) {
    GeoImporter importer(db.dsn());
    try {
      importer.run(write("b.csv", c.blocks), locations);
      ADD_FAILURE() << "accepted " << c.blocks;
    } catch (const GeoImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
    EXPECT_EQ(rows("geo_city_lite_blocks"), 1) << c.blocks;
    EXPECT_EQ(rows("geo_city_lite_loc"), 1) << c.blocks;
  }
  GeoImporter importer(db.dsn());
  EXPECT_THROW(importer.run(write("b.csv", kBlocks), write("bad.csv", "5,US,CA,x,y,north,1,2,3\n")),
               GeoImportError);
  EXPECT_THROW(importer.run(dir.file("missing.csv"), locations), GeoImportError);
  EXPECT_EQ(db.queryText("SELECT `country` FROM `geo_city_lite_loc`"), "NZ");
}

TEST_F(GeoImportTest, ToolReportsMalformedLine) {
  const std::string bad = write("b.csv", "1,2,3\n1,2\n");
  const std::string cmd = testutil::binaryPath("geoimport") + " @" + write("dsn", db.dsn()) +
                          " " + bad + " " + write("l.csv", kLocations) + " 2>" +
                          dir.file("err") + " >/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_NE(testutil::readFile(dir.file("err")).find("b.csv:2: expected 3 fields"),
            std::string::npos);
}

}  // namespace
}  // namespace tracker
