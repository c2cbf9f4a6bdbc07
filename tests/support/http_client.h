// A blocking HTTP client (libcurl) for the tests' loopback requests: any method, a body,
// Basic credentials, and a chosen local address to send from. Proxies are never used.
#pragma once

#include <curl/curl.h>

#include <string>

namespace testutil {

struct HttpReply {
  long status = 0;  // 0: no answer (connection refused, time-out)
  std::string body;
  std::string headers;
};

struct HttpOptions {
  std::string method = "GET";  // "HEAD" asks without a body
  std::string userPassword;    // "user:password" sent as Basic credentials; empty: none
  std::string body;
  std::string fromAddress;  // a 127.x.y.z address to send from, so the server sees another client
  long timeoutMs = 10000;
};

inline size_t appendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

inline HttpReply httpRequest(const std::string& url, const HttpOptions& o = {}) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &appendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &appendToString);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (o.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (o.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  if (!o.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  }
  if (!o.userPassword.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, o.userPassword.c_str());
  }
  const std::string interface = "host!" + o.fromAddress;
  if (!o.fromAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, interface.c_str());
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace testutil
