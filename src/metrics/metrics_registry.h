// MetricsRegistry is where the parts that export metrics are listed: each registers a
// collector that declares its families and reads its figures into the scrape's MetricSet.
// A scrape runs every collector on the calling thread (an HTTP thread) and renders the text.
//
// Collectors are registered at start-up, before the first scrape. Scrapes run one at a time
// (mutex_), so two clients scraping at once never double the reading work; no collector may
// take a lock that the peer service holds for longer than a counter update.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/metric_set.h"

namespace tracker {

class MetricsRegistry {
 public:
  using Collector = std::function<void(MetricSet&)>;

  void addCollector(Collector collector);
  // The text of every collector's families, in registration order.
  std::string scrape();

 private:
  std::mutex mutex_;
  std::vector<Collector> collectors_;  // guarded by mutex_
};

}  // namespace tracker
