/*
 * Serves the dashboard's JSON answers and page files over HTTP. addRoutes puts the same login
 * before both, then api() picks an answer by the last part of the path and page() reads a file
 * from the files' directory on each request. Summary, timeseries and locality are built anew per
 * request from the source and the ring that the sampler thread fills. Locations and files need a
 * walk over the tracker's tables, so they go through reuse(), which shares one built body among
 * requests.
 */
#include "dashboard/dashboard_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/clock.h"
#include "base/logger.h"
#include "dashboard/dashboard_json.h"
#include "dashboard/dashboard_sampler.h"

namespace tracker {

namespace {

constexpr const char* kRealm = "tracker dashboard";
// The span of samples behind the summary's rates: 10 seconds.
constexpr int64_t kRateWindowMs = 10000;
// The locality panel's window unless the page asks for another, and the longest one (the
// ring's hour).
constexpr int64_t kLocalityWindowSeconds = 300;
constexpr int64_t kLongestWindowSeconds = 3600;

HttpResponse json(std::string body) {
  HttpResponse r;
  r.contentType = "application/json";
  r.body = std::move(body);
  // Live figures: never from a cache, never read as anything but JSON.
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// A file name the page may ask for: one plain name inside the files' directory, nothing
// that climbs out of it or names a hidden file.
bool plainName(const std::string& name) {
  // The leading-dot test refuses ".." as well as hidden files, and the character set below has no
  // slash: "app.min.js" passes, "../x" and "a/b" do not.
  if (name.empty() || name.size() > 100 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string contentTypeOf(const std::string& name) {
  // The last dot counts, so "app.min.js" is served as "js". A name without a dot, or with an
  // ending not listed in this exact lower case, falls through to the generic type; as the page's
  // headers forbid sniffing, a new kind of script or style asset needs its own line here.
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool readWhole(const std::string& path, std::string& out) {
  struct stat st {};
  // Only regular files: opening a directory as a stream can succeed on Linux and would fail only
  // at reading.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  // An empty file sets the fail bit on text, not on in, so it still counts as read, with an empty
  // body.
  text << in.rdbuf();
  out = text.str();
  return static_cast<bool>(in) || in.eof();
}

// Digits only, at most 18 of them: a query argument that is a count or a time.
bool readCount(const std::string& text, int64_t& out) {
  // Eighteen digits always fit in an int64_t, whose largest value has nineteen, so stoll cannot
  // throw here. On false, out keeps its old value.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  out = std::stoll(text);
  return true;
}

void addPageHeaders(HttpResponse& r) {
  // Unlike the API's no-store, no-cache lets a browser keep the file but makes it ask again before
  // using it, so a newly built page shows up at once.
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  // Scripts and styles load only from the dashboard's own origin and inline ones are blocked, so
  // the page must keep them in separate files. Images may also be data: URLs.
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                         "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
}

}  // namespace

// The initialisers read options_, not the parameter, which has been moved from by then; this
// relies on options_ being declared before login_ and ring_.
DashboardService::DashboardService(Logger& log, DashboardSource& source, DashboardLogin::Verifier verify,
                                   Options options)
    : log_(log),
      source_(source),
      options_(std::move(options)),
      login_(log, std::move(verify), options_.login),
      ring_(options_.samples) {
  // Started in the body, once all other members exist, because the sampler's thread uses the
  // source and the ring at once.
  sampler_ = std::make_unique<DashboardSampler>(source_, ring_, options_.samplePeriodMs);
}

DashboardService::DashboardService(Logger& log, DashboardSource& source, LoginGuard& logins, Options options)
    : log_(log),
      source_(source),
      options_(std::move(options)),
      login_(log, logins, options_.login),
      ring_(options_.samples) {
  sampler_ = std::make_unique<DashboardSampler>(source_, ring_, options_.samplePeriodMs);
}

// Joins the sampler's thread while the ring it writes to is still there.
DashboardService::~DashboardService() { sampler_.reset(); }

bool DashboardService::pageFound() const {
  struct stat st {};
  return ::stat((options_.filesDir + "/index.html").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void DashboardService::addRoutes(HttpServer& http) {
  // Dereferences user and password, so it must be called only for a request that carries both.
  // Busy is passed on as its own verdict, so that an overloaded check does not look like a wrong
  // password; whatever is not listed counts as refused.
  const HttpRoute::BasicAuth auth{kRealm, [this](const HttpRequest& r) -> AuthVerdict {
                                     switch (login_.decide(*r.user, *r.password, r.clientAddress)) {
                                       case DashboardLogin::Decision::kGranted: return AuthVerdict::kGranted;
                                       case DashboardLogin::Decision::kBusy: return AuthVerdict::kBusy;
                                       default: return AuthVerdict::kRefused;
                                     }
                                   }};

  HttpRoute api;
  api.path = "/api/";
  api.prefix = true;
  api.auth = auth;
  api.handler = [this](const HttpRequest& r) { return this->api(r); };
  http.addRoute(std::move(api));

  // Two routes, the exact "/dashboard" and the prefix "/dashboard/", so that a path such as
  // "/dashboards" is not taken for the page.
  for (const bool prefix : {false, true}) {
    HttpRoute page;
    page.path = prefix ? "/dashboard/" : "/dashboard";
    page.prefix = prefix;
    page.auth = auth;
    page.handler = [this](const HttpRequest& r) { return this->page(r); };
    http.addRoute(std::move(page));
  }
}

template <typename Build>
std::string DashboardService::reuse(Reused& answer, Build build) {
  // Held through the build: requests that arrive meanwhile wait here and then get the body just
  // built instead of starting walks of their own. The clock is read after the wait, so they judge
  // its age correctly.
  std::lock_guard<std::mutex> guard(answer.buildMutex);
  const int64_t now = steadyNowMs();
  // With snapshotMs 1000, a body stamped 5000 is served up to 5999 and rebuilt at 6000. The stamp
  // is taken before the build, so the age includes the building time. If build() throws, the old
  // body and stamp stay as they were.
  if (!answer.built || now - answer.builtMs >= options_.snapshotMs) {
    answer.body = build();
    answer.builtMs = now;
    answer.built = true;
  }
  return answer.body;
}

HttpResponse DashboardService::api(const HttpRequest& request) {
  // The min keeps substr from throwing when api() is called directly with a path shorter than the
  // prefix; what is then empty and ends in the 404.
  const std::string what = request.path.substr(std::min(request.path.size(), std::string("/api/").size()));
  if (what == "summary") return json(summary());
  if (what == "locations") return json(locations());
  if (what == "files") return json(files());
  if (what == "timeseries") return timeseries(request);
  if (what == "locality") return locality(request);
  return HttpResponse::text(404, "no such API: " + request.path);
}

std::string DashboardService::summary() {
  return summaryJson(source_.figures(), ring_.ratesOver(kRateWindowMs), nowSeconds());
}

std::string DashboardService::locations() {
  return reuse(locations_, [this] { return locationsJson(groupPlaces(source_.places(), options_.maxGroups)); });
}

std::string DashboardService::files() {
  return reuse(files_, [this] {
    // The walk keeps the top files only: a million files cost the table's size, not a copy.
    TopFiles top(options_.topFiles);
    source_.eachFile([&](const FileCount& f) { top.add(f); });
    // The count covers all files walked, not just the chosen ones, and is read before take()
    // empties the choice.
    const size_t total = top.seen();
    std::vector<FileRow> rows;
    // Details are looked up after the walk has ended and for the chosen files only, so at most
    // topFiles times.
    for (const FileCount& f : top.take()) rows.push_back({f, source_.details(f.id)});
    return filesJson(rows, total);
  });
}

HttpResponse DashboardService::timeseries(const HttpRequest& request) const {
  int64_t since = 0;
  int64_t seconds = static_cast<int64_t>(SampleRing::kCapacity);
  const auto arg = [&](const char* name, int64_t& out) {
    auto it = request.query.find(name);
    // A missing argument keeps its default and is fine; one that is present but not a plain number
    // gives the 400 below.
    return it == request.query.end() || readCount(it->second, out);
  };
  if (!arg("since", since) || !arg("seconds", seconds)) {
    return HttpResponse::text(400, "since and seconds are whole numbers (milliseconds since 1970, seconds)");
  }
  // Turns seconds into samples: a period of 250 ms gives 4 a second, and one of 2000 ms would give
  // 0 and is raised to 1. The inner max prevents a division by zero.
  const int64_t perSecond = std::max<int64_t>(1, 1000 / std::max<int64_t>(1, options_.samplePeriodMs));
  const size_t count = static_cast<size_t>(std::clamp<int64_t>(seconds * perSecond, 0, 1 << 20));
  return json(timeseriesJson(ring_.since(since, count), options_.samplePeriodMs));
}

HttpResponse DashboardService::locality(const HttpRequest& request) const {
  int64_t seconds = kLocalityWindowSeconds;
  auto it = request.query.find("seconds");
  if (it != request.query.end() && !readCount(it->second, seconds)) {
    return HttpResponse::text(400, "seconds is a whole number");
  }
  // Out-of-range windows are adjusted, not refused: 0 becomes 1 and 7200 becomes 3600.
  seconds = std::clamp<int64_t>(seconds, 1, kLongestWindowSeconds);
  // Empty until the first sample is in; the totals are then all zero.
  const std::optional<Sample> newest = ring_.newest();
  return json(localityJson(ring_.spanOver(seconds * 1000), newest ? newest->totals : DashboardCounters(),
                           source_.strategy()));
}

HttpResponse DashboardService::page(const HttpRequest& request) const {
  if (request.path == "/dashboard") {
    // The page's assets and API calls are relative to the folder, so that the dashboard also
    // works behind a reverse proxy that serves it under a path of its own.
    HttpResponse r = HttpResponse::text(302, "see dashboard/");
    // A browser at /x/dashboard resolves this to /x/dashboard/, so the proxy's own path survives.
    r.headers.emplace_back("Location", "dashboard/");
    return r;
  }
  // Any path other than "/dashboard" must start with "/dashboard/", as the routes ensure; substr
  // throws on a shorter one.
  std::string name = request.path.substr(std::string("/dashboard/").size());
  if (name.empty()) name = "index.html";
  if (!plainName(name)) return HttpResponse::text(404, "not found: " + request.path);
  HttpResponse r;
  if (!readWhole(options_.filesDir + "/" + name, r.body)) {
    // A missing index.html means that the page was never installed, so it is reported as 503 with
    // the reason; any other missing file is an ordinary 404.
    if (name == "index.html") {
      return HttpResponse::text(503, "the dashboard page is not built: no index.html in the tracker's DASHBOARD_DIR");
    }
    return HttpResponse::text(404, "not found: " + request.path);
  }
  r.contentType = contentTypeOf(name);
  addPageHeaders(r);
  return r;
}

}  // namespace tracker
