// Loads a city location database (a blocks and a locations CSV file) into the tracker's
// IPv4 location tables, replacing what they held only with a whole, non-empty set.
//   geoimport DSN|@DSNFILE BLOCKS.csv LOCATIONS.csv
#include <soci/soci.h>

#include <cstdio>
#include <exception>
#include <string>

#include "app/program_info.h"
#include "db/connection_argument.h"
#include "db/geo_import.h"

namespace {

// Goes to answerHelpOrVersion and is also printed after a wrong argument count, so both show the
// same text.
const char kUsage[] =
    "usage: geoimport DSN|@DSNFILE BLOCKS.csv LOCATIONS.csv\n"
    "Replaces the tracker's IPv4 location tables (geo_city_lite_blocks, geo_city_lite_loc) with\n"
    "a city location database of two CSV files, in one transaction. The layout is told from\n"
    "the blocks file's first line:\n"
    "  GeoLite2 City (current): GeoLite2-City-Blocks-IPv4.csv (header line \"network,geoname_id,...\",\n"
    "    networks as a.b.c.d/len) and GeoLite2-City-Locations-en.csv (any locale)\n"
    "  legacy city CSV: blocks startIpNum,endIpNum,locId and locations\n"
    "    locId,country,region,city,postalCode,latitude,longitude,metroCode,areaCode\n"
    "DSN is an ODBC connection string, or @FILE to read it from FILE (keeps a password out of\n"
    "the process list). A malformed line, an unreadable file or a pair without ranges or\n"
    "locations leaves the tables as they were, with exit status 1; usage errors exit with 2.\n";

}  // namespace

int main(int argc, char** argv) {
  // Comes before the count check, which would otherwise reject a call that has only a help or
  // version option. The value returned is the exit status.
  if (auto answered = tracker::answerHelpOrVersion(argc, argv, "geoimport", kUsage)) return *answered;
  // argc includes the program name, so three arguments make 4; with two given, argc is 3 and the
  // message says 2.
  if (argc != 4) {
    std::fprintf(stderr, "geoimport: expected 3 arguments, got %d\n%s", argc - 1, kUsage);
    return 2;
  }
  try {
    // Built inside the try block, so a connection argument that cannot be resolved also ends in
    // one line on standard error.
    tracker::GeoImporter importer(tracker::connectionStringFromArgument(argv[1]),
                                  [](const std::string& line) {
                                    // Progress lines are flushed one by one because standard
                                    // output is block-buffered when it goes to a file or pipe.
                                    std::printf("geoimport: %s\n", line.c_str());
                                    std::fflush(stdout);
                                  });
    const auto counts = importer.run(argv[2], argv[3]);
    std::printf("geoimport: done, %zu ranges and %zu locations (%s layout)\n", counts.blocks, counts.locations,
                tracker::GeoImporter::layoutName(counts.layout));
    return 0;
  } catch (const tracker::GeoImportError& e) {
    // The first matching handler wins, so the specific ones must stay above std::exception, from
    // which soci_error derives.
    std::fprintf(stderr, "geoimport: %s (nothing imported, the tables are unchanged)\n", e.what());
  } catch (const soci::soci_error& e) {
    std::fprintf(stderr, "geoimport: database error (nothing imported): %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "geoimport: %s\n", e.what());
  }
  // Reached only from the handlers, since success returns inside the try block.
  return 1;
}
