/*
 * Generates a made-up but plausible IP location database as two CSV files, one of address ranges
 * and one of cities, joined by locId. It first scatters cities over a fixed list of countries,
 * then shares out the /16 networks of one /8 among those countries, and then gives each /22 block
 * of a network to a city drawn by population. One seeded generator feeds all of these steps in
 * turn, so adding, removing or reordering a draw changes everything after it.
 */
#include "load/location_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace benchload {

namespace {

// A country's rough place and size: the box its people live in (centre and half-extents in
// degrees), its internet users in millions (its share of the address space) and how many
// regions its cities cluster around.
struct Country {
  const char* code;
  double lat, lon, halfLat, halfLon;
  double users;
  int regions;
};

// A country's position here is the index used by City::country and by the per-country vectors
// below. Reordering the rows changes the generated data.
constexpr Country kCountries[] = {
    {"US", 38.5, -95.0, 8.5, 24.0, 300, 40}, {"BR", -15.0, -48.0, 9.0, 9.0, 150, 20},
    {"JP", 36.0, 137.5, 3.5, 4.5, 115, 30},  {"DE", 51.0, 10.3, 2.3, 3.5, 78, 16},
    {"GB", 53.0, -2.0, 2.8, 2.2, 65, 12},    {"FR", 46.6, 2.4, 3.0, 3.8, 60, 13},
    {"IT", 42.5, 12.8, 3.6, 3.2, 50, 20},    {"ES", 40.2, -3.7, 2.8, 4.2, 43, 17},
    {"PL", 52.0, 19.3, 2.0, 3.8, 32, 16},    {"CA", 47.5, -95.0, 3.5, 28.0, 36, 13},
    {"AU", -31.0, 146.0, 6.0, 9.0, 22, 8},   {"SE", 60.0, 16.0, 4.0, 3.0, 10, 8},
};

// locid is the city's index in the list plus one. country indexes kCountries, and region counts
// from 0 within the country.
struct City {
  int locid;
  int country;
  int region;
  std::string name;
  double lat, lon;
  double population;
};

// A pronounceable made-up name from a few syllables.
std::string cityName(std::mt19937& rng) {
  static const char* const kSyllables[] = {"ar", "bel", "cor", "da", "el", "fen", "gar", "hol", "is", "ka",
                                           "lor", "mar", "nor", "os", "pa", "ran", "sel", "tor", "ul", "ven",
                                           "wil", "za", "bri", "don", "mont", "ham", "burg", "ville", "stad", "ford"};
  std::uniform_int_distribution<int> count(2, 3);
  std::uniform_int_distribution<size_t> pick(0, std::size(kSyllables) - 1);
  std::string name;
  for (int n = count(rng); n > 0; --n) name += kSyllables[pick(rng)];
  // Capitalises by ASCII arithmetic, which needs every syllable to start with a lower-case letter:
  // "cor" and "da" give "Corda". Names may repeat, since cities are told apart by locid.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// Index drawn with probability proportional to its weight.
size_t drawWeighted(const std::vector<double>& cumulative, std::mt19937& rng) {
  // Finds the first running sum above the draw. Weights 2, 1, 3 give sums 2, 3, 6, so a draw of
  // 2.5 picks index 1. The list must not be empty, and the cap covers a draw that rounds up to the
  // total.
  std::uniform_real_distribution<double> u(0, cumulative.back());
  return std::min(cumulative.size() - 1,
                  static_cast<size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u(rng)) - cumulative.begin()));
}

// Running sums of the weights, in the same order, so an index drawn from them is also an index
// into the weighted list.
std::vector<double> cumulativeOf(const std::vector<double>& weights) {
  std::vector<double> c(weights.size());
  double sum = 0;
  for (size_t i = 0; i < weights.size(); ++i) c[i] = sum += weights[i];
  return c;
}

}  // namespace

LocationTableSize writeLocationTable(const LocationTableShape& shape, const std::string& blocksPath,
                                     const std::string& locationsPath) {
  std::mt19937 rng(shape.seed);
  const size_t countries = std::size(kCountries);

  // Cities: more of them in bigger countries, though not in proportion (small countries have
  // towns too); each near one of its country's regional centres.
  double rootSum = 0;
  // Square roots flatten the differences: for 1000 cities, US gets 177 and SE 32, although their
  // users differ by a factor of 30. The minimum of 20 per country can push the total above
  // shape.cities.
  for (const Country& c : kCountries) rootSum += std::sqrt(c.users);
  std::vector<City> cities;
  std::vector<std::vector<size_t>> citiesOf(countries);
  std::vector<std::vector<std::vector<size_t>>> citiesOfRegion(countries);
  for (size_t k = 0; k < countries; ++k) {
    const Country& c = kCountries[k];
    const int n = std::max(20, static_cast<int>(std::lround(shape.cities * std::sqrt(c.users) / rootSum)));
    std::uniform_real_distribution<double> inLat(c.lat - c.halfLat, c.lat + c.halfLat);
    std::uniform_real_distribution<double> inLon(c.lon - c.halfLon, c.lon + c.halfLon);
    std::vector<std::pair<double, double>> centres;
    for (int r = 0; r < c.regions; ++r) centres.emplace_back(inLat(rng), inLon(rng));
    // The more regions a country has, the tighter its clusters. For US this is 0.5 * 8.5 /
    // sqrt(40) + 0.3, about 0.97 degrees.
    const double spread = 0.5 * std::min(c.halfLat, c.halfLon) / std::sqrt(static_cast<double>(c.regions)) + 0.3;
    std::normal_distribution<double> around(0, spread);
    std::uniform_int_distribution<int> region(0, c.regions - 1);
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    citiesOfRegion[k].resize(static_cast<size_t>(c.regions));
    for (int i = 0; i < n; ++i) {
      const int r = region(rng);
      City city;
      city.locid = static_cast<int>(cities.size()) + 1;
      city.country = static_cast<int>(k);
      city.region = r;
      city.name = cityName(rng);
      // The normal distribution has long tails, so positions are clamped to the country's box.
      city.lat = std::clamp(centres[static_cast<size_t>(r)].first + around(rng), c.lat - c.halfLat, c.lat + c.halfLat);
      city.lon = std::clamp(centres[static_cast<size_t>(r)].second + around(rng), c.lon - c.halfLon, c.lon + c.halfLon);
      // Rank-size rule with some noise: the i-th city of a country has about 1/i of the first's people.
      city.population = jitter(rng) / std::pow(static_cast<double>(i + 1), 0.9);
      // Both index lists take cities.size() before the push, when it is still the index of the
      // city about to be added.
      citiesOf[k].push_back(cities.size());
      citiesOfRegion[k][static_cast<size_t>(r)].push_back(cities.size());
      cities.push_back(std::move(city));
    }
  }

  // The /16s of the /8 (its first and last left out: loopback's own 127.0.0.1 and the
  // broadcast end), shared out by users, every country at least two.
  constexpr int kNetworks = 254;
  double userSum = 0;
  for (const Country& c : kCountries) userSum += c.users;
  std::vector<int> networks(countries);
  int given = 0;
  for (size_t k = 0; k < countries; ++k) {
    // Rounding down leaves a remainder. The users add up to 961, so US starts with 79 networks and
    // all countries together with 248.
    networks[k] = std::max(2, static_cast<int>(std::floor(kNetworks * kCountries[k].users / userSum)));
    given += networks[k];
  }
  // The six networks left over go one each to the first six countries. The second loop handles the
  // opposite case, where the minimum of two gave out too many, and takes none from a country
  // already at two.
  for (size_t k = 0; given < kNetworks; k = (k + 1) % countries, ++given) ++networks[k];
  for (size_t k = 0; given > kNetworks; k = (k + 1) % countries) {
    if (networks[k] > 2) --networks[k], --given;
  }

  struct Block {
    uint32_t first, last;
    int locid;
  };
  // Filled in ascending address order, so the ranges come out sorted and without overlap. last is
  // inclusive.
  std::vector<Block> blocks;
  constexpr uint32_t kBlockSize = 1024;  // a /22
  constexpr int kBlocksPerNetwork = 65536 / kBlockSize;
  std::bernoulli_distribution regional(0.6);
  // The second octet runs on across countries. As exactly 254 networks are handed out, it covers 1
  // to 254.
  uint32_t second = 1;
  for (size_t k = 0; k < countries; ++k) {
    std::vector<double> regionWeights;
    // Weights are kept in region order so that the drawn index selects the region. A region that
    // received no city weighs zero.
    for (const auto& members : citiesOfRegion[k]) {
      double w = 0;
      for (size_t c : members) w += cities[c].population;
      regionWeights.push_back(w);
    }
    const std::vector<double> regionCumulative = cumulativeOf(regionWeights);
    for (int n = 0; n < networks[k]; ++n, ++second) {
      const std::vector<size_t>* members = &citiesOf[k];
      // About 60 % of the networks draw all their cities from one region, the rest from the whole
      // country.
      if (regional(rng)) members = &citiesOfRegion[k][drawWeighted(regionCumulative, rng)];
      std::vector<double> weights;
      for (size_t c : *members) weights.push_back(cities[c].population);
      const std::vector<double> cumulative = cumulativeOf(weights);
      const uint32_t base = (static_cast<uint32_t>(shape.firstOctet) << 24) | (second << 16);
      for (int b = 0; b < kBlocksPerNetwork; ++b) {
        const int locid = cities[(*members)[drawWeighted(cumulative, rng)]].locid;
        const uint32_t first = base + static_cast<uint32_t>(b) * kBlockSize;
        // Neighbouring blocks of one city make one range, as registries hand them out.
        if (!blocks.empty() && blocks.back().locid == locid && blocks.back().last + 1 == first) {
          blocks.back().last = first + kBlockSize - 1;
        } else {
          blocks.push_back({first, first + kBlockSize - 1, locid});
        }
      }
    }
  }

  std::ofstream out(blocksPath);
  out << "startIpNum,endIpNum,locId\n";
  for (const Block& b : blocks) out << b.first << ',' << b.last << ',' << b.locid << '\n';
  // A failed open or write leaves the stream in a failed state, so this one check after the flush
  // covers both.
  if (!out.flush()) throw std::runtime_error("cannot write " + blocksPath);
  std::ofstream loc(locationsPath);
  loc << "locId,country,region,city,postalCode,latitude,longitude,metroCode,areaCode\n";
  std::uniform_int_distribution<int> postal(10000, 99999);
  char line[256];
  for (const City& c : cities) {
    // Regions are written from 01 upwards, and the two trailing commas leave metroCode and
    // areaCode empty.
    std::snprintf(line, sizeof line, "%d,\"%s\",\"%02d\",\"%s\",\"%05d\",%.4f,%.4f,,\n", c.locid,
                  kCountries[c.country].code, c.region + 1, c.name.c_str(), postal(rng), c.lat, c.lon);
    loc << line;
  }
  if (!loc.flush()) throw std::runtime_error("cannot write " + locationsPath);
  // The first figure counts ranges after merging, so it can be lower than the number of /22
  // blocks.
  return {blocks.size(), cities.size()};
}

}  // namespace benchload
