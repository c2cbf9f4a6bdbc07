// An ODBC connection string (DATABASE_DSN) taken apart as far as the database layer needs it:
// the list of servers the MariaDB driver accepts in Server= ("host:port,host:port,..."), the
// string for one of them alone, and the driver's time-outs added where the string sets none.
#pragma once

#include <string>
#include <vector>

namespace tracker {

// The connection's time-outs in seconds (DATABASE_CONNECT_TIMEOUT, _READ_, _WRITE_): a node
// that accepts connections but does not answer cannot hold a caller for longer.
struct DbTimeouts {
  int connectSeconds = 5;
  int readSeconds = 30;
  int writeSeconds = 30;
};

class ConnectionString {
 public:
  ConnectionString(std::string text, DbTimeouts timeouts);

  // The servers of Server=, in their order; empty when it has none (a socket, a named DSN).
  const std::vector<std::string>& hosts() const { return hosts_; }
  // How many connection targets there are: the hosts, or 1 for the string as it stands.
  size_t targets() const { return hosts_.empty() ? 1 : hosts_.size(); }
  // The string reaching target i alone (the driver's own list form, "host:port,").
  std::string forTarget(size_t i) const;
  // What the logs call target i: its host, else the socket, else the data source name.
  std::string nodeName(size_t i) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  std::string render(const std::string* server) const;
  const Entry* find(const std::string& key) const;

  std::vector<Entry> entries_;
  std::vector<std::string> hosts_;
};

}  // namespace tracker
