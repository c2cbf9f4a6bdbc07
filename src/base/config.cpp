#include "base/config.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/settings_reader.h"

namespace tracker {

namespace {
constexpr const char* kDaemon = "DAEMON";
constexpr const char* kAdvanced = "ADVANCED";

// Reads the keys of one file and notes, per key, at most one problem with what is used
// instead. Every key asked for is remembered, so that the keys nobody asks for can be named
// afterwards: a typo in a key name would otherwise be silently ignored.
class SettingsFile {
 public:
  explicit SettingsFile(std::string file) : file_(std::move(file)) {}

  // Each present key is first checked for existence, then read: two parses per key.
  std::optional<std::string> lookUp(const char* key, const char* section) {
    asked_.insert(std::string(section) + "\n" + key);
    if (!settings::recordExists(key, section, file_)) return std::nullopt;
    return settings::getValue(key, section, file_);
  }

  // The number as atoi reads it. A value that is not a plain decimal number (none, or
  // trailing characters) is noted with what atoi made of it.
  int number(const char* key, const char* section, int fallback) {
    const auto v = lookUp(key, section);
    if (!v) return fallback;
    const int value = atoiLike(*v);
    if (!plainNumber(*v)) note(key, *v, "is not a number", std::to_string(value));
    return value;
  }

  // The raw text of a present key, for messages.
  std::string text(const char* key, const char* section) {
    return settings::getValue(key, section, file_);
  }

  // One warning per key: a later note (a range rule) replaces an earlier one (not a number),
  // since it names what is finally used.
  void note(const std::string& key, const std::string& value, const std::string& problem, const std::string& used) {
    std::string line = "Setting " + key + "=" + value + " " + problem + "; using " + used;
    for (auto& [k, w] : notes_) {
      if (k == key) {
        w = std::move(line);
        return;
      }
    }
    notes_.emplace_back(key, std::move(line));
  }

  // Keys of the two known sections that no reader asked for.
  void noteUnknownKeys() {
    std::vector<SettingsRecord> records;
    if (!settings::load(file_, records)) return;
    for (const SettingsRecord& r : records) {
      if (r.key.empty() || (r.section != kDaemon && r.section != kAdvanced)) continue;
      if (asked_.count(r.section + "\n" + r.key)) continue;
      const std::string other = r.section == kDaemon ? kAdvanced : kDaemon;
      const std::string hint = asked_.count(other + "\n" + r.key) ? " (it belongs in [" + other + "])" : "";
      notes_.emplace_back(r.key, "Setting " + r.key + "=" + r.value + " in [" + r.section +
                                     "] is not a known key" + hint + "; ignored, the default is used");
    }
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& [k, w] : notes_) out.push_back(w);
    return out;
  }

 private:
  static bool plainNumber(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    // Beyond int the value read is not the number written.
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    return v >= INT32_MIN && v <= INT32_MAX;
  }

  std::string file_;
  std::set<std::string> asked_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

// A period must be positive; anything else would make its thread spin, so it falls back to
// the key's default.
int periodSetting(SettingsFile& s, const char* key, int fallback) {
  const int value = s.number(key, kDaemon, fallback);
  if (value > 0) return value;
  s.note(key, s.text(key, kDaemon), "is not a positive period", "the default " + std::to_string(fallback) + " ms");
  return fallback;
}

// A bound or a count must be positive too; anything else falls back to its default.
int positiveSetting(SettingsFile& s, const char* key, const char* section, int fallback) {
  const int value = s.number(key, section, fallback);
  if (value > 0) return value;
  s.note(key, s.text(key, section), "is not positive", "the default " + std::to_string(fallback));
  return fallback;
}

// Settings that would leave the tracker unable to serve: it refuses to start on them.
void checkServing(SettingsFile& s, TrackerConfig& c) {
  if (c.receiveThreads < 1) {
    c.errors.push_back("Setting RECEIVE_THREADS=" + s.text("RECEIVE_THREADS", kAdvanced) +
                       " leaves no socket to receive datagrams on; set it to 1 or more");
  }
  if (c.handleInReceivers) return;  // the receivers handle: no handler threads, no wait list
  if (c.numThreads < 1) {
    c.errors.push_back("Setting NUM_THREADS=" + s.text("NUM_THREADS", kAdvanced) +
                       " leaves no handler thread to answer peers; set it to 1 or more (or HANDLE_IN_RECEIVERS=1)");
  }
  if (c.backlog < 1) {
    c.errors.push_back("Setting BACKLOG=" + s.text("BACKLOG", kAdvanced) +
                       " leaves no room for a datagram to wait for a handler; set it to 1 or more");
  }
}
}  // namespace

std::string defaultDatabaseDsn() {
  if (const char* env = std::getenv("TRACKER_DEFAULT_DSN"); env && *env) return env;
  return "Driver={MariaDB Unicode};Server=localhost;Database=rivu;User=root;";
}

int atoiLike(const std::string& text) {
  // glibc's atoi is exactly this conversion.
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

int peerMatchAlgoCode(const std::string& text) {
  if (text == "RANDOM") return 0;
  if (text == "NETWORK") return 1;
  return 2;
}

TrackerConfig readConfig(const std::string& file) {
  TrackerConfig c;
  SettingsFile s(file);
  c.daemonPort = s.number("DAEMON_PORT", kDaemon, 12345);
  if (c.daemonPort > 65535) {
    s.note("DAEMON_PORT", s.text("DAEMON_PORT", kDaemon), "is above 65535", "12345");
    c.daemonPort = 12345;
  } else if (c.daemonPort < 0) {
    s.note("DAEMON_PORT", s.text("DAEMON_PORT", kDaemon), "is negative",
           "port " + std::to_string(static_cast<uint16_t>(c.daemonPort)) + " (its low 16 bits)");
  }
  c.monitorPort = s.number("MONITOR_PORT", kDaemon, 1515);
  if (c.monitorPort > 65535) {
    s.note("MONITOR_PORT", s.text("MONITOR_PORT", kDaemon), "is above 65535", "1515");
    c.monitorPort = 1515;
  }
  if (c.monitorPort == c.daemonPort) {
    s.note("MONITOR_PORT", std::to_string(c.monitorPort), "is the same port as DAEMON_PORT",
           "DAEMON_PORT=12345 and MONITOR_PORT=1515");
    c.daemonPort = 12345;
    c.monitorPort = 1515;
  }
  c.numThreads = s.number("NUM_THREADS", kAdvanced, 32);
  c.backlog = s.number("BACKLOG", kAdvanced, 128);
  const auto algo = s.lookUp("PEER_MATCH_ALGO", kAdvanced);
  c.peerMatchAlgo = peerMatchAlgoCode(algo.value_or("geolocation"));
  if (algo && *algo != "RANDOM" && *algo != "NETWORK" && *algo != "GEOLOCATION") {
    s.note("PEER_MATCH_ALGO", *algo, "is not RANDOM, NETWORK or GEOLOCATION (exact case)", "GEOLOCATION");
  }
  c.databaseDsn = s.lookUp("DATABASE_DSN", kDaemon).value_or(defaultDatabaseDsn());
  c.logFileName = s.lookUp("LOG_FILENAME", kDaemon).value_or("server.log");
  c.trackerHeartbeat = periodSetting(s, "TRACKER_HEARTBEAT", 10000);
  c.squidInterval = periodSetting(s, "SQUID_INTERVAL", 86400000);
  c.squidMaxLogs = s.number("SQUID_MAX_LOGS", kDaemon, 7);
  c.hbgTimeout = periodSetting(s, "HBG_TIMEOUT", 10800000);
  c.contentBackupInterval = periodSetting(s, "CONTENT_BACKUP_INTERVAL", 300000);
  c.debugLevel = s.number("DEBUG_LEVEL", kDaemon, 5);
  c.quietConsole = s.number("QUIET_CONSOLE", kDaemon, 0) != 0;
  c.trackerListUrl = s.lookUp("TRACKERLIST_URL", kDaemon);
  c.probeRate = s.number("PROBE_RATE", kAdvanced, 1000);
  c.catalogueRefresh = periodSetting(s, "CATALOGUE_REFRESH", c.catalogueRefresh);
  c.catalogueMaxAge = periodSetting(s, "CATALOGUE_MAX_AGE", c.catalogueMaxAge);
  c.databaseConnectTimeout = positiveSetting(s, "DATABASE_CONNECT_TIMEOUT", kDaemon, c.databaseConnectTimeout);
  c.databaseReadTimeout = positiveSetting(s, "DATABASE_READ_TIMEOUT", kDaemon, c.databaseReadTimeout);
  c.databaseWriteTimeout = positiveSetting(s, "DATABASE_WRITE_TIMEOUT", kDaemon, c.databaseWriteTimeout);
  // No receiver would mean no peer is ever heard: refused below rather than replaced.
  c.receiveThreads = s.number("RECEIVE_THREADS", kAdvanced, c.receiveThreads);
  // 0 (the default) means one per processor the tracker may run on; a negative value is 0.
  c.runningHandlers = std::max(0, s.number("RUNNING_HANDLERS", kAdvanced, 0));
  // Any value but 0 turns it on, as a count would.
  c.handleInReceivers = s.number("HANDLE_IN_RECEIVERS", kAdvanced, 0) != 0;
  c.receiveBuffer = positiveSetting(s, "RECEIVE_BUFFER", kAdvanced, c.receiveBuffer);
  c.maxPeersPerAddress = positiveSetting(s, "MAX_PEERS_PER_ADDRESS", kAdvanced, c.maxPeersPerAddress);
  c.maxPeers = positiveSetting(s, "MAX_PEERS", kAdvanced, c.maxPeers);
  c.maxReplyBytesPerAddress = positiveSetting(s, "MAX_REPLY_BYTES_PER_ADDRESS", kAdvanced, c.maxReplyBytesPerAddress);
  c.maxLocationUpdatesPerAddress =
      positiveSetting(s, "MAX_LOCATION_UPDATES_PER_ADDRESS", kAdvanced, c.maxLocationUpdatesPerAddress);
  c.localitySample = std::max(0, s.number("LOCALITY_SAMPLE", kAdvanced, c.localitySample));
  c.monitorAddress = s.lookUp("MONITOR_ADDRESS", kDaemon).value_or("");
  // A bound below 1 would turn the monitor off by accident; it takes the default instead.
  c.monitorQueueLimit = positiveSetting(s, "MONITOR_QUEUE_LIMIT", kAdvanced, 100000);
  c.monitorMaxClients = positiveSetting(s, "MONITOR_MAX_CLIENTS", kAdvanced, 64);
  c.metricsAddress = s.lookUp("METRICS_ADDRESS", kDaemon).value_or("");
  c.dashboardDir = s.lookUp("DASHBOARD_DIR", kDaemon).value_or("");
  c.ownAddress = s.lookUp("OWN_ADDRESS", kDaemon).value_or("");
  c.logMaxFiles = s.number("LOG_MAX_FILES", kDaemon, c.logMaxFiles);
  if (c.logMaxFiles < 0) {
    s.note("LOG_MAX_FILES", s.text("LOG_MAX_FILES", kDaemon), "is negative", "the default 10");
    c.logMaxFiles = 10;
  }
  checkServing(s, c);
  s.noteUnknownKeys();
  for (std::string& w : s.warnings()) c.warnings.push_back(std::move(w));
  return c;
}

}  // namespace tracker
