// The great-circle distance between two points of the globe, for figures of how far apart
// peers are (the matching itself orders by plain degrees).
#pragma once

#include <algorithm>
#include <cmath>

namespace tracker {

constexpr double kEarthRadiusKm = 6371.0;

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
