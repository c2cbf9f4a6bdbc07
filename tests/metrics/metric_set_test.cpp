// The exposition text the metric families render, and the names and samples they refuse.
#include "metrics/metric_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "metrics_test_util.h"

namespace tracker {
namespace {

TEST(MetricSet, RendersFamiliesInOrderWithHelpTypeAndEscapedLabels) {
  MetricSet set;
  set.counter("t_requests_total", "Requests, by path.\nSecond line with a \\ backslash.", {"path", "code"})
      .add(uint64_t{3}, {"/a", "200"})
      .add(int64_t{0}, {"say \"hi\"\\\n", "404"});
  set.gauge("t_temperature", "A gauge without labels.").add(-1.5);
  EXPECT_EQ(set.render(),
            "# HELP t_requests_total Requests, by path.\\nSecond line with a \\\\ backslash.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{path=\"/a\",code=\"200\"} 3\n"
            "t_requests_total{path=\"say \\\"hi\\\"\\\\\\n\",code=\"404\"} 0\n"
            "# HELP t_temperature A gauge without labels.\n"
            "# TYPE t_temperature gauge\n"
            "t_temperature -1.5\n");
  // A family without samples still declares itself.
  MetricSet empty;
  empty.gauge("t_nothing", "none yet", {"x"});
  EXPECT_EQ(empty.render(), "# HELP t_nothing none yet\n# TYPE t_nothing gauge\n");
}

TEST(MetricSet, ValuesPrintExactlyOrByName) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {0.25, "0.25"},
      {1797825801.0, "1797825801"},
      {9007199254740991.0, "9007199254740991"},  // 2^53 - 1, the largest exact integer
      {1e300, "1.0000000000000001e+300"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.text;
  // Counters past 2^53 keep every digit when given as integers.
  MetricSet set;
  set.counter("t_big_total", "big").add(std::numeric_limits<uint64_t>::max());
  EXPECT_NE(set.render().find("t_big_total 18446744073709551615\n"), std::string::npos);
}

TEST(MetricSet, RefusesBadNamesDuplicatesAndMismatchedLabels) {
  const auto refuses = [](const std::function<void(MetricSet&)>& fn) {
    MetricSet set;
    set.gauge("t_existing", "x", {"a"});
    try {
      fn(set);
    } catch (const std::invalid_argument&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(refuses([](MetricSet& s) { s.counter("t_requests", "a counter without _total"); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("1t", "starts with a digit"); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("t-dash", "dash"); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("", "empty"); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("t_existing", "declared twice"); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("t_l", "reserved label", {"__name"}); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("t_l", "label twice", {"a", "a"}); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("t_l", "label with colon", {"a:b"}); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("t_l", "too few values", {"a", "b"}).add(1, {"x"}); }));
  EXPECT_TRUE(refuses([](MetricSet& s) { s.gauge("t_l", "the same series", {"a"}).add(1, {"x"}).add(2, {"x"}); }));
  EXPECT_FALSE(refuses([](MetricSet& s) { s.gauge("t:colon_ok", "colons are allowed", {"b"}).add(1, {"x"}); }));
}

// What the renderer writes passes the strict parser, escapes and special values included,
// and reads back as the values and label texts given.
TEST(MetricSet, OutputPassesTheStrictParser) {
  MetricSet set;
  set.counter("t_events_total", "Help with \\ and \"quotes\"\nand a line feed.", {"kind", "text"})
      .add(uint64_t{5}, {"a", "plain"})
      .add(uint64_t{6}, {"b", "quote \" backslash \\ newline \n end"});
  set.gauge("t_values", "special values", {"v"})
      .add(std::nan(""), {"nan"})
      .add(std::numeric_limits<double>::infinity(), {"inf"})
      .add(-0.125, {"neg"})
      .add(int64_t{1797825801}, {"big"});
  set.gauge("t_plain", "no labels").add(7);
  const metricstest::Exposition e = metricstest::checkExposition(set.render());
  ASSERT_TRUE(e.valid) << e.fault << "\n" << set.render();
  EXPECT_EQ(e["t_events_total{kind=\"a\",text=\"plain\"}"], 5);
  EXPECT_EQ(e["t_events_total{kind=\"b\",text=\"quote \\\" backslash \\\\ newline \\n end\"}"], 6);
  EXPECT_TRUE(std::isnan(e["t_values{v=\"nan\"}"]));
  EXPECT_TRUE(e.has("t_values{v=\"nan\"}"));
  EXPECT_EQ(e["t_values{v=\"inf\"}"], std::numeric_limits<double>::infinity());
  EXPECT_EQ(e["t_values{v=\"neg\"}"], -0.125);
  EXPECT_EQ(e["t_values{v=\"big\"}"], 1797825801.0);
  EXPECT_EQ(e["t_plain"], 7);
  EXPECT_EQ(e.samples.size(), 7u);
}

// A histogram renders cumulative buckets with "le" after its own labels, then _sum and _count,
// and passes the strict parser; it takes no plain values and no "le" label of its own.
TEST(MetricSet, HistogramsRenderCumulativeBucketsSumAndCount) {
  LatencyHistogram h;
  h.record(std::chrono::microseconds(5));
  h.record(std::chrono::microseconds(40));
  h.record(std::chrono::seconds(20));
  MetricSet set;
  set.histogram("t_wait_seconds", "Waits.", {"kind"}).add(h.read(), {"a"}).add(LatencyHistogram().read(), {"b"});
  const std::string text = set.render();
  EXPECT_NE(text.find("# TYPE t_wait_seconds histogram\n"
                      "t_wait_seconds_bucket{kind=\"a\",le=\"1e-05\"} 1\n"
                      "t_wait_seconds_bucket{kind=\"a\",le=\"2.5e-05\"} 1\n"
                      "t_wait_seconds_bucket{kind=\"a\",le=\"5e-05\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("t_wait_seconds_bucket{kind=\"a\",le=\"10\"} 2\n"
                      "t_wait_seconds_bucket{kind=\"a\",le=\"+Inf\"} 3\n"
                      "t_wait_seconds_sum{kind=\"a\"} "),
            std::string::npos)
      << text;
  const metricstest::Exposition e = metricstest::checkExposition(text);
  ASSERT_TRUE(e.valid) << e.fault << "\n" << text;
  EXPECT_DOUBLE_EQ(e["t_wait_seconds_sum{kind=\"a\"}"], 20.000045);
  EXPECT_EQ(e["t_wait_seconds_count{kind=\"a\"}"], 3);
  EXPECT_EQ(e["t_wait_seconds_count{kind=\"b\"}"], 0);
  EXPECT_EQ(e["t_wait_seconds_bucket{kind=\"b\",le=\"+Inf\"}"], 0);

  MetricSet bad;
  EXPECT_THROW(bad.histogram("t_h_seconds", "x").add(1.0), std::invalid_argument);
  EXPECT_THROW(bad.histogram("t_l_seconds", "x", {"le"}), std::invalid_argument);
  EXPECT_THROW(bad.histogram("t_x_count", "x"), std::invalid_argument);
  EXPECT_THROW(bad.gauge("t_g", "x").add(h.read()), std::invalid_argument);
}

// A histogram of given bounds (distances, not durations): one count per bound and one above.
TEST(MetricSet, HistogramsOfGivenBoundsTakeOneBucketPerBoundAndOneMore) {
  MetricSet set;
  const double bounds[] = {1, 2.5};
  const uint64_t buckets[] = {1, 2, 3};  // the last is above every bound
  set.histogram("far_km", "How far.", {"strategy"}).addHistogram(bounds, buckets, 40.5, {"geo"});
  EXPECT_EQ(set.render(),
            "# HELP far_km How far.\n# TYPE far_km histogram\n"
            "far_km_bucket{strategy=\"geo\",le=\"1\"} 1\nfar_km_bucket{strategy=\"geo\",le=\"2.5\"} 3\n"
            "far_km_bucket{strategy=\"geo\",le=\"+Inf\"} 6\nfar_km_sum{strategy=\"geo\"} 40.5\n"
            "far_km_count{strategy=\"geo\"} 6\n");
  const uint64_t tooFew[] = {1, 2};
  MetricFamily& h = set.histogram("near_km", "How near.");
  EXPECT_THROW(h.addHistogram(bounds, tooFew, 0), std::invalid_argument);
  EXPECT_THROW(h.add(uint64_t{1}), std::invalid_argument);
  EXPECT_THROW(set.counter("c_total", "A counter.").addHistogram(bounds, buckets, 0), std::invalid_argument);
  EXPECT_TRUE(metricstest::checkExposition(set.render()).valid) << metricstest::checkExposition(set.render()).fault;
}

// The checker itself refuses what a scraper would: so that a pass above means something.
TEST(ExpositionCheck, RefusesTextsThatBreakTheFormat) {
  const char* bad[] = {
      "# HELP g x\n# TYPE g gauge\ng 1",                              // no final line feed
      "# HELP g x\n# TYPE g gauge\n\ng 1\n",                          // blank line
      "# TYPE g gauge\ng 1\n",                                        // no HELP
      "# HELP g x\ng 1\n",                                            // no TYPE
      "# HELP g x\n# TYPE g gauge\ng 1\n# HELP g again\n",            // HELP after samples
      "# HELP g x\n# TYPE g gauge\ng{a=\"1\"} 1\ng{a=\"1\"} 2\n",     // a series twice
      "# HELP g x\n# TYPE g gauge\ng{a=\"\\t\"} 1\n",                 // an escape the format lacks
      "# HELP g x\n# TYPE g gauge\ng 0x10\n",                         // not a Prometheus number
      "# HELP c x\n# TYPE c counter\nc 1\n",                          // counter without _total
      "# HELP c_total x\n# TYPE c_total counter\nc_total -1\n",       // negative counter
      "# HELP g x\n# TYPE g gauge\n# HELP h y\n# TYPE h gauge\ng 1\n",  // sample outside its family
      "# a comment\n# HELP g x\n# TYPE g gauge\ng 1\n",               // stray comment
  };
  for (const char* text : bad) EXPECT_FALSE(metricstest::checkExposition(text).valid) << text;
  EXPECT_TRUE(metricstest::checkExposition("# HELP g x\n# TYPE g gauge\ng 1\n").valid);
}

}  // namespace
}  // namespace tracker
