// The tracker's settings, read once at start-up from settings.ini with a default for every key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tracker {

struct TrackerConfig {
  int daemonPort = 12345;
  int monitorPort = 1515;
  int numThreads = 32;
  int backlog = 128;
  int peerMatchAlgo = 2;  // 0 random, 1 network order, 2 geolocation order
  std::string databaseDsn;
  std::string logFileName = "server.log";
  int trackerHeartbeat = 10000;
  int squidInterval = 86400000;
  int squidMaxLogs = 7;
  int hbgTimeout = 10800000;
  int contentBackupInterval = 300000;
  int debugLevel = 5;
  // [DAEMON] QUIET_CONSOLE: INFO lines are not echoed to standard output (they still reach the
  // server log by DEBUG_LEVEL); a join echoes about five, which floods a journal under load.
  bool quietConsole = false;
  std::optional<std::string> trackerListUrl;

  // The peer service at speed. Periods and bounds of 0 or less take their default.
  int catalogueRefresh = 5000;       // [DAEMON] CATALOGUE_REFRESH, ms between checks of the catalogue
  int catalogueMaxAge = 60000;       // [DAEMON] CATALOGUE_MAX_AGE, ms a copy may be served without the database
  // Seconds a database connection waits to be opened, for an answer, and to send.
  int databaseConnectTimeout = 5;    // [DAEMON] DATABASE_CONNECT_TIMEOUT
  int databaseReadTimeout = 30;      // [DAEMON] DATABASE_READ_TIMEOUT
  int databaseWriteTimeout = 30;     // [DAEMON] DATABASE_WRITE_TIMEOUT
  int receiveThreads = 1;            // [ADVANCED] RECEIVE_THREADS, sockets sharing the peer port
  int runningHandlers = 0;           // [ADVANCED] RUNNING_HANDLERS, handlers woken at once; 0: the processors the receivers leave
  bool handleInReceivers = false;    // [ADVANCED] HANDLE_IN_RECEIVERS, each receiver handles what it reads
  int receiveBuffer = 8388608;       // [ADVANCED] RECEIVE_BUFFER, bytes asked for each socket
  int maxPeersPerAddress = 4096;     // [ADVANCED] MAX_PEERS_PER_ADDRESS
  int maxPeers = 10000000;           // [ADVANCED] MAX_PEERS
  int maxReplyBytesPerAddress = 1000000;  // [ADVANCED] MAX_REPLY_BYTES_PER_ADDRESS, bytes a second
  int maxLocationUpdatesPerAddress = 60;  // [ADVANCED] MAX_LOCATION_UPDATES_PER_ADDRESS, a minute
  // [ADVANCED] LOCALITY_SAMPLE: the locality figures measure one answered query in this many
  // (on every one they cost about 5 % of the CPU time of a query); 0 or less: none.
  int localitySample = 4;
  int probeRate = 1000;  // answers per second of the network probe; 0 or less turns it off
  // Dotted IPv4 address the monitor daemon listens on; empty: every address.
  std::string monitorAddress;
  int monitorQueueLimit = 100000;  // change records queued per monitor connection and queue
  int monitorMaxClients = 64;      // monitor connections served at once
  // Problems found while reading, for the server log: the file is read before the log exists,
  // so the composition root writes these as WARNING lines once it has built the Logger.
  // Each names the key, its value and what is used instead; the console shows them too.
  std::vector<std::string> warnings;
  // Settings that leave the tracker unable to serve (no handler, no receiver): it does not
  // start, and says why.
  std::vector<std::string> errors;
  // [DAEMON] LOG_MAX_FILES: older server logs (server.log.N) kept besides the new one; the
  // oldest beyond it are removed at start. 0 keeps none.
  int logMaxFiles = 10;
  std::string metricsAddress;  // [DAEMON] METRICS_ADDRESS, host:port of the metrics endpoint; empty: none
  std::string dashboardDir;    // [DAEMON] DASHBOARD_DIR, the dashboard page's files; empty: the built ones
  // [DAEMON] OWN_ADDRESS, dotted IPv4 address this tracker gives as its own (to monitors, in
  // the tracker list); empty: the first address the host name resolves to.
  std::string ownAddress;
};

// The connection string used when DATABASE_DSN is absent: the environment variable
// TRACKER_DEFAULT_DSN when set, otherwise a local server, database rivu, user root, no password.
std::string defaultDatabaseDsn();

// C atoi semantics: leading blanks, optional sign, decimal digits up to the first other character.
int atoiLike(const std::string& text);

// Maps a PEER_MATCH_ALGO text to its strategy code (exact, case-sensitive).
int peerMatchAlgoCode(const std::string& text);

// Reads every key in its fixed order, applying the port, algorithm and default rules. A period
// (HBG_TIMEOUT, CONTENT_BACKUP_INTERVAL, TRACKER_HEARTBEAT, SQUID_INTERVAL) of zero or less
// would make its thread spin: it is replaced by the key's default and noted in warnings.
// Also noted, one line per key: a number with other characters (atoi's value is used), a
// value out of its range, an unknown PEER_MATCH_ALGO, a key of [DAEMON] or [ADVANCED] that
// no part of the tracker reads. No handler or receiver at all goes to errors.
TrackerConfig readConfig(const std::string& fileName = "settings.ini");

}  // namespace tracker
