// A tiny HTTP/1.0 server on 127.0.0.1 for tests: answers every request with one fixed
// status and body, or accepts and never answers (to test time-outs).
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testutil {

class HttpServer {
 public:
  enum class Mode { kServe, kHang };
  HttpServer(int status, std::string body, Mode mode = Mode::kServe);
  ~HttpServer();
  int port() const { return port_; }
  std::string url(const std::string& path = "/trackerlist.txt") const;

 private:
  void loop();
  int status_;
  std::string body_;
  Mode mode_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testutil
