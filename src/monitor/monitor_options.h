// The settings of the monitor daemon and the services its connections use. The composition
// root fills them from the tracker's configuration; tests choose their own.
#pragma once

#include <cstddef>
#include <string>

namespace tracker {

class DBMgr;
class Logger;
class LoginGuard;
class MediaCatalog;
class MonitorSource;

struct MonitorOptions {
  std::string address;  // dotted IPv4 address to listen on; empty: the wildcard address
  int port = 1515;      // 0: any free port (tests)
  size_t queueLimit = 100000;  // records per change queue of one connection
  size_t maxClients = 64;      // connections served at once
  int loginTimeoutMs = 30000;  // a connection must log in within this time
  int maxFailedLogins = 5;     // failed logins after which a connection is closed
};

// Owned by the daemon, shared read-only by its connections. The objects behind the
// references outlive the daemon.
struct MonitorServices {
  Logger& log;
  DBMgr& db;            // lists and edits of the catalogue and the accounts, account levels
  MediaCatalog& media;  // the media row of each file record
  MonitorSource& source;
  LoginGuard& logins;   // every password check, with the per-address and in-flight bounds
  MonitorOptions options;
};

}  // namespace tracker
