// The great-circle distance between two points of the globe, for figures of how far apart
// peers are (the matching itself orders by plain degrees).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>

namespace tracker {

constexpr double kEarthRadiusKm = 6371.0;

// Upper bounds in km of the buckets that distances to handed-out peers are counted in (the
// metrics' histogram and the dashboard's distribution); an overflow bucket follows.
inline constexpr std::array<double, 13> kDistanceBoundsKm = {1,    5,    10,   25,    50,   100, 250,
                                                              500, 1000, 2500, 5000, 10000, 20000};
inline constexpr size_t kDistanceBuckets = kDistanceBoundsKm.size() + 1;

// Kilometres between two points given in degrees (haversine form: exact enough for short
// distances too, where the spherical law of cosines loses its digits).
inline double greatCircleKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = M_PI / 180.0;
  const double dLat = (lat2 - lat1) * kRad;
  const double dLon = (lon2 - lon1) * kRad;
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dLon / 2) * std::sin(dLon / 2);
  return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(a)));
}

}  // namespace tracker
