// HttpServer is the tracker's small embedded web server (libmicrohttpd underneath): it listens
// on one host:port and hands each request to the handler of the route its path matches. The
// metrics endpoint uses it for /metrics and /healthz; further handlers (an API, a dashboard)
// add routes of their own, optionally behind HTTP Basic authentication.
//
// Routes are added before start() and never change afterwards, so the request threads read
// the table without a lock. Every connection is served on a thread of its own (at most
// maxConnections), so a slow request (a password check, a large answer) holds up only its
// own connection: /healthz and /metrics answer whatever logins are under way. Handlers run
// several at once: they must be safe to call concurrently. An exception from a handler or a
// login check becomes a 500 answer and a WARNING. Owned by the composition root; stop() (or
// the destructor) waits for the requests in hand.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tracker {

class Logger;

struct HttpRequest {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string path;    // without the query string
  std::map<std::string, std::string> query;  // decoded query arguments
  std::string body;    // for methods that carry one
  // From the Authorization header, when it holds Basic credentials.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The client's address as text ("127.0.0.1", "::1"); empty when unknown.
  std::string clientAddress;

  // A request header (case-insensitive name); empty when absent.
  std::function<std::string(const std::string&)> header = [](const std::string&) { return std::string(); };
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // A plain-text answer of one line.
  static HttpResponse text(int status, std::string line);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// What a login check decided. kBusy: too many checks are under way to take this one now; the
// client gets 503 with Retry-After and may come back. A bool converts: true grants.
struct AuthVerdict {
  enum Kind { kGranted, kRefused, kBusy };
  AuthVerdict(bool granted) : kind(granted ? kGranted : kRefused) {}  // NOLINT: implicit on purpose
  AuthVerdict(Kind k) : kind(k) {}                                    // NOLINT
  Kind kind;
};

struct HttpRoute {
  // "/metrics" matches that path only; with prefix set, "/api/" matches every path that
  // begins with it. The longest matching route serves a request; an exact one beats a prefix.
  std::string path;
  bool prefix = false;
  // Methods served; HEAD is served wherever GET is. Others get 405 with an Allow header.
  std::vector<std::string> methods = {"GET"};
  HttpHandler handler;
  // When set, requests need Basic credentials that check accepts; others get 401 with a
  // WWW-Authenticate header naming the realm. check is called only for requests that carry
  // credentials (user and password are set) and sees the whole request, so that it can bound
  // failures per client address.
  struct BasicAuth {
    std::string realm;
    std::function<AuthVerdict(const HttpRequest& request)> check;
  };
  std::optional<BasicAuth> auth;
};

// An address to listen on.
struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // as given
};

// "host:port", "[v6-address]:port", or ":port" for every local address. The host is an
// address or a name the resolver knows; the port 0 to 65535 (0: any free port).
Result<ListenAddress> parseListenAddress(const std::string& text);

class HttpServer {
 public:
  struct Options {
    unsigned maxConnections = 64;    // open connections, so request threads, at most; all clients together
    unsigned perClientConnections = 16;
    unsigned timeoutSeconds = 10;    // an idle or slow connection is closed after this
    size_t maxBodyBytes = 1 << 20;   // larger request bodies get 413
  };

  explicit HttpServer(Logger& log);
  HttpServer(Logger& log, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Only before start().
  void addRoute(HttpRoute route);

  // Binds and starts serving; the failure names the address and the reason (address in use,
  // no such host, ...). Nothing is left open after a failure.
  Status start(const std::string& address);
  // Stops accepting, waits for the requests in hand and closes the socket. Idempotent.
  void stop();

  bool running() const { return daemon_ != nullptr; }
  // The port bound (the chosen one when the address asked for port 0); 0 when not running.
  int port() const { return port_; }

  // One request, as the request threads serve it (also what tests call directly).
  HttpResponse dispatch(const HttpRequest& request) const;

 private:
  friend struct HttpServerCallbacks;  // the library's C callbacks
  // Builds the request from the connection, dispatches it and queues the answer.
  bool serve(MHD_Connection* connection, const char* url, const char* method, std::string body, bool tooLarge);

  Logger& log_;
  const Options options_;
  std::vector<HttpRoute> routes_;  // fixed once started
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
};

}  // namespace tracker
