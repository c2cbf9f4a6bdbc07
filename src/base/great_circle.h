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

// Distances from one point of the globe to others, in km (haversine form: exact enough for
// short distances too, where the spherical law of cosines loses its digits). The point's own
// cosine is worked out once, for the many distances from it.
class GreatCircleFrom {
 public:
  GreatCircleFrom(double latitude, double longitude)
      : lat_(latitude * kRad), lon_(longitude * kRad), cosLat_(std::cos(lat_)) {}

  double km(double latitude, double longitude) const {
    const double lat = latitude * kRad;
    const double sinLat = std::sin((lat - lat_) / 2);
    const double sinLon = std::sin((longitude * kRad - lon_) / 2);
    const double a = sinLat * sinLat + cosLat_ * std::cos(lat) * sinLon * sinLon;
    return 2 * kEarthRadiusKm * std::asin(std::min(1.0, std::sqrt(a)));
  }

 private:
  static constexpr double kRad = M_PI / 180.0;
  double lat_, lon_, cosLat_;
};

// Kilometres between two points given in degrees.
inline double greatCircleKm(double lat1, double lon1, double lat2, double lon2) {
  return GreatCircleFrom(lat1, lon1).km(lat2, lon2);
}

}  // namespace tracker
