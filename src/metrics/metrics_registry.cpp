/*
 * Runs the registered collectors into a fresh set under one lock, so a collector must not call
 * back into the registry.
 */
#include "metrics/metrics_registry.h"

namespace tracker {

void MetricsRegistry::addCollector(Collector collector) {
  std::lock_guard<std::mutex> guard(mutex_);
  collectors_.push_back(std::move(collector));
}

std::string MetricsRegistry::scrape() {
  std::lock_guard<std::mutex> guard(mutex_);
  MetricSet set;
  for (const Collector& c : collectors_) c(set);
  return set.render();
}

}  // namespace tracker
