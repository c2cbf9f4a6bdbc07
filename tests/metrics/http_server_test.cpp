// The embedded HTTP server over real loopback connections: routing, methods, Basic
// authentication, failing handlers, oversized bodies, and the listening address.
#include "metrics/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/logger.h"
#include "base/unique_fd.h"
#include "metrics/metrics_endpoint.h"
#include "metrics_test_util.h"
#include "support/test_util.h"

namespace tracker {
namespace {

using metricstest::httpRequest;

// Builds a route whose handler echoes its label, the method, the path and the decoded query, so a
// test can tell from the body which route served the request. The handler captures the label by
// value because it outlives this call. The newline the tests expect at the end comes from
// HttpResponse::text, not from the handler.
HttpRoute route(std::string path, std::string answer, bool prefix = false) {
  HttpRoute r;
  r.path = std::move(path);
  r.prefix = prefix;
  r.handler = [answer](const HttpRequest& q) {
    std::string args;
    for (const auto& [k, v] : q.query) args += " " + k + "=" + v;
    return HttpResponse::text(200, answer + " " + q.method + " " + q.path + args);
  };
  return r;
}

// Counts the entries of /proc/self/fd. The total includes the two dot entries and the descriptor
// opendir itself holds, so it is meaningful only as a difference between two calls. It is 0 when
// the directory cannot be opened.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class HttpServerTest : public ::testing::Test {
 protected:
  // The port is read at the time of the call, so the server must have been started first: the
  // tests listen on port 0 and let the system choose.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }

  // The order of these members matters: they are destroyed in reverse, so the server goes before
  // the log it writes to, and the log before the directory holding its file.
  testutil::TempDir dir;
  Logger log{dir.file("server.log"), 0};
  HttpServer server{log};
};

TEST_F(HttpServerTest, RoutesByExactPathThenLongestPrefix) {
  // The shorter prefix is added first on purpose: if the first match won, /api/peers/7 would end
  // up at api-prefix.
  server.addRoute(route("/api/", "api-prefix", true));
  server.addRoute(route("/api/peers/", "peers-prefix", true));
  server.addRoute(route("/api/peers", "peers-exact"));
  server.addRoute(route("/metrics", "metrics"));
  ASSERT_TRUE(server.start("127.0.0.1:0"));
  ASSERT_GT(server.port(), 0);

  // The 404 cases mark the edges of matching: /api lacks the slash of the prefix /api/, and the
  // exact route /metrics does not take /metrics/x.
  const struct {
    const char* path;
    long status;
    const char* body;
  } cases[] = {
      {"/metrics", 200, "metrics GET /metrics\n"},
      {"/metrics?name=x&y=%20z", 200, "metrics GET /metrics name=x y= z\n"},
      {"/api/peers", 200, "peers-exact GET /api/peers\n"},
      {"/api/peers/7", 200, "peers-prefix GET /api/peers/7\n"},
      {"/api/files", 200, "api-prefix GET /api/files\n"},
      {"/api", 404, "not found: /api\n"},
      {"/metrics/x", 404, "not found: /metrics/x\n"},
      {"/", 404, "not found: /\n"},
  };
  for (const auto& c : cases) {
    const metricstest::HttpReply r = httpRequest(url(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

TEST_F(HttpServerTest, ServesHeadWhereverGetAndRefusesOtherMethods) {
  server.addRoute(route("/metrics", "metrics"));
  HttpRoute post = route("/api/edit", "edit");
  // Replaces the default methods, so GET is refused here, and the Allow header must list POST
  // instead of GET and HEAD.
  post.methods = {"POST"};
  post.handler = [](const HttpRequest& q) { return HttpResponse::text(200, "got " + q.body); };
  server.addRoute(post);
  ASSERT_TRUE(server.start("127.0.0.1:0"));

  metricstest::HttpReply head = httpRequest(url("/metrics"), "HEAD");
  EXPECT_EQ(head.status, 200);
  // The count is 7 + 1 + 4 + 1 + 8 characters and the newline, 22 in all. The handler sees HEAD as
  // the method, so its text is one character longer than for GET.
  EXPECT_EQ(head.body, "");  // the length of "metrics HEAD /metrics\n", without the body
  EXPECT_NE(head.headers.find("Content-Length: 22"), std::string::npos) << head.headers;

  metricstest::HttpReply put = httpRequest(url("/metrics"), "PUT");
  EXPECT_EQ(put.status, 405);
  EXPECT_NE(put.headers.find("Allow: GET, HEAD\r\n"), std::string::npos) << put.headers;

  EXPECT_EQ(httpRequest(url("/api/edit"), "POST", "", "a=1").body, "got a=1\n");
  metricstest::HttpReply get = httpRequest(url("/api/edit"));
  EXPECT_EQ(get.status, 405);
  EXPECT_NE(get.headers.find("Allow: POST\r\n"), std::string::npos) << get.headers;
}

TEST_F(HttpServerTest, BasicAuthenticationGuardsItsRouteOnly) {
  HttpRoute secret = route("/dashboard", "dashboard");
  // The check dereferences user and password without testing them, so it relies on the server
  // calling it only once credentials have been parsed. The password contains a colon, so the
  // header must be split at the first colon and the rest kept whole.
  secret.auth = HttpRoute::BasicAuth{"tracker", [](const HttpRequest& q) {
                                       return *q.user == "admin" && *q.password == "s3cret:with colon";
                                     }};
  secret.handler = [](const HttpRequest& q) { return HttpResponse::text(200, "hello " + q.user.value_or("?")); };
  server.addRoute(secret);
  server.addRoute(route("/metrics", "metrics"));
  ASSERT_TRUE(server.start("127.0.0.1:0"));

  // Covers missing credentials, a wrong password, and the right password under another user. The
  // challenge header has to accompany each 401, since clients use it to know how to log in.
  for (const char* credentials : {"", "admin:wrong", "other:s3cret:with colon"}) {
    const metricstest::HttpReply r = httpRequest(url("/dashboard"), "GET", credentials);
    EXPECT_EQ(r.status, 401) << credentials;
    EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"tracker\""), std::string::npos) << r.headers;
  }
  const metricstest::HttpReply ok = httpRequest(url("/dashboard"), "GET", "admin:s3cret:with colon");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello admin\n");
  // A route without auth on the same server answers without credentials.
  EXPECT_EQ(httpRequest(url("/metrics")).status, 200);
}

TEST_F(HttpServerTest, FailingHandlerGives500AndOneWarning) {
  HttpRoute broken = route("/broken", "");
  // The return type is spelled out because a lambda that only throws would deduce void and not fit
  // the handler's type.
  broken.handler = [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("collector fell over"); };
  server.addRoute(broken);
  ASSERT_TRUE(server.start("127.0.0.1:0"));
  const metricstest::HttpReply r = httpRequest(url("/broken"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal error\n");  // the exception's text stays in the log
  EXPECT_NE(testutil::readFile(log.fileName()).find("|WARNING|HTTP handler for /broken failed: collector fell over"),
            std::string::npos);
}

// A login check may reach the database and throw: that request gets a 500, the server goes on.
TEST_F(HttpServerTest, ThrowingLoginCheckGives500AndTheServerGoesOn) {
  HttpRoute guarded = route("/dashboard", "dashboard");
  guarded.auth = HttpRoute::BasicAuth{"tracker", [](const HttpRequest& q) -> bool {
                                        // An int is not a std::exception, so catching that type
                                        // alone would let it escape. Nothing can be read from it,
                                        // and the log line therefore ends without a reason.
                                        if (*q.user == "odd") throw 7;
                                        throw std::runtime_error("database gone");
                                      }};
  server.addRoute(guarded);
  server.addRoute(route("/metrics", "metrics"));
  ASSERT_TRUE(server.start("127.0.0.1:0"));
  for (const char* credentials : {"admin:pw", "odd:pw"}) {
    const metricstest::HttpReply r = httpRequest(url("/dashboard"), "GET", credentials);
    EXPECT_EQ(r.status, 500) << credentials;
    EXPECT_EQ(r.body, "internal error\n");
  }
  // An ordinary route still answers after both throws.
  EXPECT_EQ(httpRequest(url("/metrics")).status, 200);
  const std::string text = testutil::readFile(log.fileName());
  EXPECT_NE(text.find("|WARNING|HTTP login check for /dashboard failed: database gone"), std::string::npos) << text;
  // The newline right after "failed" keeps this from matching the line that carries a reason.
  EXPECT_NE(text.find("|WARNING|HTTP login check for /dashboard failed\n"), std::string::npos) << text;
}

TEST(HttpServerLimits, OversizedBodyGets413) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  HttpServer::Options options;
  // The limit is inclusive: a body of exactly 100 bytes passes and one of 101 is refused.
  options.maxBodyBytes = 100;
  HttpServer server(log, options);
  HttpRoute post = route("/api/edit", "edit");
  post.methods = {"POST"};
  server.addRoute(post);
  ASSERT_TRUE(server.start("127.0.0.1:0"));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(httpRequest(base + "/api/edit", "POST", "", std::string(100, 'x')).status, 200);
  EXPECT_EQ(httpRequest(base + "/api/edit", "POST", "", std::string(101, 'x')).status, 413);
}

TEST(ListenAddress, ParsesHostPortForms) {
  // A family of 0 on an accepted text means the resolved address is not compared, because
  // localhost may resolve to IPv4 or IPv6. Among the refused texts, ::1:8080 shows that an IPv6
  // address needs brackets, as its last colon could belong to either part, and 65536 is one past
  // the highest port.
  const struct {
    const char* text;
    bool ok;
    int family;
    const char* address;
    int port;
  } cases[] = {
      {"127.0.0.1:9469", true, AF_INET, "127.0.0.1", 9469},
      {":9469", true, AF_INET, "0.0.0.0", 9469},
      {"localhost:0", true, 0, "", 0},
      {"[::1]:8080", true, AF_INET6, "::1", 8080},
      {"127.0.0.1", false, 0, "", 0},
      {"127.0.0.1:", false, 0, "", 0},
      {"127.0.0.1:65536", false, 0, "", 0},
      {"127.0.0.1:-1", false, 0, "", 0},
      {"127.0.0.1:80x", false, 0, "", 0},
      {"::1:8080", false, 0, "", 0},
      {"[::1]8080", false, 0, "", 0},
      {"no.such.host.invalid:80", false, 0, "", 0},
      {"", false, 0, "", 0},
  };
  for (const auto& c : cases) {
    Result<ListenAddress> a = parseListenAddress(c.text);
    ASSERT_EQ(a.ok(), c.ok) << c.text << (a.ok() ? "" : ": " + a.error());
    if (!a.ok()) {
      // The message must quote the text it refused, so that whoever configured it can find it.
      EXPECT_NE(a.error().find(c.text), std::string::npos) << a.error();
      continue;
    }
    if (c.family == 0) continue;
    // Asserted before the casts below, which pick the sockaddr layout by family.
    ASSERT_EQ(a->address.ss_family, c.family) << c.text;
    // 64 bytes hold the longest IPv6 text, which needs 46 with its terminator.
    char text[64] = {};
    int port = 0;
    if (c.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&a->address);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a->address);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      port = ntohs(in6->sin6_port);
    }
    EXPECT_STREQ(text, c.address) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(HttpServerListen, AddressInUseFailsCleanlyAndStopFreesThePort) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  // Taken before any server exists, to be compared once the first has stopped. By then the failed
  // second server is still in scope, so a socket leaked by its start would show up too.
  const size_t before = openDescriptors();
  HttpServer first(log);
  first.addRoute(route("/metrics", "first"));
  ASSERT_TRUE(first.start("127.0.0.1:0"));
  // The port the system chose is now written out, so the later servers ask for exactly this one.
  const std::string address = "127.0.0.1:" + std::to_string(first.port());

  HttpServer second(log);
  const Status taken = second.start(address);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "cannot listen on " + address + ": Address already in use");
  EXPECT_FALSE(second.running());
  // The failed attempt must not disturb the server that already holds the port.
  EXPECT_EQ(httpRequest("http://" + address + "/metrics").body, "first GET /metrics\n");

  first.stop();
  first.stop();  // again: nothing
  // Status 0 is what httpRequest reports when no reply arrives, here because nobody listens any
  // more.
  EXPECT_EQ(httpRequest("http://" + address + "/metrics").status, 0);
  EXPECT_EQ(openDescriptors(), before);  // the listening socket went with the server
  HttpServer third(log);
  third.addRoute(route("/metrics", "third"));
  ASSERT_TRUE(third.start(address)) << "the port is free again";
  EXPECT_EQ(httpRequest("http://" + address + "/metrics").body, "third GET /metrics\n");
  // Routes have to be added before start; afterwards addRoute throws instead of changing the table
  // of a running server.
  EXPECT_THROW(third.addRoute(route("/late", "late")), std::logic_error);
}

TEST(MetricsEndpoint, ServesTheRegistryAndTheHealthCheck) {
  testutil::TempDir dir;
  Logger log(dir.file("server.log"), 0);
  HealthStatus health;
  // The callback captures health by reference, so assigning to it further down changes the next
  // health answer without a restart.
  MetricsEndpoint endpoint(log, [&health] { return health; });
  int scrapes = 0;
  endpoint.registry().addCollector([&scrapes](MetricSet& set) {
    // The counter gets the running total, so the 1 expected below also shows that the collector
    // ran once for the scrape and not already at start.
    set.counter("t_scrapes_total", "Scrapes so far.").add(++scrapes);
  });
  ASSERT_TRUE(endpoint.start("127.0.0.1:0"));
  const std::string base = "http://127.0.0.1:" + std::to_string(endpoint.http().port());

  const metricstest::HttpReply m = httpRequest(base + "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.headers.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  EXPECT_EQ(m.body, "# HELP t_scrapes_total Scrapes so far.\n# TYPE t_scrapes_total counter\nt_scrapes_total 1\n");

  EXPECT_EQ(httpRequest(base + "/healthz").status, 200);
  EXPECT_EQ(httpRequest(base + "/healthz").body, "ok\n");
  // The newline in the reason must come out as a space, which keeps the answer on one line.
  health = {false, "database gone\nfor a while"};
  const metricstest::HttpReply h = httpRequest(base + "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "database gone for a while\n");  // always one line
  // HEAD has to carry the same failing status, for probes that read no body.
  EXPECT_EQ(httpRequest(base + "/healthz", "HEAD").status, 503);
}

}  // namespace
}  // namespace tracker
