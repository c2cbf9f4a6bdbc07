#include "base/config.h"

#include <algorithm>

#include <cstdlib>

#include "base/settings_reader.h"

namespace tracker {

namespace {
constexpr const char* kDaemon = "DAEMON";
constexpr const char* kAdvanced = "ADVANCED";

// Each present key is first checked for existence, then read: two parses per key.
std::optional<std::string> lookUp(const std::string& file, const char* key, const char* section) {
  if (!settings::recordExists(key, section, file)) return std::nullopt;
  return settings::getValue(key, section, file);
}

int intSetting(const std::string& file, const char* key, const char* section, int fallback) {
  auto v = lookUp(file, key, section);
  return v ? atoiLike(*v) : fallback;
}

// A period must be positive; anything else falls back to the key's default, once noted.
int periodSetting(const std::string& file, const char* key, int fallback, std::vector<std::string>& warnings) {
  const int value = intSetting(file, key, kDaemon, fallback);
  if (value > 0) return value;
  warnings.push_back(std::string("Setting ") + key + "=" + std::to_string(value) +
                     " is not a positive period; using the default " + std::to_string(fallback) + " ms");
  return fallback;
}

// A period or a bound: a value of 0 or less is taken as the default.

// A bound or a count must be positive too; anything else falls back to its default, once noted.
int positiveSetting(const std::string& file, const char* key, const char* section, int fallback,
                    std::vector<std::string>& warnings) {
  const int value = intSetting(file, key, section, fallback);
  if (value > 0) return value;
  warnings.push_back(std::string("Setting ") + key + "=" + std::to_string(value) +
                     " is not positive; using the default " + std::to_string(fallback));
  return fallback;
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
  c.daemonPort = intSetting(file, "DAEMON_PORT", kDaemon, 12345);
  if (c.daemonPort > 65535) c.daemonPort = 12345;
  c.monitorPort = intSetting(file, "MONITOR_PORT", kDaemon, 1515);
  if (c.monitorPort > 65535) c.monitorPort = 1515;
  if (c.monitorPort == c.daemonPort) {
    c.daemonPort = 12345;
    c.monitorPort = 1515;
  }
  c.numThreads = intSetting(file, "NUM_THREADS", kAdvanced, 32);
  c.backlog = intSetting(file, "BACKLOG", kAdvanced, 128);
  c.peerMatchAlgo = peerMatchAlgoCode(lookUp(file, "PEER_MATCH_ALGO", kAdvanced).value_or("geolocation"));
  c.databaseDsn = lookUp(file, "DATABASE_DSN", kDaemon).value_or(defaultDatabaseDsn());
  c.logFileName = lookUp(file, "LOG_FILENAME", kDaemon).value_or("server.log");
  c.trackerHeartbeat = periodSetting(file, "TRACKER_HEARTBEAT", 10000, c.warnings);
  c.squidInterval = periodSetting(file, "SQUID_INTERVAL", 86400000, c.warnings);
  c.squidMaxLogs = intSetting(file, "SQUID_MAX_LOGS", kDaemon, 7);
  c.hbgTimeout = periodSetting(file, "HBG_TIMEOUT", 10800000, c.warnings);
  c.contentBackupInterval = periodSetting(file, "CONTENT_BACKUP_INTERVAL", 300000, c.warnings);
  c.debugLevel = intSetting(file, "DEBUG_LEVEL", kDaemon, 5);
  c.quietConsole = intSetting(file, "QUIET_CONSOLE", kDaemon, 0) != 0;
  c.trackerListUrl = lookUp(file, "TRACKERLIST_URL", kDaemon);
  c.probeRate = intSetting(file, "PROBE_RATE", kAdvanced, 1000);
  c.catalogueRefresh = periodSetting(file, "CATALOGUE_REFRESH", c.catalogueRefresh, c.warnings);
  c.catalogueMaxAge = periodSetting(file, "CATALOGUE_MAX_AGE", c.catalogueMaxAge, c.warnings);
  c.receiveThreads = positiveSetting(file, "RECEIVE_THREADS", kAdvanced, c.receiveThreads, c.warnings);
  // 0 (the default) means one per processor the tracker may run on; a negative value is 0.
  c.runningHandlers = std::max(0, intSetting(file, "RUNNING_HANDLERS", kAdvanced, 0));
  // Any value but 0 turns it on, as a count would.
  c.handleInReceivers = intSetting(file, "HANDLE_IN_RECEIVERS", kAdvanced, 0) != 0;
  c.receiveBuffer = positiveSetting(file, "RECEIVE_BUFFER", kAdvanced, c.receiveBuffer, c.warnings);
  c.maxPeersPerAddress = positiveSetting(file, "MAX_PEERS_PER_ADDRESS", kAdvanced, c.maxPeersPerAddress, c.warnings);
  c.maxPeers = positiveSetting(file, "MAX_PEERS", kAdvanced, c.maxPeers, c.warnings);
  c.maxReplyBytesPerAddress =
      positiveSetting(file, "MAX_REPLY_BYTES_PER_ADDRESS", kAdvanced, c.maxReplyBytesPerAddress, c.warnings);
  c.maxLocationUpdatesPerAddress = positiveSetting(file, "MAX_LOCATION_UPDATES_PER_ADDRESS", kAdvanced,
                                                   c.maxLocationUpdatesPerAddress, c.warnings);
  c.monitorAddress = lookUp(file, "MONITOR_ADDRESS", kDaemon).value_or("");
  // A bound below 1 would turn the monitor off by accident; it takes the default instead.
  c.monitorQueueLimit = intSetting(file, "MONITOR_QUEUE_LIMIT", kAdvanced, 100000);
  if (c.monitorQueueLimit < 1) c.monitorQueueLimit = 100000;
  c.monitorMaxClients = intSetting(file, "MONITOR_MAX_CLIENTS", kAdvanced, 64);
  if (c.monitorMaxClients < 1) c.monitorMaxClients = 64;
  c.metricsAddress = lookUp(file, "METRICS_ADDRESS", kDaemon).value_or("");
  c.dashboardDir = lookUp(file, "DASHBOARD_DIR", kDaemon).value_or("");
  return c;
}

}  // namespace tracker
