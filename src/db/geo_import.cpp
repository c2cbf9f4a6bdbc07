/*
 * Replaces the contents of the two location tables with the rows of a blocks file and a locations
 * file, inside one transaction. GeoImporter::run tells the layout from the blocks file, deletes
 * the old rows, hands the open session to the importer for that layout and commits only when both
 * tables received rows. The importers pull checked rows from a CSV reader and push them into a
 * GeoRowWriter, which inserts them in batches and must be flushed after the last row. A malformed
 * line throws GeoImportError with the file and line number, and an exception that leaves run
 * before the commit brings the old rows back.
 */
#include "db/geo_import.h"

#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <utility>

namespace tracker {

namespace {

bool parseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
  // strtoull would accept leading spaces and a sign ("-1" wraps to a huge value), so anything but
  // digits is refused first. Text of more than 20 characters is refused even when it is only
  // leading zeros.
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  // A value beyond 64 bits sets errno, a smaller one is held to the caller's limit: "4294967296"
  // fails against 4294967295. out is left untouched on failure.
  if (errno != 0 || v > max) return false;
  out = v;
  return true;
}

bool parseLocid(const std::string& s, int32_t& out) {
  uint64_t v = 0;
  // The limit is the largest int32_t, so the cast below cannot change the value.
  if (!parseUnsigned(s, 2147483647u, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool parseDegrees(const std::string& s, float& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so end must be at the terminator: "12.5x"
  // and "abc" both fail here. The text "nan" parses as a number and is refused by isfinite.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < -360 || v > 360) return false;
  out = static_cast<float>(v);
  return true;
}

bool isUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    unsigned char lo = 0x80;  // allowed range of the second byte (no overlong forms,
    unsigned char hi = 0xBF;  // no surrogates, nothing above U+10FFFF)
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII
      // characters.
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // E0 80 80 would spell U+0000 in three bytes; the first code point that needs three, U+0800,
      // is E0 A0 80.
      if (c == 0xE0) lo = 0xA0;
      // ED A0 80 would be U+D800, the first surrogate, so the second byte has to stay at 9F or
      // below.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      // F4 8F BF BF is U+10FFFF, the last code point.
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // i + extra is the index of the sequence's last byte; a text cut off in the middle of a
    // character is not UTF-8.
    if (i + extra >= s.size()) return false;
    const unsigned char second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Works on one line at a time, so a quoted field cannot contain a line break. The line
// a,"b,""c""", gives three fields: a, then b,"c" and an empty one. An empty line gives one empty
// field, so after a success fields has at least one element.
bool splitCsvLine(const std::string& line, std::vector<std::string>& fields) {
  fields.clear();
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"') {
      // A quote opens a quoted stretch even in the middle of a field: ab"c,d"e is the single field
      // abc,de.
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is emptied before the next field is
      // collected.
      field.clear();
    } else {
      field += c;
    }
  }
  if (quoted) return false;
  // The last field has no comma after it and is added here; a line ending in a comma therefore
  // ends with an empty field.
  fields.push_back(std::move(field));
  return true;
}

// Text that is not valid UTF-8 is read as Latin-1, where each byte is its own code point. The
// choice is made for the whole text: one invalid byte means that valid multi-byte sequences
// elsewhere in it are converted byte by byte too.
std::string toUtf8(const std::string& text) {
  if (isUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Byte E9 (é) becomes C3 A9: its top two bits go into the lead byte, its low six into the
      // continuation byte.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

GeoCsvReader::GeoCsvReader(const std::string& path) : path_(path), in_(path, std::ios::binary) {
  if (!in_) throw GeoImportError(path + ": cannot open the file");
}

void GeoCsvReader::fail(const std::string& reason) const {
  throw GeoImportError(path_ + ":" + std::to_string(lineNo_) + ": " + reason);
}

// Leaves the next data line's fields in fields_ for both next overloads; false means the end of
// the file. Blank lines are skipped but counted, so the line numbers in errors match the file.
bool GeoCsvReader::nextFields(size_t expected) {
  std::string line;
  while (std::getline(in_, line)) {
    ++lineNo_;
    // The file is opened in binary mode, so the carriage return of a Windows line ending is still
    // there and would become part of the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!splitCsvLine(line, fields_)) {
      // A heading line with an unbalanced quote is tolerated like the other headings, but only
      // within the first two lines and before any data.
      if (!seenData_ && lineNo_ <= 2) continue;
      fail("unterminated quote");
    }
    // A copyright line and a column-name line may precede the data; they do not start
    // with a number.
    if (!seenData_ && lineNo_ <= 2 &&
        (fields_[0].empty() || fields_[0].find_first_not_of("0123456789") != std::string::npos)) {
      continue;
    }
    if (fields_.size() != expected) {
      fail("expected " + std::to_string(expected) + " fields, found " +
           std::to_string(fields_.size()));
    }
    seenData_ = true;
    return true;
  }
  // getline ends the loop at the end of the file and on a read error alike; without this check a
  // failing disk would look like a complete, shorter file.
  if (in_.bad()) fail("read error");
  return false;
}

bool GeoCsvReader::next(GeoBlock& out) {
  if (!nextFields(3)) return false;
  uint64_t start = 0;
  uint64_t end = 0;
  if (!parseUnsigned(fields_[0], 4294967295u, start)) fail("bad startIpNum \"" + fields_[0] + "\"");
  if (!parseUnsigned(fields_[1], 4294967295u, end)) fail("bad endIpNum \"" + fields_[1] + "\"");
  if (end < start) fail("endIpNum is below startIpNum");
  if (!parseLocid(fields_[2], out.locid)) fail("bad locId \"" + fields_[2] + "\"");
  out.startipnum = static_cast<uint32_t>(start);
  out.endipnum = static_cast<uint32_t>(end);
  return true;
}

bool GeoCsvReader::next(GeoLocation& out) {
  if (!nextFields(9)) return false;
  if (!parseLocid(fields_[0], out.locid)) fail("bad locId \"" + fields_[0] + "\"");
  GeoData& d = out.data;
  d.country = toUtf8(fields_[1]);
  d.region = toUtf8(fields_[2]);
  d.city = toUtf8(fields_[3]);
  d.postalcode = toUtf8(fields_[4]);
  // Both coordinates are mandatory in this layout: an empty one stops the import, whereas
  // importGeoLite2 lets it stand as 0.
  if (!parseDegrees(fields_[5], d.latitude)) fail("bad latitude \"" + fields_[5] + "\"");
  if (!parseDegrees(fields_[6], d.longitude)) fail("bad longitude \"" + fields_[6] + "\"");
  d.dmacode = toUtf8(fields_[7]);
  d.areacode = toUtf8(fields_[8]);
  return true;
}

GeoImporter::GeoImporter(std::string connectionString, Progress progress)
    : connectionString_(std::move(connectionString)), progress_(std::move(progress)) {}

// Looks only at the first line that is not blank. It is taken as GeoLite2 when its first column is
// network, quoted or not; anything else counts as legacy, and a wrong file is then refused by the
// reader's own checks.
GeoImporter::Layout GeoImporter::detectLayout(const std::string& blocksPath) {
  std::ifstream in(blocksPath, std::ios::binary);
  if (!in) throw GeoImportError(blocksPath + ": cannot open the file");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    return line.rfind("network,", 0) == 0 || line.rfind("\"network\",", 0) == 0 ? Layout::kGeoLite2 : Layout::kLegacy;
  }
  throw GeoImportError(blocksPath + ": the file is empty");
}

const char* GeoImporter::layoutName(Layout layout) {
  return layout == Layout::kGeoLite2 ? "GeoLite2 City" : "legacy city CSV";
}

void GeoImporter::report(const std::string& path, size_t rows, bool done) const {
  // Called after each row, but passes on only every kProgressEvery-th count and the final total.
  if (progress_ && (done || rows % kProgressEvery == 0)) {
    progress_(path + ": " + std::to_string(rows) + (done ? " rows imported" : " rows"));
  }
}

GeoImporter::Counts GeoImporter::run(const std::string& blocksPath, const std::string& locationsPath) {
  // Both files are looked at first: a missing file must not cost the tables their rows.
  Counts counts;
  counts.layout = detectLayout(blocksPath);
  if (!std::ifstream(locationsPath)) throw GeoImportError(locationsPath + ": cannot open the file");
  if (progress_) progress_(std::string("layout: ") + layoutName(counts.layout));

  soci::connection_parameters params(soci::odbc, connectionString_);
  // Keeps the ODBC driver manager from prompting for missing connection details, so an incomplete
  // string fails instead.
  params.set_option(soci::odbc_option_driver_complete, "0");
  soci::session sql(params);
  // Declared after the session, so it is destroyed first and can still roll back over the open
  // connection.
  soci::transaction tr(sql);
  // DELETE can be rolled back with the transaction; on MySQL a TRUNCATE would commit at once and
  // the old rows would be lost if the import failed later.
  sql << "DELETE FROM `geo_city_lite_blocks`";
  sql << "DELETE FROM `geo_city_lite_loc`";
  if (counts.layout == Layout::kGeoLite2) {
    importGeoLite2(sql, blocksPath, locationsPath, counts);
  } else {
    importLegacy(sql, blocksPath, locationsPath, counts);
  }
  // An empty set would leave every peer without a location: the old rows stay instead
  // (the transaction is rolled back as the exception leaves).
  if (counts.blocks == 0) throw GeoImportError(blocksPath + ": no address ranges found");
  if (counts.locations == 0) throw GeoImportError(locationsPath + ": no locations found");
  tr.commit();
  return counts;
}

namespace {

// Batches rows for the two tables and inserts them in bulk.
class GeoRowWriter {
 public:
  explicit GeoRowWriter(soci::session& sql) : sql_(sql) {}
  // Destruction does not flush: rows of an unfinished batch are dropped unless flushLocations and
  // flushBlocks were called.
  ~GeoRowWriter() = default;

  // The column vectors run in parallel, element i of each belonging to the same row, so every call
  // must append to all of them.
  void location(int32_t locid, const GeoData& d) {
    locid_.push_back(locid);
    country_.push_back(d.country);
    region_.push_back(d.region);
    city_.push_back(d.city);
    postal_.push_back(d.postalcode);
    lat_.push_back(d.latitude);
    lon_.push_back(d.longitude);
    dma_.push_back(d.dmacode);
    area_.push_back(d.areacode);
    if (locid_.size() == GeoImporter::kBatchRows) flushLocations();
  }
  void block(uint32_t start, uint32_t end, int32_t locid) {
    start_.push_back(start);
    end_.push_back(end);
    blockLoc_.push_back(locid);
    if (start_.size() == GeoImporter::kBatchRows) flushBlocks();
  }
  void flushLocations() {
    // The final flush may find nothing pending, when the row count is an exact multiple of the
    // batch size or zero, and an empty vector cannot be bound.
    if (locid_.empty()) return;
    // With vectors bound, SOCI inserts one row per element in a single statement. The use elements
    // are matched to the placeholders by position, so their order must follow the column list.
    sql_ << "INSERT INTO `geo_city_lite_loc` (`locid`, `country`, `region`, `city`, "
            "`postalcode`, `latitude`, `longitude`, `dmacode`, `areacode`) "
            "VALUES (:l, :c, :r, :ci, :p, :la, :lo, :d, :a)",
        soci::use(locid_), soci::use(country_), soci::use(region_), soci::use(city_), soci::use(postal_),
        soci::use(lat_), soci::use(lon_), soci::use(dma_), soci::use(area_);
    for (auto* v : {&country_, &region_, &city_, &postal_, &dma_, &area_}) v->clear();
    locid_.clear();
    lat_.clear();
    lon_.clear();
  }
  void flushBlocks() {
    if (start_.empty()) return;
    sql_ << "INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) VALUES (:s, :e, :l)",
        soci::use(start_), soci::use(end_), soci::use(blockLoc_);
    start_.clear();
    end_.clear();
    blockLoc_.clear();
  }

 private:
  soci::session& sql_;
  std::vector<long long> locid_;
  std::vector<std::string> country_, region_, city_, postal_, dma_, area_;
  std::vector<double> lat_, lon_;
  std::vector<long long> start_, end_, blockLoc_;
};

// A CSV file whose first line names its columns; fields are found by name.
class NamedCsv {
 public:
  NamedCsv(const std::string& path, std::initializer_list<const char*> required) : path_(path), in_(path, std::ios::binary) {
    if (!in_) throw GeoImportError(path + ": cannot open the file");
    std::string line;
    if (!readLine(line)) throw GeoImportError(path + ": the file is empty");
    std::vector<std::string> names;
    if (!splitCsvLine(line, names)) fail("unterminated quote");
    // Maps each column name to its position, so the order of columns in the file does not matter.
    for (size_t i = 0; i < names.size(); ++i) columns_[names[i]] = i;
    for (const char* name : required) {
      if (!columns_.count(name)) {
        throw GeoImportError(path + ":1: no column " + name + " (is this the right file of the pair?)");
      }
    }
  }
  bool next() {
    std::string line;
    if (!readLine(line)) return false;
    if (!splitCsvLine(line, fields_)) fail("unterminated quote");
    // Extra fields are tolerated, but a row shorter than the heading is refused, because
    // operator[] indexes fields_ by heading position.
    if (fields_.size() < columns_.size()) {
      fail("expected " + std::to_string(columns_.size()) + " fields, found " + std::to_string(fields_.size()));
    }
    return true;
  }
  // A column the file does not have reads as empty text instead of failing; that is how
  // postal_code and metro_code, absent from the required lists, stay optional. The reference
  // points into the current row and is valid until the next call of next.
  const std::string& operator[](const char* name) const {
    static const std::string none;
    const auto it = columns_.find(name);
    return it == columns_.end() ? none : fields_[it->second];
  }
  [[noreturn]] void fail(const std::string& reason) const {
    throw GeoImportError(path_ + ":" + std::to_string(lineNo_) + ": " + reason);
  }

 private:
  bool readLine(std::string& line) {
    while (std::getline(in_, line)) {
      ++lineNo_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") != std::string::npos) return true;
    }
    if (in_.bad()) fail("read error");
    return false;
  }

  std::string path_;
  std::ifstream in_;
  size_t lineNo_ = 0;
  std::map<std::string, size_t> columns_;
  std::vector<std::string> fields_;
};

// "a.b.c.d/len" to the first and last address of the range.
bool parseNetwork(const std::string& text, uint32_t& first, uint32_t& last) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  in_addr a{};
  if (::inet_pton(AF_INET, text.substr(0, slash).c_str(), &a) != 1) return false;
  uint64_t len = 0;
  if (!parseUnsigned(text.substr(slash + 1), 32, len)) return false;
  const uint32_t host = len == 0 ? 0xFFFFFFFFu : (len == 32 ? 0u : (0xFFFFFFFFu >> len));
  first = ntohl(a.s_addr) & ~host;
  last = first | host;
  return true;
}

// What a location row takes from the blocks of a geoname id: those of its first block.
struct BlockPlace {
  std::string postal;
  float latitude = 0;
  float longitude = 0;
};

}  // namespace

// The blocks must be read first: coordinates and postal codes stand in the blocks file, while the
// location table wants them beside the names. places carries them over, keyed by geoname id, and
// also tells which locations are needed at all.
void GeoImporter::importGeoLite2(soci::session& sql, const std::string& blocksPath, const std::string& locationsPath,
                                 Counts& counts) {
  GeoRowWriter rows(sql);
  std::unordered_map<int32_t, BlockPlace> places;
  {
    NamedCsv blocks(blocksPath, {"network", "geoname_id", "registered_country_geoname_id", "latitude", "longitude"});
    while (blocks.next()) {
      uint32_t first = 0, last = 0;
      if (!parseNetwork(blocks["network"], first, last)) {
        blocks.fail("bad network \"" + blocks["network"] + "\" (an IPv4 a.b.c.d/len; give the IPv4 blocks file)");
      }
      // A range known only by its country has the country's geoname id; one known by
      // neither has no location.
      const std::string& id =
          blocks["geoname_id"].empty() ? blocks["registered_country_geoname_id"] : blocks["geoname_id"];
      // id refers to a field of the current row. Ranges skipped here are not counted, so a file
      // made up of them alone ends in run's "no address ranges found".
      if (id.empty()) continue;
      int32_t locid = 0;
      if (!parseLocid(id, locid)) blocks.fail("bad geoname_id \"" + id + "\"");
      if (!places.count(locid)) {
        BlockPlace p;
        p.postal = toUtf8(blocks["postal_code"]);
        // An empty coordinate keeps the 0 from BlockPlace; only text that is present and malformed
        // stops the import.
        if (!blocks["latitude"].empty() && !parseDegrees(blocks["latitude"], p.latitude)) {
          blocks.fail("bad latitude \"" + blocks["latitude"] + "\"");
        }
        if (!blocks["longitude"].empty() && !parseDegrees(blocks["longitude"], p.longitude)) {
          blocks.fail("bad longitude \"" + blocks["longitude"] + "\"");
        }
        places.emplace(locid, std::move(p));
      }
      rows.block(first, last, locid);
      report(blocksPath, ++counts.blocks, false);
    }
    // Inserts the last, partly filled batch.
    rows.flushBlocks();
    report(blocksPath, counts.blocks, true);
  }
  NamedCsv locations(locationsPath, {"geoname_id", "country_iso_code", "subdivision_1_iso_code", "city_name"});
  while (locations.next()) {
    int32_t locid = 0;
    if (!parseLocid(locations["geoname_id"], locid)) {
      locations.fail("bad geoname_id \"" + locations["geoname_id"] + "\"");
    }
    const auto place = places.find(locid);
    if (place == places.end()) continue;  // no range of this file lies there
    GeoData d;
    d.country = toUtf8(locations["country_iso_code"]);
    d.region = toUtf8(locations["subdivision_1_iso_code"]);
    d.city = toUtf8(locations["city_name"]);
    d.postalcode = place->second.postal;
    d.latitude = place->second.latitude;
    d.longitude = place->second.longitude;
    // No column supplies an area code in this layout, so d.areacode is stored as GeoData
    // initialises it.
    d.dmacode = toUtf8(locations["metro_code"]);
    rows.location(locid, d);
    places.erase(place);  // a geoname id listed twice gives one row
    report(locationsPath, ++counts.locations, false);
  }
  rows.flushLocations();
  report(locationsPath, counts.locations, true);
}

// Each file maps directly onto one table here, so rows are streamed through without being joined
// or kept in memory. A locid that occurs twice in the locations file is written twice.
void GeoImporter::importLegacy(soci::session& sql, const std::string& blocksPath, const std::string& locationsPath,
                               Counts& counts) {
  GeoCsvReader blocks(blocksPath);
  GeoCsvReader locations(locationsPath);
  GeoRowWriter rows(sql);
  // One object serves for all rows; next overwrites each field that is used below.
  GeoLocation loc;
  while (locations.next(loc)) {
    rows.location(loc.locid, loc.data);
    report(locationsPath, ++counts.locations, false);
  }
  rows.flushLocations();
  report(locationsPath, counts.locations, true);
  GeoBlock b;
  while (blocks.next(b)) {
    rows.block(b.startipnum, b.endipnum, b.locid);
    report(blocksPath, ++counts.blocks, false);
  }
  rows.flushBlocks();
  report(blocksPath, counts.blocks, true);
}

}  // namespace tracker
