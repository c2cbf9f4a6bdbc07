// The dashboard's answers from plain values: places grouped and cut, top files chosen,
// texts from outside escaped, the ring of samples with its rates and offload shares, and the
// locality figures over a window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "dashboard/dashboard_json.h"
#include "dashboard/sample_ring.h"

namespace tracker {
namespace {

using nlohmann::json;

// The region is derived from the city, so two places with the same city always share their region
// as well. A test that needs two distinct places of one name has to vary the country or the
// coordinates.
PlaceCount place(const std::string& city, const std::string& country, double lat, double lon, uint64_t n) {
  PlaceCount p;
  p.city = city;
  p.region = city + "-region";
  p.country = country;
  p.latitude = lat;
  p.longitude = lon;
  p.peers = n;
  return p;
}

// City, region and country stay empty. The coordinates can be set so that a test can pass NaN and
// still expect the peers to count as unlocated.
PlaceCount nowhere(uint64_t n, double lat = 0, double lon = 0) {
  PlaceCount p;
  p.latitude = lat;
  p.longitude = lon;
  p.peers = n;
  return p;
}

// The number goes into the last two bytes, high byte first, so ids stay distinct up to 65535 and
// sort in number order. For 300 (0x012C) byte 14 is 0x01 and byte 15 is 0x2C.
FileId file(int n) {
  uint8_t b[16] = {0};
  b[15] = static_cast<uint8_t>(n);
  b[14] = static_cast<uint8_t>(n >> 8);
  return FileId(b);
}

TEST(DashboardPlaces, EqualPlacesAddUpUnknownOnesStandApartLargestFirst) {
  const std::vector<PlaceCount> in = {
      place("Paris", "FR", 48.85, 2.35, 2), place("Berlin", "DE", 52.52, 13.40, 3),
      place("Paris", "FR", 48.85, 2.35, 4),  // the same place from another location object
      nowhere(5),                // unknown place
      place("Lyon", "FR", 45.76, 4.83, 3),   nowhere(1),
      // Same city name, other coordinates: another place.
      place("Paris", "US", 33.66, -95.55, 1)};
  const LocationsView v = groupPlaces(in, 100);
  ASSERT_EQ(v.groups.size(), 4u);
  // Both entries without a place add up here, 5 + 1 = 6, and they form no group of their own.
  EXPECT_EQ(v.unlocated, 6u);
  EXPECT_EQ(v.totalGroups, 4u);
  EXPECT_EQ(v.omittedPeers, 0u);
  // The two Paris rows in FR merge into 2 + 4 = 6. The one in the US keeps its own group of 1,
  // which makes four groups out of five located rows.
  const std::vector<std::pair<std::string, uint64_t>> want = {{"FR", 6}, {"DE", 3}, {"FR", 3}, {"US", 1}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(v.groups[i].country, want[i].first) << i;
    EXPECT_EQ(v.groups[i].peers, want[i].second) << i;
  }
  // Equal counts: by country, so Berlin (DE) before Lyon (FR).
  EXPECT_EQ(v.groups[1].city, "Berlin");
  EXPECT_EQ(v.groups[2].city, "Lyon");
}

TEST(DashboardPlaces, BeyondTheLimitTheSmallestGroupsAreCountedNotListed) {
  std::vector<PlaceCount> in;
  // Counts run through 1 to 7. As 6000 = 7 * 857 + 1, there are 858 places with one peer and 857
  // with each higher count. The fixed longitude 0.5 keeps every place off the point 0, 0.
  for (int i = 0; i < 6000; ++i) in.push_back(place("c" + std::to_string(i), "XX", i * 0.01, 0.5, 1 + i % 7));
  const LocationsView v = groupPlaces(in, 5000);
  ASSERT_EQ(v.groups.size(), 5000u);
  EXPECT_EQ(v.totalGroups, 6000u);
  uint64_t listed = 0;
  for (const PlaceCount& g : v.groups) listed += g.peers;
  uint64_t all = 0;
  for (const PlaceCount& p : in) all += p.peers;
  // Nothing may get lost in the cut. The 1000 groups left out are the 858 with one peer and 142 of
  // those with two, so omittedPeers is 858 + 284 = 1142.
  EXPECT_EQ(listed + v.omittedPeers, all);
  // 5142 places have two peers or more, so the 5000 listed ones end inside the run of twos.
  EXPECT_EQ(v.groups.back().peers, 2u) << "the cut falls among the smallest";
  const json j = json::parse(locationsJson(v));
  EXPECT_EQ(j["groups"].size(), 5000u);
  EXPECT_EQ(j["omittedGroups"], 1000);
  EXPECT_EQ(j["omittedPeers"], v.omittedPeers);
  // The located total includes the peers of the omitted groups, so it equals the sum of the input
  // and not that of the list.
  EXPECT_EQ(j["locatedPeers"], all);
}

TEST(DashboardPlaces, CoordinatesThatAreNoNumbersCountAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Once NaN is read as 0, the first two rows have the same coordinates and merge into 1 + 2 = 3
  // peers. Left as it is, NaN compares unequal even to itself and would keep equal places apart.
  const LocationsView v = groupPlaces({place("A", "AA", nan, 1, 1), place("A", "AA", 0, 1, 2),
                                       nowhere(4, nan, nan)},
                                      10);
  ASSERT_EQ(v.groups.size(), 1u);
  EXPECT_EQ(v.groups[0].peers, 3u);
  EXPECT_EQ(v.unlocated, 4u);
  // JSON has no notation for NaN, so a coordinate that slipped through as one would make the parse
  // throw or turn up as null.
  EXPECT_NO_THROW(json::parse(locationsJson(v)));
}

TEST(DashboardFiles, TheMostHeldFirstTiesByIdCutAtN) {
  std::vector<FileCount> in;
  // 37 and 50 have no common factor, so each count from 0 to 49 occurs exactly six times in 300
  // files. The counts 49 down to 34 fill 96 places, so the cut at 100 falls among the six files
  // with 33 and the id has to decide.
  for (int i = 0; i < 300; ++i) in.push_back({file(i), static_cast<uint64_t>((i * 37) % 50)});
  const std::vector<FileCount> top = topFiles(in, 100);
  ASSERT_EQ(top.size(), 100u);
  for (size_t i = 1; i < top.size(); ++i) {
    // Strict order between neighbours: more peers first, and a smaller id first among equals. Two
    // entries with the same id and count would fail too, so this also rules out duplicates.
    const bool ordered = top[i - 1].peers > top[i].peers || (top[i - 1].peers == top[i].peers && top[i - 1].id < top[i].id);
    EXPECT_TRUE(ordered) << i;
  }
  EXPECT_EQ(top.front().peers, 49u);
  // The tied files are passed in descending id order, so an implementation that merely kept the
  // input order would fail.
  EXPECT_EQ(topFiles({{file(2), 1}, {file(1), 1}}, 100).front().id, file(1));
  EXPECT_TRUE(topFiles({}, 100).empty());
}

// Chosen while the files go by, holding n of them, the top files are those of the whole list.
TEST(DashboardFiles, TheTopChosenOnTheWayIsTheTopOfTheWholeList) {
  std::vector<FileCount> in;
  // 7919 is prime and does not divide 3000, so the ids are a permutation of 0 to 2999 and arrive
  // out of order. Each count occurs 60 times, which gives many ties to settle while files are
  // being dropped.
  for (int i = 0; i < 3000; ++i) in.push_back({file((i * 7919) % 3000), static_cast<uint64_t>((i * 37) % 50)});
  // The sizes cover the edges: holding nothing, a single file, a real cut, exactly as many as
  // there are, and more than there are.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{3000}, size_t{5000}}) {
    TopFiles top(n);
    for (const FileCount& f : in) top.add(f);
    // seen() counts every file that was added, including those that did not stay among the top n.
    EXPECT_EQ(top.seen(), in.size());
    const std::vector<FileCount> got = top.take();
    const std::vector<FileCount> want = topFiles(in, n);
    ASSERT_EQ(got.size(), want.size()) << n;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].id == want[i].id && got[i].peers == want[i].peers) << n << " at " << i;
    }
  }
}

TEST(DashboardJson, TextsFromOutsideAreEscapedAndBadBytesReplaced) {
  FileRow row;
  row.count = {file(7), 3};
  // The name mixes the cases the writer must tell apart: quotes, a backslash, a newline and a
  // control byte to escape, the valid two-byte character C3 A9 to keep, and FF FE, which can never
  // occur in UTF-8.
  row.details.name = std::string("a\"b\\c</script>\n\x01 ") + "\xC3\xA9" + "\xFF\xFE" + "z";
  // This is more than 2^32, so a size squeezed into 32 bits on the way would show.
  row.details.bytes = 12345678901ull;
  const std::string text = filesJson({row}, 1);
  EXPECT_EQ(text.find("</script>\n"), std::string::npos);
  EXPECT_EQ(text.find('\x01'), std::string::npos);
  const json j = json::parse(text);
  EXPECT_EQ(j["files"][0]["id"], "00000000000000000000000000000007");
  // Parsing undoes the escapes, so the text comes back as it was, except that FF and FE have each
  // become one U+FFFD (EF BF BD).
  EXPECT_EQ(j["files"][0]["name"], "a\"b\\c</script>\n\x01 \xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_EQ(j["files"][0]["bytes"], 12345678901ull);
  EXPECT_EQ(j["totalFiles"], 1);

  PlaceCount p = place("S\xE3o Paulo", "BR", -23.55, -46.63, 2);  // Latin-1, as an old table may hold it
  const json l = json::parse(locationsJson(groupPlaces({p}, 10)));
  // The lone byte E3 would start a three-byte UTF-8 sequence, but the "o" after it does not
  // continue one. Only E3 is replaced and the letter stays.
  EXPECT_EQ(l["groups"][0]["city"], "S\xEF\xBF\xBDo Paulo");
  EXPECT_DOUBLE_EQ(l["groups"][0]["latitude"].get<double>(), -23.55);
}

TEST(DashboardJson, SummaryCarriesTheMainFiguresAndTheRates) {
  DashboardFigures f;
  f.startTime = 1000;
  f.files = 3;
  f.peers = 16;
  f.updateCount = 7;
  f.peerSentMB = 1;
  f.peerReceivedMB = 2;
  f.remainderMB = 3;
  // The address is a number with its first octet in the highest byte: 0x7F, 0, 0, 1 reads
  // 127.0.0.1. ownAddress is left unset and has to come out as null.
  f.primaryAddress = 0x7F000001;
  WindowRates r;
  r.seconds = 10;
  r.queriesPerSecond = 12.3456;
  r.joinsPerSecond = 0.5;
  r.datagramsInPerSecond = 13;
  const json j = json::parse(summaryJson(f, r, 1060));
  EXPECT_EQ(j["uptimeSeconds"], 60);
  EXPECT_EQ(j["peers"], 16);
  EXPECT_EQ(j["files"], 3);
  EXPECT_EQ(j["updateCount"], 7);
  EXPECT_EQ(j["remainderMB"], 3);
  EXPECT_EQ(j["primaryAddress"], "127.0.0.1");
  EXPECT_TRUE(j["ownAddress"].is_null());
  // Rates are rounded to three decimals, so 12.3456 becomes 12.346.
  EXPECT_DOUBLE_EQ(j["queriesPerSecond"].get<double>(), 12.346);
  EXPECT_DOUBLE_EQ(j["datagramsPerSecond"].get<double>(), 13);
  // Before two samples exist the rates are 0 over no time.
  const json early = json::parse(summaryJson(f, std::nullopt, 900));
  EXPECT_EQ(early["uptimeSeconds"], 0) << "a clock that went back shows no negative uptime";
  EXPECT_EQ(early["rateWindowSeconds"], 0);
}

// All figures are fixed multiples of k, so a step of one k in one second gives known rates: 10
// joins, 100 queries, 2 MB sent and 0.5 MB received, with a megabyte of 1000000 bytes. files uses
// integer division, so k = 0 to 3 gives 0, 0, 1, 1.
DashboardCounters totals(uint64_t k) {
  DashboardCounters c;
  c.peers = k;
  c.files = k / 2;
  c.joins = 10 * k;
  c.queries = 100 * k;
  c.updates = k;
  c.datagramsIn = 111 * k;
  c.datagramsOut = 110 * k;
  c.peerSentBytes = 2000000 * k;
  c.peerReceivedBytes = 500000 * k;
  return c;
}

TEST(DashboardSamples, RatesFollowTheCountersOverTheRealIntervals) {
  SampleRing ring(10);
  // The first argument is the time that samples report and since() compares with. The second runs
  // at the same pace from another origin.
  ring.add(1000, 50000, totals(0));
  ring.add(2000, 51000, totals(1));
  ring.add(4000, 53000, totals(3));  // a late tick: two seconds' growth over two seconds
  const std::vector<Sample> s = ring.since(0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].queriesPerSecond, 0) << "the first sample has nothing before it";
  EXPECT_DOUBLE_EQ(s[1].queriesPerSecond, 100);
  EXPECT_DOUBLE_EQ(s[2].queriesPerSecond, 100);
  EXPECT_DOUBLE_EQ(s[2].joinsPerSecond, 10);
  EXPECT_DOUBLE_EQ(s[2].updatesPerSecond, 1);
  // From k = 1 to k = 3 the counter grows by 4000000 bytes in two seconds, hence 2 MB a second.
  EXPECT_DOUBLE_EQ(s[2].sentMBPerSecond, 2);
  EXPECT_DOUBLE_EQ(s[2].receivedMBPerSecond, 0.5);
  // A counter that went down (never expected) reads as no growth, not a huge number.
  ring.add(5000, 54000, totals(1));
  // The query counter fell from 300 to 100. Subtracted as unsigned numbers this would wrap to
  // nearly 2^64, so the growth has to be held at 0.
  EXPECT_EQ(ring.since(4000)[0].queriesPerSecond, 0);
}

TEST(DashboardSamples, TheRingKeepsTheNewestAndAnswersSinceATime) {
  SampleRing ring(5);
  EXPECT_TRUE(ring.since(0).empty());
  // An empty ring has no window to measure, so there is no value at all, as opposed to rates of 0.
  EXPECT_FALSE(ring.ratesOver(10000));
  for (int i = 1; i <= 12; ++i) ring.add(i * 1000, i * 1000, totals(static_cast<uint64_t>(i)));
  EXPECT_EQ(ring.size(), 5u);
  std::vector<Sample> all = ring.since(0);
  ASSERT_EQ(all.size(), 5u);
  // Twelve samples went into five slots, so those of seconds 8 to 12 remain, oldest first.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].timeMs, static_cast<int64_t>(8 + i) * 1000);
  std::vector<Sample> newer = ring.since(10000);
  // since() is exclusive: the sample at 10000 itself is not returned, only 11000 and 12000. A
  // client can therefore pass the last time it has without getting that sample twice.
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0].timeMs, 11000);
  EXPECT_TRUE(ring.since(12000).empty());
  ASSERT_EQ(ring.since(0, 2).size(), 2u);
  EXPECT_EQ(ring.since(0, 2)[1].timeMs, 12000) << "a limit keeps the newest";
}

TEST(DashboardSamples, WindowRatesSpanAtMostTheWindow) {
  SampleRing ring(3600);
  for (int i = 0; i <= 30; ++i) {
    DashboardCounters c;
    // 5 queries a second for 20 s, then 50 a second.
    c.queries = i <= 20 ? 5 * i : 100 + 50 * (i - 20);
    c.joins = static_cast<uint64_t>(i);
    ring.add(i * 1000, i * 1000, c);
  }
  const std::optional<WindowRates> r = ring.ratesOver(10000);
  // The window reaches from second 20 to second 30, where the query count goes from 100 to 600:
  // 500 in 10 s is 50 a second. Starting one sample earlier would mix in the slow phase.
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->seconds, 10);
  EXPECT_DOUBLE_EQ(r->queriesPerSecond, 50);
  EXPECT_DOUBLE_EQ(r->joinsPerSecond, 1);
  const std::optional<WindowRates> all = ring.ratesOver(3600000);
  ASSERT_TRUE(all);
  EXPECT_DOUBLE_EQ(all->seconds, 30) << "shorter while the ring fills";
  EXPECT_DOUBLE_EQ(all->queriesPerSecond, 600.0 / 30);
}

TEST(DashboardSamples, TimeseriesAnswerHasOneColumnPerFigure) {
  SampleRing ring(10);
  for (int i = 0; i < 4; ++i) ring.add(1000 + i * 1000, i * 1000, totals(static_cast<uint64_t>(i)));
  const json j = json::parse(timeseriesJson(ring.since(0), 1000));
  EXPECT_EQ(j["intervalMs"], 1000);
  EXPECT_EQ(j["time"], json::parse("[1000,2000,3000,4000]"));
  EXPECT_EQ(j["peers"], json::parse("[0,1,2,3]"));
  EXPECT_EQ(j["files"], json::parse("[0,0,1,1]"));
  EXPECT_EQ(j["queriesPerSecond"], json::parse("[0,100,100,100]"));
  EXPECT_EQ(j["sentMBPerSecond"], json::parse("[0,2,2,2]"));
}

// Each sample's offload share covers the minute up to it: bytes from peers against those
// plus the origin's; nothing in a minute without bytes.
TEST(DashboardSamples, OffloadShareOfEachSampleCoversTheMinuteBeforeIt) {
  SampleRing ring(100);
  DashboardCounters c;
  // The ring expects running totals, so the lambda takes the bytes of one step, adds them to the
  // shared counters and stores the sum.
  const auto add = [&](int64_t second, uint64_t fromPeers, uint64_t fromOrigin) {
    c.peerReceivedBytes += fromPeers;
    c.originBytes += fromOrigin;
    ring.add(second * 1000, second * 1000, c);
  };
  add(0, 0, 0);
  add(10, 300, 100);  // 75 %
  add(20, 0, 0);
  add(30, 100, 300);  // with the first: 400 of 800
  add(80, 0, 0);      // 30 s is 50 s back: only its bytes
  add(100, 0, 0);     // nothing in the minute before
  add(161, 0, 0);
  // The first sample is at time 0 and since() is exclusive, so -1 is needed to get all seven.
  const std::vector<Sample> s = ring.since(-1);
  ASSERT_EQ(s.size(), 7u);
  EXPECT_FALSE(s[0].offloadShare) << "nothing before the first sample";
  ASSERT_TRUE(s[1].offloadShare);
  EXPECT_DOUBLE_EQ(*s[1].offloadShare, 0.75);
  EXPECT_DOUBLE_EQ(*s[2].offloadShare, 0.75);
  EXPECT_DOUBLE_EQ(*s[3].offloadShare, 0.5);
  ASSERT_TRUE(s[4].offloadShare);
  // At second 80 the minute begins at second 20. The 300 and 100 bytes of second 10 are out, which
  // leaves 100 of 400.
  EXPECT_DOUBLE_EQ(*s[4].offloadShare, 0.25);
  EXPECT_FALSE(s[5].offloadShare);
  EXPECT_FALSE(s[6].offloadShare);
  const json j = json::parse(timeseriesJson(s, 1000));
  // A sample without a share is written as null and keeps its position, so the column stays as
  // long as the time column.
  EXPECT_EQ(j["offloadShare"], json::parse("[null,0.75,0.75,0.5,0.25,null,null]"));
}

// Every count is a multiple of n, so the growth between samples i and j is simply localityOf(j -
// i). The tests below rely on this for their expected numbers.
LocalityCounts localityOf(uint64_t n) {
  LocalityCounts l;
  l.answers = n;
  l.peers = 10 * n;
  l.unknownLocation = 2 * n;
  for (size_t b = 0; b < l.distance.size(); ++b) l.distance[b] = b * n;
  l.sameCountry = 5 * n;
  l.sameNetwork24 = n;
  l.sameNetwork16 = 4 * n;
  return l;
}

// The window's figures are what its counts grew by between its first and its last sample;
// since the start, the newest sample's; shares are of the peers handed out, and there are
// none (null) where nothing was handed out or no bytes were reported.
TEST(DashboardJson, LocalityOverAWindowIsTheGrowthOfItsCounts) {
  SampleRing ring(100);
  EXPECT_FALSE(ring.spanOver(1000));
  for (int i = 0; i <= 20; ++i) {
    DashboardCounters c;
    c.locality = localityOf(static_cast<uint64_t>(i));
    c.peerReceivedBytes = 300 * static_cast<uint64_t>(i);
    c.originBytes = 100 * static_cast<uint64_t>(i);
    ring.add(i * 1000, i * 1000, c);
  }
  // With one sample a second up to second 20, a window of 5000 ms runs from i = 15 to i = 20. The
  // figures are thus those of localityOf(5), while sinceStart is taken from the newest totals,
  // those of localityOf(20).
  const json j = json::parse(localityJson(ring.spanOver(5000), ring.newest()->totals, "geolocation"));
  EXPECT_EQ(j["strategy"], "geolocation");
  EXPECT_EQ(j["windowSeconds"], 5);
  EXPECT_EQ(j["answers"], 5);
  EXPECT_EQ(j["peers"], 50);
  EXPECT_EQ(j["unknownLocation"], 10);
  ASSERT_EQ(j["distancePeers"].size(), kDistanceBuckets);
  for (size_t b = 0; b < kDistanceBuckets; ++b) EXPECT_EQ(j["distancePeers"][b], 5 * b) << b;
  EXPECT_EQ(j["distanceBoundsKm"].size(), kDistanceBoundsKm.size());
  EXPECT_EQ(j["distanceBoundsKm"].back(), 20000);
  EXPECT_EQ(j["sameCountry"], 25);
  EXPECT_DOUBLE_EQ(j["sameCountryShare"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(j["sameNetwork24Share"].get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(j["sameNetwork16Share"].get<double>(), 0.4);
  EXPECT_EQ(j["peerBytes"], 1500);
  EXPECT_EQ(j["originBytes"], 500);
  // In the window 1500 bytes came from peers and 500 from the origin, so the share is 1500 of
  // 2000.
  EXPECT_DOUBLE_EQ(j["offloadShare"].get<double>(), 0.75);
  EXPECT_EQ(j["sinceStart"]["answers"], 20);
  EXPECT_EQ(j["sinceStart"]["distancePeers"][3], 60);
  EXPECT_EQ(j["sinceStart"]["peerBytes"], 6000);

  // A quiet window: counts of 0 and no shares.
  SampleRing quiet(10);
  DashboardCounters c;
  c.locality = localityOf(3);
  // The same totals are stored twice, so the window exists but nothing grew in it. Shares would be
  // 0 divided by 0 and must be null, while sinceStart still shows the 5 * 3 = 15 of the totals.
  quiet.add(0, 0, c);
  quiet.add(1000, 1000, c);
  const json q = json::parse(localityJson(quiet.spanOver(5000), c, "random"));
  EXPECT_EQ(q["answers"], 0);
  EXPECT_TRUE(q["sameCountryShare"].is_null()) << q.dump();
  EXPECT_TRUE(q["offloadShare"].is_null());
  EXPECT_EQ(q["sinceStart"]["sameCountry"], 15);
  // Before two samples: no window at all.
  const json none = json::parse(localityJson(std::nullopt, DashboardCounters(), ""));
  EXPECT_EQ(none["windowSeconds"], 0);
  EXPECT_EQ(none["peers"], 0);
}

}  // namespace
}  // namespace tracker
