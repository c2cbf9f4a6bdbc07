/*
 * Runs an embedded web server on libmicrohttpd and turns each request into a route lookup and a
 * handler call. start() parses the address, binds a socket and passes it to the library, whose
 * threads then call onRequest until the body is complete. From there serve() builds an
 * HttpRequest, dispatch() picks the route and applies the method and login checks, and serve()
 * queues the answer. daemon_ marks the running state: addRoute() and a second start() refuse while
 * it is set, and stop() clears it.
 */
#include "metrics/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "base/logger.h"
#include "base/unique_fd.h"

namespace tracker {

namespace {

// The body of one request, gathered while the library hands it over in pieces.
struct Pending {
  std::string body;
  // Set when a piece would push the body over the limit and not cleared again, so later pieces are
  // dropped even if they would fit.
  bool tooLarge = false;
};

// An empty string is refused as well, so the std::stoi in parseListenAddress is not reached
// without a digit.
bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Called by the library for each query argument. emplace keeps the first value when a key repeats,
// so a=1 followed by a=2 leaves 1; an argument without a value is stored as an empty string.
MHD_Result collectArgument(void* target, MHD_ValueKind, const char* key, const char* value) {
  auto& query = *static_cast<std::map<std::string, std::string>*>(target);
  if (key) query.emplace(key, value ? value : "");
  return MHD_YES;
}

// The peer's address as text; an IPv4 address that reaches an IPv6 listener in mapped form
// is written as the plain IPv4 address, so that one client has one name.
std::string clientAddressOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  // Zero-filled, so an address family other than the two below gives an empty string.
  char text[INET6_ADDRSTRLEN] = {0};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    // The mapped form is ::ffff:a.b.c.d in sixteen bytes; the IPv4 address is the last four, hence
    // the offset 12.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ::inet_ntop(AF_INET, a6.s6_addr + 12, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
  }
  return text;
}

}  // namespace

// The library's C entry points, forwarding to the server object given as their closure.
struct HttpServerCallbacks {
  // The library calls this several times for one request: first with *state null, then with each
  // piece of the body, and last with *uploadSize zero, which is when the request is answered. The
  // Pending in *state carries the body between the calls.
  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* uploadData, size_t* uploadSize, void** state) {
    auto* pending = static_cast<Pending*>(*state);
    if (!pending) {
      *state = new Pending;  // the first call only announces the request
      return MHD_YES;
    }
    auto* server = static_cast<HttpServer*>(cls);
    if (*uploadSize > 0) {
      // Checked before appending, so the stored body stays within the limit. With the default
      // 1048576 bytes, 1000000 held plus a piece of 60000 makes 1060000 and marks the request too
      // large. The rest is still consumed, so that serve() can answer 413 after the upload.
      if (!pending->tooLarge && pending->body.size() + *uploadSize <= server->options_.maxBodyBytes) {
        pending->body.append(uploadData, *uploadSize);
      } else {
        pending->tooLarge = true;
        pending->body.clear();
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    // MHD_NO makes the library close the connection without an answer.
    return server->serve(connection, url, method, std::move(pending->body), pending->tooLarge) ? MHD_YES : MHD_NO;
  }

  // Runs when a request ends, whether it was answered or broken off, and frees the Pending that
  // onRequest allocated.
  static void onCompleted(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
  }
};

HttpResponse HttpResponse::text(int status, std::string line) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(line) + "\n";
  return r;
}

Result<ListenAddress> parseListenAddress(const std::string& text) {
  std::string host;
  std::string port;
  // For "[::1]:9100" the bracket closes at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fail("\"" + text + "\" is not [address]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon would read "::1:80" as host "::1" and port 80, which is
    // ambiguous; a colon left in the host is therefore refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return fail("\"" + text + "\" has no :port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return fail("\"" + text + "\": write an IPv6 address as [address]:port");
  }
  // The length test comes before std::stoi: five digits are at most 99999, which fits an int, so
  // the conversion cannot throw.
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) > 65535) {
    return fail("\"" + text + "\" has no port number from 0 to 65535");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  // An empty host, as in ":9100", is looked up as 0.0.0.0. Of several addresses found, the first
  // is used.
  const int rc = ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0 || !found) return fail("\"" + text + "\": " + ::gai_strerror(rc));
  ListenAddress a;
  std::memcpy(&a.address, found->ai_addr, found->ai_addrlen);
  a.length = found->ai_addrlen;
  a.text = text;
  ::freeaddrinfo(found);
  return a;
}

HttpServer::HttpServer(Logger& log) : HttpServer(log, Options()) {}

HttpServer::HttpServer(Logger& log, Options options) : log_(log), options_(options) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::addRoute(HttpRoute route) {
  if (daemon_) throw std::logic_error("HttpServer::addRoute after start");
  routes_.push_back(std::move(route));
}

Status HttpServer::start(const std::string& address) {
  if (daemon_) return fail("already serving");
  Result<ListenAddress> where = parseListenAddress(address);
  if (!where) return where.failure();
  // The family of the resolved address decides the socket type here, the port field read below and
  // the IPv6 flag given to the library.
  const int family = where->address.ss_family;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("cannot listen on " + address + ": " + std::strerror(errno), errno);
  // Lets a restarted tracker bind again while connections of the last run linger; two
  // listeners on one port are still refused.
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where->address), where->length) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    return fail("cannot listen on " + address + ": " + std::strerror(err), err);
  }
  // Asks the kernel which port was bound, since port 0 in the address lets it choose one.
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength);
  const int boundPort = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_THREAD_PER_CONNECTION;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  const int listenFd = fd.get();
  // The options are variadic: each value must have the type the library expects for its option,
  // and MHD_OPTION_END must close the list. The listen socket given here takes the place of the
  // port argument, which is 0.
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &HttpServerCallbacks::onRequest, this,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listenFd), MHD_OPTION_CONNECTION_LIMIT,
      options_.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT, options_.perClientConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, options_.timeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED,
      &HttpServerCallbacks::onCompleted, this, MHD_OPTION_END);
  if (!daemon_) {
    // Whether the library closed the socket on its way out is not promised; close it only
    // when it is still open.
    if (::fcntl(listenFd, F_GETFD) == -1) (void)fd.release();
    return fail("cannot start the web server on " + address);
  }
  (void)fd.release();  // the library closes it when it stops
  // Set only on success, so port() stays 0 after a failed start.
  port_ = boundPort;
  return okStatus();
}

// MHD_stop_daemon waits for the library's threads, so no callback uses this object once it
// returns. A handler must not call stop(): it would wait for its own thread.
void HttpServer::stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  port_ = 0;
}

HttpResponse HttpServer::dispatch(const HttpRequest& request) const {
  const HttpRoute* route = nullptr;
  for (const HttpRoute& r : routes_) {
    // An exact match ends the search, whatever prefix was found before it.
    if (!r.prefix && r.path == request.path) {
      route = &r;
      break;
    }
    // With prefixes "/api/" and "/api/v1/", the path "/api/v1/x" goes to the second, as its 8
    // characters beat 5. Between equal lengths the route added first stays.
    if (r.prefix && request.path.compare(0, r.path.size(), r.path) == 0 &&
        (!route || (route->prefix && r.path.size() > route->path.size()))) {
      route = &r;
    }
  }
  if (!route) return HttpResponse::text(404, "not found: " + request.path);

  const auto serves = [&](const std::string& m) {
    return std::find(route->methods.begin(), route->methods.end(), m) != route->methods.end();
  };
  // The method is checked before the login, so a wrong method gets 405 even without credentials.
  if (!serves(request.method) && !(request.method == "HEAD" && serves("GET"))) {
    std::vector<std::string> allowed = route->methods;
    if (serves("GET") && !serves("HEAD")) allowed.push_back("HEAD");
    HttpResponse r = HttpResponse::text(405, "method " + request.method + " not allowed on " + request.path);
    r.headers.emplace_back("Allow", joined(allowed));
    return r;
  }

  // The login check runs inside the try too: it may reach the database.
  bool checkingLogin = false;
  try {
    if (route->auth) {
      checkingLogin = true;
      // Missing credentials, or a route whose check is empty, count as refused without a call and
      // lead to the 401 below.
      const AuthVerdict verdict = request.user && request.password && route->auth->check
                                      ? route->auth->check(request)
                                      : AuthVerdict(false);
      if (verdict.kind == AuthVerdict::kBusy) {
        HttpResponse r = HttpResponse::text(503, "too many logins under way; try again shortly");
        r.headers.emplace_back("Retry-After", "1");
        return r;
      }
      // The WWW-Authenticate header is what makes a browser ask for a user and password.
      if (verdict.kind != AuthVerdict::kGranted) {
        HttpResponse r = HttpResponse::text(401, "authentication required");
        r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"" + route->auth->realm + "\", charset=\"UTF-8\"");
        return r;
      }
      // Cleared before the handler runs, so that the warnings below blame the right step.
      checkingLogin = false;
    }
    return route->handler(request);
  } catch (const std::exception& e) {
    log_.warning(std::string(checkingLogin ? "HTTP login check" : "HTTP handler") + " for " + request.path +
                 " failed: " + e.what());
    return HttpResponse::text(500, "internal error");
  } catch (...) {
    // Catches what does not derive from std::exception; it must not unwind into the library's C
    // code, which called in through onRequest.
    log_.warning(std::string(checkingLogin ? "HTTP login check" : "HTTP handler") + " for " + request.path +
                 " failed");
    return HttpResponse::text(500, "internal error");
  }
}

bool HttpServer::serve(MHD_Connection* connection, const char* url, const char* method, std::string body,
                       bool tooLarge) {
  HttpResponse answer;
  // An oversized request is answered without routing or login, so its path and method are not
  // looked at.
  if (tooLarge) {
    answer = HttpResponse::text(413, "request body over " + std::to_string(options_.maxBodyBytes) + " bytes");
  } else {
    HttpRequest request;
    request.method = method ? method : "";
    request.path = url ? url : "";
    request.body = std::move(body);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &collectArgument, &request.query);
    char* password = nullptr;
    // The library allocates both strings, so they are copied and then released with MHD_free. user
    // stays unset without Basic credentials, which dispatch() treats as refused.
    if (char* user = MHD_basic_auth_get_username_password(connection, &password)) {
      request.user = user;
      request.password = password ? password : "";
      MHD_free(user);
    }
    if (password) MHD_free(password);
    request.clientAddress = clientAddressOf(connection);
    // Holds the raw connection, so a handler must not keep this function beyond its own request.
    request.header = [connection](const std::string& name) {
      const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name.c_str());
      return std::string(v ? v : "");
    };
    answer = dispatch(request);
  }

  // The library may send the body after this function has returned and answer is gone, so it must
  // take a copy.
  MHD_Response* response =
      MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  if (!response) return false;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Drops only this function's reference; a queued response lives on until the library has sent
  // it.
  MHD_destroy_response(response);
  return queued == MHD_YES;
}

}  // namespace tracker
