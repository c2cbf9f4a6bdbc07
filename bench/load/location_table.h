// A made-up but realistically shaped IPv4 location table for the benchmarks: a few thousand
// cities in a dozen countries of their real rough size and place, clustered around regional
// centres, with Zipf-like populations; address ranges under one /8 (127.0.0.0/8 by default,
// so that loopback peers are placed by it), each country holding whole /16s in proportion to
// its users, each /16 cut into /22 blocks of the cities of one region (a regional network)
// or of the whole country (a national one). Written in the two-file CSV format that
// geoimport loads; the same seed writes the same files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace benchload {

struct LocationTableShape {
  int cities = 3000;
  unsigned seed = 1;
  uint8_t firstOctet = 127;
};

// Writes blocksPath (startIpNum,endIpNum,locId) and locationsPath (locId,country,region,city,
// postalCode,latitude,longitude,metroCode,areaCode), each with a header line. Throws
// std::runtime_error when a file cannot be written.
struct LocationTableSize {
  size_t ranges = 0;
  size_t cities = 0;  // about shape.cities: every country has at least 20
};
LocationTableSize writeLocationTable(const LocationTableShape& shape, const std::string& blocksPath,
                          const std::string& locationsPath);

}  // namespace benchload
