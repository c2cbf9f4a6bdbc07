// MetricSet is one scrape's worth of metrics: families of counters, gauges and histograms, each with its
// help text and its samples, rendered in the Prometheus text exposition format (0.0.4).
// A collector fills a fresh set on every scrape; the set is used by one thread and thrown
// away afterwards.
//
// Names are checked when a family is declared: a bad metric or label name, a counter whose
// name does not end in "_total", a family declared twice or a sample whose labels do not
// match its family's label names are programming errors and throw std::invalid_argument.
// Help texts and label values may hold any text; they are escaped when rendered.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/latency_histogram.h"

namespace tracker {

enum class MetricType { kCounter, kGauge, kHistogram };

// Label values in the order of the family's label names.
using LabelValues = std::vector<std::string>;

class MetricFamily {
 public:
  MetricFamily(std::string name, std::string help, MetricType type, std::vector<std::string> labelNames);

  // One sample; labels in the order of the family's label names. Returns the family, so that
  // several samples chain.
  MetricFamily& add(double value, LabelValues labels = {});
  MetricFamily& add(uint64_t value, LabelValues labels = {});
  MetricFamily& add(int64_t value, LabelValues labels = {});
  MetricFamily& add(int value, LabelValues labels = {}) { return add(static_cast<int64_t>(value), std::move(labels)); }
  // One histogram (a histogram family takes nothing else) from its counts per bucket, not
  // cumulative: one for each upper bound, then the overflow bucket; rendered as cumulative
  // buckets with their "le" label, the sum and the count (the buckets' total).
  MetricFamily& addHistogram(std::span<const double> bounds, std::span<const uint64_t> buckets, double sum,
                             LabelValues labels = {});
  // A latency histogram's reading, with its bounds in seconds.
  MetricFamily& add(const LatencyHistogram::Reading& reading, LabelValues labels = {});

  const std::string& name() const { return name_; }
  MetricType type() const { return type_; }
  size_t size() const { return samples_.size(); }

  // Appends the family's HELP and TYPE lines and its samples.
  void render(std::string& out) const;

 private:
  struct Sample {
    LabelValues labels;
    std::string value;       // already formatted
    const char* suffix = "";  // a histogram's "_bucket", "_sum" or "_count"
    std::string le;          // a histogram bucket's upper bound
  };
  MetricFamily& addFormatted(std::string value, LabelValues labels);
  void checkLabels(const LabelValues& labels);

  std::string name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> labelNames_;
  std::vector<Sample> samples_;
  std::unordered_set<std::string> seen_;  // label sets already sampled, to refuse duplicates
};

class MetricSet {
 public:
  // Declares a family; the reference stays valid as long as the set.
  MetricFamily& counter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  MetricFamily& gauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  // Its name is the base of the _bucket, _sum and _count series; "le" is not a label name of it.
  MetricFamily& histogram(std::string name, std::string help, std::vector<std::string> labelNames = {});

  // Every family in declaration order, each ended by a line feed.
  std::string render() const;
  const MetricFamily* find(std::string_view name) const;

 private:
  MetricFamily& declare(std::string name, std::string help, MetricType type, std::vector<std::string> labelNames);

  std::deque<MetricFamily> families_;  // a deque keeps references stable
  std::unordered_set<std::string> names_;
};

// The value as the exposition format writes it: integers exactly, others with enough digits
// to read back the same double, and NaN, +Inf and -Inf by name.
std::string formatValue(double value);

// Whether text is a valid metric name / label name.
bool isMetricName(std::string_view text);
bool isLabelName(std::string_view text);

// The content type of the rendered text.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tracker
