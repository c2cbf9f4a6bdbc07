// Helpers for the dashboard tests: loopback HTTP requests that can come from a chosen
// address, and a small fake of the tracker for the API and sampler tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "dashboard/dashboard_source.h"
#include "support/http_client.h"

namespace dashtest {

using testutil::HttpReply;

// GET url; Basic credentials "user:password" when given; from the local address fromAddress
// when given (a 127.x.y.z address, so that the server sees another client).
inline HttpReply get(const std::string& url, const std::string& userPassword = "", const std::string& fromAddress = "") {
  testutil::HttpOptions o;
  o.userPassword = userPassword;
  o.fromAddress = fromAddress;
  return testutil::httpRequest(url, o);
}

// A tracker made of plain values; tests change them between calls.
class FakeSource : public tracker::DashboardSource {
 public:
  tracker::DashboardCounters counters() override {
    std::lock_guard<std::mutex> g(mutex);
    ++counterReads;
    return totals;
  }
  tracker::DashboardFigures figures() override {
    std::lock_guard<std::mutex> g(mutex);
    return main;
  }
  std::vector<tracker::PlaceCount> places() override {
    std::lock_guard<std::mutex> g(mutex);
    ++placeWalks;
    return where;
  }
  std::vector<tracker::FileCount> files() override {
    std::lock_guard<std::mutex> g(mutex);
    ++fileWalks;
    return held;
  }
  tracker::FileDetails details(const tracker::FileId& id) override {
    std::lock_guard<std::mutex> g(mutex);
    for (const auto& [i, d] : described) {
      if (i == id) return d;
    }
    return {};
  }

  std::mutex mutex;
  tracker::DashboardCounters totals;
  tracker::DashboardFigures main;
  std::vector<tracker::PlaceCount> where;
  std::vector<tracker::FileCount> held;
  std::vector<std::pair<tracker::FileId, tracker::FileDetails>> described;
  int counterReads = 0;
  int placeWalks = 0;
  int fileWalks = 0;
};

}  // namespace dashtest
