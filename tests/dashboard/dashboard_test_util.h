// Helpers for the dashboard tests: an HTTP client (libcurl) that can send from a chosen
// loopback address, and a small fake of the tracker for the API and sampler tests.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>
#include <vector>

#include "dashboard/dashboard_source.h"

namespace dashtest {

struct HttpReply {
  long status = 0;  // 0: no answer
  std::string body;
  std::string headers;
};

inline size_t appendTo(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// GET url; Basic credentials "user:password" when given; from the local address fromAddress
// when given (a 127.x.y.z address, so that the server sees another client).
inline HttpReply get(const std::string& url, const std::string& userPassword = "", const std::string& fromAddress = "") {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &appendTo);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (!userPassword.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, userPassword.c_str());
  }
  if (!fromAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + fromAddress).c_str());
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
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
