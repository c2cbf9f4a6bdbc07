// Loads a city location database of two CSV files into the IPv4 location tables. Two
// layouts, told apart by the blocks file's first line:
//  - GeoLite2 City (the current one): GeoLite2-City-Blocks-IPv4.csv, columns named in a
//    header line starting "network," (network as a.b.c.d/len, geoname_id,
//    registered_country_geoname_id, postal_code, latitude, longitude, ...), and
//    GeoLite2-City-Locations-<locale>.csv (geoname_id, country_iso_code,
//    subdivision_1_iso_code, city_name, metro_code, ...). A location row is made for each
//    geoname id the blocks use, with the coordinates and postal code of its first block.
//  - legacy city CSV: blocks startIpNum,endIpNum,locId and locations
//    locId,country,region,city,postalCode,latitude,longitude,metroCode,areaCode; a copyright
//    line and a header line may come first.
// Fields may be double-quoted. The old contents of both tables are replaced in one
// transaction, and only by a set that is whole and not empty: a malformed line (reported
// with its file and line number), an unreadable file or no rows leave the tables as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/peer.h"

namespace soci {
class session;
}

namespace tracker {

// A malformed or unreadable input file; what() is "FILE:LINE: reason" (or "FILE: reason").
class GeoImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One comma-separated line split into fields; "..." quotes a field and "" inside it is a
// quote. False when a quote is left open.
bool splitCsvLine(const std::string& line, std::vector<std::string>& fields);

// Text that is not valid UTF-8 is taken as ISO-8859-1 (the usual encoding of these files)
// and converted; valid UTF-8 is returned unchanged.
std::string toUtf8(const std::string& text);

struct GeoBlock {
  uint32_t startipnum = 0;
  uint32_t endipnum = 0;
  int32_t locid = 0;
};

struct GeoLocation {
  int32_t locid = 0;
  GeoData data;  // metroCode goes to dmacode, areaCode to areacode
};

// Reads the records of one CSV file line by line, skipping the optional leading lines.
class GeoCsvReader {
 public:
  // Throws GeoImportError when the file cannot be opened.
  explicit GeoCsvReader(const std::string& path);
  // False at the end of the file; throws GeoImportError on a malformed line.
  bool next(GeoBlock& out);
  bool next(GeoLocation& out);
  const std::string& path() const { return path_; }

 private:
  // The fields of the next data line; false at the end.
  bool nextFields(size_t expected);
  [[noreturn]] void fail(const std::string& reason) const;

  std::string path_;
  std::ifstream in_;
  size_t lineNo_ = 0;
  bool seenData_ = false;
  std::vector<std::string> fields_;
};

class GeoImporter {
 public:
  using Progress = std::function<void(const std::string&)>;
  enum class Layout { kLegacy, kGeoLite2 };
  struct Counts {
    size_t blocks = 0;
    size_t locations = 0;
    Layout layout = Layout::kLegacy;
  };

  // The layout of a blocks file, from its first line; throws GeoImportError when it cannot
  // be read or is empty.
  static Layout detectLayout(const std::string& blocksPath);
  static const char* layoutName(Layout layout);

  // connectionString: an ODBC connection string; progress receives a line now and then.
  explicit GeoImporter(std::string connectionString, Progress progress = {});

  // Throws GeoImportError for bad input and soci::soci_error for database failures; in
  // both cases the tables keep their previous rows.
  Counts run(const std::string& blocksPath, const std::string& locationsPath);

  static constexpr size_t kBatchRows = 2000;
  static constexpr size_t kProgressEvery = 250000;

 private:
  void importLegacy(soci::session& sql, const std::string& blocksPath, const std::string& locationsPath,
                    Counts& counts);
  void importGeoLite2(soci::session& sql, const std::string& blocksPath, const std::string& locationsPath,
                      Counts& counts);
  void report(const std::string& path, size_t rows, bool done) const;

  std::string connectionString_;
  Progress progress_;
};

}  // namespace tracker
