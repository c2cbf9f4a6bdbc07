// Geo CSV import: field splitting, a small fixture, and malformed files that import nothing.
#include "db/geo_import.h"

#include <gtest/gtest.h>

#include <tuple>

#include "db/dbmgr.h"
#include "support/process.h"
#include "support/test_db.h"
#include "support/test_util.h"

namespace tracker {
namespace {

// Each expected vector spells out one splitting rule: a comma inside quotes stays in the field, a
// doubled quote becomes a single one, and an empty field counts whether it is quoted or not.
// Numbers stay as text, so -122.4 comes back as the string it was.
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
  // A quote still open at the end of the line makes the split return false. The importer tests
  // below expect the same condition to surface as "unterminated quote" with a file and line.
  std::vector<std::string> fields;
  EXPECT_FALSE(splitCsvLine("\"open,1", fields));
}

// The byte 0xfc followed by "r" is not a valid UTF-8 sequence, so it is read as ISO-8859-1 and
// becomes the two bytes c3 bc. Text that is already valid has to pass through unchanged, or it
// would be encoded twice. The hex escapes end where they do because "r" is not a hex digit.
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

// Row 17 leaves region, city, postal code and both codes empty, so a location known only by its
// country must still import.
const char kLocations[] =
    "Copyright (c) 2011 Someone.  All Rights Reserved.\n"
    "locId,country,region,city,postalCode,latitude,longitude,metroCode,areaCode\n"
    "5,\"US\",\"CA\",\"San Francisco\",\"94107\",37.7697,-122.3933,807,415\n"
    "17,\"AU\",\"\",\"\",\"\",-27.0000,133.0000,,\n";

class GeoImportTest : public ::testing::Test {
 protected:
  // Returns the full path, so a call can be passed straight to the importer. The file name matters
  // too: the error texts checked below contain it, as in "b.csv:3:".
  std::string write(const std::string& name, const std::string& text) {
    testutil::writeFile(dir.file(name), text);
    return dir.file(name);
  }
  // The table name is pasted into the SQL, so pass only fixed names from the tests.
  long long rows(const char* table) {
    return db.queryNumber(std::string("SELECT COUNT(*) FROM `") + table + "`");
  }

  testutil::TempDir dir;
  testutil::TestDatabase db;
};

TEST_F(GeoImportTest, ImportsFixtureAndLookupsFindIt) {
  // This old row proves that an import replaces the table's contents. If the importer merely
  // appended, the count below would be 4 instead of 3.
  db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) VALUES (1, 2, 3)");
  std::vector<std::string> progress;
  GeoImporter importer(db.dsn(), [&](const std::string& l) { progress.push_back(l); });
  const auto counts = importer.run(write("b.csv", kBlocks), write("l.csv", kLocations));
  EXPECT_EQ(counts.blocks, 3u);
  EXPECT_EQ(counts.locations, 2u);
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(rows("geo_city_lite_blocks"), 3);  // the old row is gone
  EXPECT_EQ(rows("geo_city_lite_loc"), 2);

  // The logger is declared before the manager that is given it, so it is destroyed after it.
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
  // The top address tests that the end of a range is inclusive and that values above the signed
  // 32-bit limit survive storage and lookup.
  const auto au = mgr.lookupGeo(Endpoint::fromDotted("255.255.255.255", 1));
  ASSERT_EQ(au.size(), 1u);
  EXPECT_EQ(au[0].country, "AU");
  EXPECT_EQ(au[0].dmacode, "");
}

TEST_F(GeoImportTest, MalformedLineReportsPlaceAndImportsNothing) {
  // One row in each table, under a country that no fixture uses, shows whether a failed import
  // touched either of them.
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
      // This records a failure without leaving the loop, so the row counts below are still checked
      // for that input.
      ADD_FAILURE() << "accepted " << c.blocks;
    } catch (const GeoImportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.where), std::string::npos) << e.what();
    }
    EXPECT_EQ(rows("geo_city_lite_blocks"), 1) << c.blocks;
    EXPECT_EQ(rows("geo_city_lite_loc"), 1) << c.blocks;
  }
  GeoImporter importer(db.dsn());
  // Here the blocks are good and the latitude "north" in the other file is bad, so an error in
  // either file has to stop the whole import.
  EXPECT_THROW(importer.run(write("b.csv", kBlocks), write("bad.csv", "5,US,CA,x,y,north,1,2,3\n")),
               GeoImportError);
  EXPECT_THROW(importer.run(dir.file("missing.csv"), locations), GeoImportError);
  EXPECT_EQ(db.queryText("SELECT `country` FROM `geo_city_lite_loc`"), "NZ");
}

TEST_F(GeoImportTest, ToolReportsMalformedLine) {
  const std::string bad = write("b.csv", "1,2,3\n1,2\n");
  // The tool gets its DSN from a file named after "@". The paths go into the shell command
  // unquoted, so the temporary directory's path must not contain spaces.
  const std::string cmd = testutil::binaryPath("geoimport") + " @" + write("dsn", db.dsn()) +
                          " " + bad + " " + write("l.csv", kLocations) + " 2>" +
                          dir.file("err") + " >/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_NE(testutil::readFile(dir.file("err")).find("b.csv:2: expected 3 fields"),
            std::string::npos);
}

// The current layout: networks in CIDR form, coordinates and postal codes on the blocks,
// names on the locations; columns found by their names.
const char kGeoLite2Blocks[] =
    "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id,is_anonymous_proxy,"
    "is_satellite_provider,postal_code,latitude,longitude,accuracy_radius\n"
    "10.20.0.0/16,5391959,6252001,,0,0,94107,37.7697,-122.3933,10\n"
    "10.21.0.0/24,5391959,6252001,,0,0,94110,37.7500,-122.4000,10\n"
    "1.0.0.0/24,,2077456,,0,0,,-33.4940,143.2104,1000\n"
    "2.0.0.0/24,,,,1,0,,,,\n"  // an anonymous proxy: no location at all
    "255.255.255.255/32,2077456,2077456,,0,0,,-33.4940,143.2104,1000\n";

// The London row is referenced by no block. The Australian row has no subdivision or city, and
// quoted and bare names are mixed.
const char kGeoLite2Locations[] =
    "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,subdivision_1_iso_code,"
    "subdivision_1_name,subdivision_2_iso_code,subdivision_2_name,city_name,metro_code,time_zone,"
    "is_in_european_union\n"
    "5391959,en,NA,\"North America\",US,\"United States\",CA,California,,,\"San Francisco\",807,"
    "America/Los_Angeles,0\n"
    "2077456,en,OC,Oceania,AU,Australia,,,,,,,Australia/Sydney,0\n"
    "2643743,en,EU,Europe,GB,\"United Kingdom\",ENG,England,,,London,,Europe/London,0\n";

TEST_F(GeoImportTest, ImportsAGeoLite2CityPair) {
  db.exec("INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) VALUES (1, 2, 3)");
  GeoImporter importer(db.dsn());
  const auto counts = importer.run(write("b.csv", kGeoLite2Blocks), write("l.csv", kGeoLite2Locations));
  EXPECT_EQ(counts.layout, GeoImporter::Layout::kGeoLite2);
  EXPECT_EQ(counts.blocks, 4u);     // the proxy range has no location
  EXPECT_EQ(counts.locations, 2u);  // London is used by no range
  EXPECT_EQ(rows("geo_city_lite_blocks"), 4);
  EXPECT_EQ(rows("geo_city_lite_loc"), 2);
  EXPECT_EQ(db.queryNumber("SELECT `endipnum` FROM `geo_city_lite_blocks` WHERE `startipnum` = 169082880"),
            169148415);  // 10.20.0.0/16 is 10.20.0.0 to 10.20.255.255

  Logger logger(dir.file("server.log"), 0);
  DBMgr mgr(logger, db.dsn());
  const auto sf = mgr.lookupGeo(Endpoint::fromDotted("10.20.30.40", 1));
  ASSERT_EQ(sf.size(), 1u);
  EXPECT_EQ(sf[0].country, "US");
  EXPECT_EQ(sf[0].region, "CA");
  EXPECT_EQ(sf[0].city, "San Francisco");
  // Two blocks share this city, with postal codes 94107 and 94110, but the location table holds
  // one row for it. The coordinates below come from the first block as well.
  EXPECT_EQ(sf[0].postalcode, "94107");  // of the city's first block
  EXPECT_FLOAT_EQ(sf[0].latitude, 37.7697f);
  EXPECT_FLOAT_EQ(sf[0].longitude, -122.3933f);
  EXPECT_EQ(sf[0].dmacode, "807");
  const auto au = mgr.lookupGeo(Endpoint::fromDotted("1.0.0.7", 1));  // known by its country only
  ASSERT_EQ(au.size(), 1u);
  EXPECT_EQ(au[0].country, "AU");
  EXPECT_EQ(au[0].city, "");
  // A skipped range gives an empty result, not a row with blank fields.
  EXPECT_TRUE(mgr.lookupGeo(Endpoint::fromDotted("2.0.0.1", 1)).empty());
}

// The tool on both layouts, and on input that must not cost the tables their rows: a
// non-zero exit, one line saying why, the old rows kept.
TEST_F(GeoImportTest, ToolTakesBothLayoutsAndKeepsTheTablesOnBadInput) {
  const std::string dsn = "@" + write("dsn", db.dsn());
  auto tool = [&](const std::string& blocks, const std::string& locations) {
    testutil::ChildProcess p(testutil::binaryPath("geoimport"), {dsn, blocks, locations}, dir.path());
    const int status = p.wait(60000);
    return std::make_tuple(status, p.stdoutText(), p.stderrText());
  };
  // The order of the cases matters, since they share one database. The legacy import leaves 3 and
  // 2 rows, GeoLite2 replaces them with 4 and 2, and each failing case after that expects those
  // same 4 and 2. A new successful case placed in between would change the counts expected after
  // it.
  const struct {
    const char* name;
    std::string blocks, locations;
    int status;
    std::string said;  // in stdout (status 0) or stderr
    long long blockRows, locationRows;
  } cases[] = {
      {"legacy", kBlocks, kLocations, 0, "geoimport: done, 3 ranges and 2 locations (legacy city CSV layout)\n", 3, 2},
      {"GeoLite2", kGeoLite2Blocks, kGeoLite2Locations, 0,
       "geoimport: done, 4 ranges and 2 locations (GeoLite2 City layout)\n", 4, 2},
      {"empty blocks", "", kGeoLite2Locations, 1, "b.csv: the file is empty (nothing imported", 4, 2},
      {"header only", "network,geoname_id,registered_country_geoname_id,latitude,longitude\n", kGeoLite2Locations, 1,
       "b.csv: no address ranges found (nothing imported", 4, 2},
      {"no location used", kGeoLite2Blocks, "geoname_id,country_iso_code,subdivision_1_iso_code,city_name\n", 1,
       "l.csv: no locations found (nothing imported", 4, 2},
      {"pair swapped", kGeoLite2Locations, kGeoLite2Blocks, 1, "l.csv:3: expected 9 fields, found 10", 4, 2},
      {"locations of the wrong file", kGeoLite2Blocks, kBlocks, 1, "l.csv:1: no column geoname_id", 4, 2},
      {"IPv6 blocks", "network,geoname_id,registered_country_geoname_id,latitude,longitude\n::1/128,1,1,0,0\n",
       kGeoLite2Locations, 1, "b.csv:2: bad network \"::1/128\"", 4, 2},
  };
  for (const auto& c : cases) {
    const auto [status, out, err] = tool(write("b.csv", c.blocks), write("l.csv", c.locations));
    EXPECT_EQ(status, c.status) << c.name << ": " << err;
    // Success is reported on stdout and failure on stderr, so the stream searched depends on the
    // expected status. Both streams are printed on a mismatch.
    EXPECT_NE((c.status == 0 ? out : err).find(c.said), std::string::npos) << c.name << ": " << out << err;
    EXPECT_EQ(rows("geo_city_lite_blocks"), c.blockRows) << c.name;
    EXPECT_EQ(rows("geo_city_lite_loc"), c.locationRows) << c.name;
  }
  // A file that cannot be opened is reported by name without a line number, and the rows of the
  // last good import remain.
  const auto [status, out, err] = tool(dir.file("missing.csv"), write("l.csv", kLocations));
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("missing.csv: cannot open the file"), std::string::npos) << err;
  EXPECT_EQ(rows("geo_city_lite_blocks"), 4);
}

}  // namespace
}  // namespace tracker
