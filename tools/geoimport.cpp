// Loads a city location database (blocks and locations CSV files) into the tracker's
// IPv4 location tables, replacing what they held.
//   geoimport DSN|@DSNFILE BLOCKS.csv LOCATIONS.csv
#include <soci/soci.h>

#include <cstdio>
#include <exception>
#include <string>

#include "db/connection_argument.h"
#include "db/geo_import.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DSN|@DSNFILE BLOCKS.csv LOCATIONS.csv\n", argv[0]);
    return 2;
  }
  try {
    tracker::GeoImporter importer(tracker::connectionStringFromArgument(argv[1]),
                                  [](const std::string& line) {
                                    std::printf("geoimport: %s\n", line.c_str());
                                    std::fflush(stdout);
                                  });
    const auto counts = importer.run(argv[2], argv[3]);
    std::printf("geoimport: done, %zu ranges and %zu locations\n", counts.blocks,
                counts.locations);
    return 0;
  } catch (const tracker::GeoImportError& e) {
    std::fprintf(stderr, "geoimport: %s (nothing imported)\n", e.what());
  } catch (const soci::soci_error& e) {
    std::fprintf(stderr, "geoimport: database error (nothing imported): %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "geoimport: %s\n", e.what());
  }
  return 1;
}
