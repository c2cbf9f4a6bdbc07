/*
 * Binds a loopback socket to a port the kernel picks, then answers from one background thread, a
 * connection at a time. That thread polls with a short time-out, which lets the destructor end it
 * through the stop flag.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace testutil {

HttpServer::HttpServer(int status, std::string body, Mode mode)
    : status_(status), body_(std::move(body)), mode_(mode) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listenFd_, 8) != 0)
    throw std::runtime_error("http test server: bind/listen failed");
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, because loop() reads the socket, the mode and the reply from this thread on.
  thread_ = std::thread([this] { loop(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  // Joined before the close, since loop() still uses the listening socket until it returns.
  thread_.join();
  close(listenFd_);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::loop() {
  std::vector<int> held;  // connections kept open in hang mode
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // Waits at most 50 ms at a time; a plain accept would block and never see stop_.
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept(listenFd_, nullptr, nullptr);
    if (c < 0) continue;
    if (mode_ == Mode::kHang) {
      // Left open without a reply, so the client runs into its own time-out.
      held.push_back(c);
      continue;
    }
    // One read is enough, as the request does not influence the reply.
    char buf[4096];
    (void)!recv(c, buf, sizeof buf, 0);
    std::string reply = "HTTP/1.0 " + std::to_string(status_) + " X\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    close(c);
  }
  for (int c : held) close(c);
}

}  // namespace testutil
