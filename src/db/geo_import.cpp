#include "db/geo_import.h"

#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace tracker {

namespace {

bool parseUnsigned(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  out = v;
  return true;
}

bool parseLocid(const std::string& s, int32_t& out) {
  uint64_t v = 0;
  if (!parseUnsigned(s, 2147483647u, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool parseDegrees(const std::string& s, float& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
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
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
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
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  if (quoted) return false;
  fields.push_back(std::move(field));
  return true;
}

std::string toUtf8(const std::string& text) {
  if (isUtf8(text)) return text;
  std::string out;
  out.reserve(text.size() * 2);
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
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

bool GeoCsvReader::nextFields(size_t expected) {
  std::string line;
  while (std::getline(in_, line)) {
    ++lineNo_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!splitCsvLine(line, fields_)) {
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
  if (!parseDegrees(fields_[5], d.latitude)) fail("bad latitude \"" + fields_[5] + "\"");
  if (!parseDegrees(fields_[6], d.longitude)) fail("bad longitude \"" + fields_[6] + "\"");
  d.dmacode = toUtf8(fields_[7]);
  d.areacode = toUtf8(fields_[8]);
  return true;
}

GeoImporter::GeoImporter(std::string connectionString, Progress progress)
    : connectionString_(std::move(connectionString)), progress_(std::move(progress)) {}

GeoImporter::Counts GeoImporter::run(const std::string& blocksPath,
                                     const std::string& locationsPath) {
  // Open both files first: a missing file must not cost the tables their rows.
  GeoCsvReader blocks(blocksPath);
  GeoCsvReader locations(locationsPath);

  soci::connection_parameters params(soci::odbc, connectionString_);
  params.set_option(soci::odbc_option_driver_complete, "0");
  soci::session sql(params);
  soci::transaction tr(sql);
  sql << "DELETE FROM `geo_city_lite_blocks`";
  sql << "DELETE FROM `geo_city_lite_loc`";

  Counts counts;
  auto report = [&](const std::string& path, size_t rows, bool done) {
    if (progress_ && (done || rows % kProgressEvery == 0)) {
      progress_(path + ": " + std::to_string(rows) + (done ? " rows imported" : " rows"));
    }
  };

  {
    std::vector<long long> locid;
    std::vector<std::string> country, region, city, postal, dma, area;
    std::vector<double> lat, lon;
    auto flush = [&] {
      if (locid.empty()) return;
      sql << "INSERT INTO `geo_city_lite_loc` (`locid`, `country`, `region`, `city`, "
             "`postalcode`, `latitude`, `longitude`, `dmacode`, `areacode`) "
             "VALUES (:l, :c, :r, :ci, :p, :la, :lo, :d, :a)",
          soci::use(locid), soci::use(country), soci::use(region), soci::use(city),
          soci::use(postal), soci::use(lat), soci::use(lon), soci::use(dma), soci::use(area);
      for (auto* v : {&country, &region, &city, &postal, &dma, &area}) v->clear();
      locid.clear();
      lat.clear();
      lon.clear();
    };
    GeoLocation loc;
    while (locations.next(loc)) {
      locid.push_back(loc.locid);
      country.push_back(loc.data.country);
      region.push_back(loc.data.region);
      city.push_back(loc.data.city);
      postal.push_back(loc.data.postalcode);
      lat.push_back(loc.data.latitude);
      lon.push_back(loc.data.longitude);
      dma.push_back(loc.data.dmacode);
      area.push_back(loc.data.areacode);
      if (locid.size() == kBatchRows) flush();
      report(locationsPath, ++counts.locations, false);
    }
    flush();
    report(locationsPath, counts.locations, true);
  }

  {
    std::vector<long long> start, end, locid;
    auto flush = [&] {
      if (start.empty()) return;
      sql << "INSERT INTO `geo_city_lite_blocks` (`startipnum`, `endipnum`, `locid`) "
             "VALUES (:s, :e, :l)",
          soci::use(start), soci::use(end), soci::use(locid);
      start.clear();
      end.clear();
      locid.clear();
    };
    GeoBlock b;
    while (blocks.next(b)) {
      start.push_back(b.startipnum);
      end.push_back(b.endipnum);
      locid.push_back(b.locid);
      if (start.size() == kBatchRows) flush();
      report(blocksPath, ++counts.blocks, false);
    }
    flush();
    report(blocksPath, counts.blocks, true);
  }

  tr.commit();
  return counts;
}

}  // namespace tracker
