// Helpers for the metrics tests: an HTTP client (libcurl) for loopback requests, and the
// strict exposition check (check_exposition.py, run with the system's python3 and its
// prometheus_client) with the samples it read.
#pragma once

#include <curl/curl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "support/test_util.h"

namespace metricstest {

struct HttpReply {
  long status = 0;  // 0: no answer (connection refused, time-out)
  std::string body;
  std::string headers;
};

inline size_t appendTo(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request to url; method "HEAD" asks without a body. user:password sent as Basic
// credentials when userPassword is given.
inline HttpReply httpRequest(const std::string& url, const std::string& method = "GET",
                             const std::string& userPassword = "", const std::string& body = "") {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &appendTo);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (!userPassword.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, userPassword.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

// What the strict check made of an exposition text.
struct Exposition {
  bool valid = false;
  std::string fault;  // the check's complaint when not valid
  // Every sample, keyed `name{label="value",...}` with the labels sorted by name.
  std::map<std::string, double> samples;

  bool has(const std::string& key) const { return samples.count(key) > 0; }
  // The sample's value; NaN when there is none.
  double operator[](const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? std::nan("") : it->second;
  }
};

inline std::string checkerPath() { return std::string(TRACKER_SOURCE_DIR) + "/tests/metrics/check_exposition.py"; }

inline Exposition checkExposition(const std::string& text) {
  testutil::TempDir dir;
  testutil::writeFile(dir.file("in.txt"), text);
  const std::string cmd = "/usr/bin/python3 " + checkerPath() + " " + dir.file("in.txt") + " >" +
                          dir.file("out.txt") + " 2>" + dir.file("err.txt");
  Exposition e;
  e.valid = std::system(cmd.c_str()) == 0;
  e.fault = testutil::readFile(dir.file("err.txt"));
  if (!e.valid) return e;
  const std::string out = testutil::readFile(dir.file("out.txt"));
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    const size_t space = line.rfind(' ');
    if (space != std::string::npos) e.samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    start = end + 1;
  }
  return e;
}

}  // namespace metricstest
