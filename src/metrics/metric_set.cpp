/*
 * Collects metric families and renders them in the Prometheus text format. A MetricSet declares
 * each family under a name of its own; callers then add readings, which are turned into text at
 * once and kept as samples, and render() writes them out in the order they were added. A histogram
 * reading becomes several samples: one per bucket, a sum and a count. Misuse such as an invalid
 * name or repeated labels throws std::invalid_argument.
 */
#include "metrics/metric_set.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tracker {

namespace {

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// The size test must come first: the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// HELP texts escape backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// A bucket bound as people write it: the shortest text that reads back as the same double
// ("1e-05", not "1.0000000000000001e-05").
std::string boundText(double bound) {
  // Whole numbers skip the search, which would write 10 as "1e+01".
  if (bound == std::floor(bound) && std::fabs(bound) < 1e15) return formatValue(bound);
  char buf[64];
  // Tries ever more digits until the text reads back equal: 0.25 gives "0.2" with one digit, then
  // "0.25" with two. 17 digits are enough for any double, so the loop ends with a faithful text.
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, bound);
    if (std::strtod(buf, nullptr) == bound) break;
  }
  return buf;
}

// Each value is preceded by its length so that different lists cannot give one key: {"ab", "c"}
// becomes "2:ab1:c" and {"a", "bc"} becomes "1:a2:bc", while plain joining would make both "abc".
std::string labelKey(const LabelValues& labels) {
  std::string key;
  for (const std::string& v : labels) {
    key += std::to_string(v.size());
    key += ':';
    key += v;
  }
  return key;
}

}  // namespace

// Metric names may hold colons, label names may not; neither may begin with a digit.
bool isMetricName(std::string_view text) {
  if (text.empty() || !(nameStart(text[0]) || text[0] == ':')) return false;
  for (char c : text) {
    if (!nameChar(c) && c != ':') return false;
  }
  return true;
}

// A leading double underscore is refused because Prometheus reserves such labels for its own use.
bool isLabelName(std::string_view text) {
  if (text.empty() || !nameStart(text[0]) || text.substr(0, 2) == "__") return false;
  for (char c : text) {
    if (!nameChar(c)) return false;
  }
  return true;
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Below 2^53 every integer is exact in a double and prints without an exponent.
  if (value == std::floor(value) && std::fabs(value) < 9007199254740992.0) {
    std::snprintf(buf, sizeof buf, "%.0f", value);
  } else {
    // 17 significant digits bring back the same double, at the price of longer text: 0.1 is
    // written as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", value);
  }
  return buf;
}

MetricFamily::MetricFamily(std::string name, std::string help, MetricType type, std::vector<std::string> labelNames)
    : name_(std::move(name)), help_(std::move(help)), type_(type), labelNames_(std::move(labelNames)) {
  // The checks read the members, since the parameters have already been moved from.
  if (!isMetricName(name_)) throw std::invalid_argument("metric name \"" + name_ + "\" is not valid");
  if (type_ == MetricType::kCounter && !endsWith(name_, "_total")) {
    throw std::invalid_argument("counter \"" + name_ + "\" must end in _total");
  }
  // render() appends _bucket, _sum and _count to a histogram's name, so a name that already ends
  // in one could be mistaken for a series of another histogram.
  if (type_ == MetricType::kHistogram && (endsWith(name_, "_bucket") || endsWith(name_, "_sum") ||
                                          endsWith(name_, "_count") || endsWith(name_, "_total"))) {
    throw std::invalid_argument("histogram \"" + name_ + "\" must not end in a series suffix");
  }
  std::unordered_set<std::string> unique;
  for (const std::string& l : labelNames_) {
    // render() writes le itself on each bucket line; a label of that name would appear twice
    // there.
    if (type_ == MetricType::kHistogram && l == "le") {
      throw std::invalid_argument("histogram " + name_ + " may not have a label \"le\"");
    }
    if (!isLabelName(l)) throw std::invalid_argument("label name \"" + l + "\" of " + name_ + " is not valid");
    if (!unique.insert(l).second) throw std::invalid_argument("label \"" + l + "\" of " + name_ + " given twice");
  }
}

MetricFamily& MetricFamily::add(double value, LabelValues labels) { return addFormatted(formatValue(value), std::move(labels)); }

// Integers bypass formatValue because a double cannot hold each one above 2^53: 9007199254740993
// would come out as 9007199254740992.
MetricFamily& MetricFamily::add(uint64_t value, LabelValues labels) {
  return addFormatted(std::to_string(value), std::move(labels));
}

MetricFamily& MetricFamily::add(int64_t value, LabelValues labels) {
  return addFormatted(std::to_string(value), std::move(labels));
}

// Besides checking, this records the labels in seen_, so it must run once for each reading. The
// count is tested first, so a list of the wrong length leaves no record.
void MetricFamily::checkLabels(const LabelValues& labels) {
  if (labels.size() != labelNames_.size()) {
    throw std::invalid_argument(name_ + ": " + std::to_string(labels.size()) + " label values for " +
                                std::to_string(labelNames_.size()) + " labels");
  }
  if (!seen_.insert(labelKey(labels)).second) throw std::invalid_argument(name_ + ": the same labels twice");
}

MetricFamily& MetricFamily::addFormatted(std::string value, LabelValues labels) {
  // Refused before checkLabels, so the failed call does not use up the labels.
  if (type_ == MetricType::kHistogram) throw std::invalid_argument(name_ + ": a histogram takes histogram readings");
  checkLabels(labels);
  samples_.push_back(Sample{std::move(labels), std::move(value), "", ""});
  return *this;
}

// buckets holds the count of each bucket alone, the last one for values above all bounds. The
// format wants running totals: bounds {1, 5} with buckets {2, 3, 4} give 2 for le="1", 5 for
// le="5" and 9 for le="+Inf", and 9 again as _count.
MetricFamily& MetricFamily::addHistogram(std::span<const double> bounds, std::span<const uint64_t> buckets,
                                         double sum, LabelValues labels) {
  if (type_ != MetricType::kHistogram) throw std::invalid_argument(name_ + ": not a histogram");
  if (buckets.size() != bounds.size() + 1) throw std::invalid_argument(name_ + ": one bucket per bound and one more");
  checkLabels(labels);
  uint64_t cumulative = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    cumulative += buckets[i];
    const std::string le = i < bounds.size() ? boundText(bounds[i]) : std::string("+Inf");
    samples_.push_back(Sample{labels, std::to_string(cumulative), "_bucket", le});
  }
  samples_.push_back(Sample{labels, formatValue(sum), "_sum", ""});
  // The labels may be moved only here, in the last sample; the earlier ones need copies.
  samples_.push_back(Sample{std::move(labels), std::to_string(cumulative), "_count", ""});
  return *this;
}

MetricFamily& MetricFamily::add(const LatencyHistogram::Reading& reading, LabelValues labels) {
  return addHistogram(LatencyHistogram::kBoundsSeconds, reading.buckets, reading.sumSeconds, std::move(labels));
}

void MetricFamily::render(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  appendEscaped(out, help_, false);
  out += "\n# TYPE ";
  out += name_;
  out += type_ == MetricType::kCounter ? " counter\n" : type_ == MetricType::kGauge ? " gauge\n" : " histogram\n";
  // A bucket line comes out like name_bucket{op="get",le="1"} 2; a sample with neither labels nor
  // le has no braces.
  for (const Sample& s : samples_) {
    out += name_;
    out += s.suffix;
    if (!s.labels.empty() || !s.le.empty()) {
      out += '{';
      for (size_t i = 0; i < s.labels.size(); ++i) {
        if (i > 0) out += ',';
        out += labelNames_[i];
        out += "=\"";
        appendEscaped(out, s.labels[i], true);
        out += '"';
      }
      if (!s.le.empty()) {
        if (!s.labels.empty()) out += ',';
        out += "le=\"";
        // Needs no escaping: it is either a number from boundText or "+Inf".
        out += s.le;
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += s.value;
    out += '\n';
  }
}

MetricFamily& MetricSet::counter(std::string name, std::string help, std::vector<std::string> labelNames) {
  return declare(std::move(name), std::move(help), MetricType::kCounter, std::move(labelNames));
}

MetricFamily& MetricSet::gauge(std::string name, std::string help, std::vector<std::string> labelNames) {
  return declare(std::move(name), std::move(help), MetricType::kGauge, std::move(labelNames));
}

MetricFamily& MetricSet::histogram(std::string name, std::string help, std::vector<std::string> labelNames) {
  return declare(std::move(name), std::move(help), MetricType::kHistogram, std::move(labelNames));
}

MetricFamily& MetricSet::declare(std::string name, std::string help, MetricType type,
                                 std::vector<std::string> labelNames) {
  if (names_.count(name)) throw std::invalid_argument("metric \"" + name + "\" declared twice");
  // The name is copied here and recorded in names_ only afterwards, so a declaration that the
  // constructor rejects leaves the name free.
  families_.emplace_back(name, std::move(help), type, std::move(labelNames));
  names_.insert(std::move(name));
  return families_.back();
}

std::string MetricSet::render() const {
  std::string out;
  for (const MetricFamily& f : families_) f.render(out);
  return out;
}

// Searches the families in turn and gives null for an undeclared name. The pointer refers to the
// set's own family, so it must not outlive the set.
const MetricFamily* MetricSet::find(std::string_view name) const {
  for (const MetricFamily& f : families_) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

}  // namespace tracker
