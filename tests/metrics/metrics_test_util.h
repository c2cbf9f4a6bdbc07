// Helpers for the metrics tests: loopback HTTP requests, and the
// strict exposition check (check_exposition.py, run with the system's python3 and its
// prometheus_client) with the samples it read.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "support/http_client.h"
#include "support/test_util.h"

namespace metricstest {

using testutil::HttpReply;

// One request to url; method "HEAD" asks without a body. user:password sent as Basic
// credentials when userPassword is given.
inline HttpReply httpRequest(const std::string& url, const std::string& method = "GET",
                             const std::string& userPassword = "", const std::string& body = "") {
  testutil::HttpOptions o;
  o.method = method;
  o.userPassword = userPassword;
  o.body = body;
  o.timeoutMs = 5000;
  return testutil::httpRequest(url, o);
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
