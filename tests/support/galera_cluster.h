// A private MariaDB Galera cluster of its own (scripts/galera.sh) in a temporary directory,
// for tests that kill or isolate one of its nodes; stopped however the test ends.
#pragma once

#include <string>

#include "support/test_util.h"

namespace testutil {

class GaleraCluster {
 public:
  explicit GaleraCluster(int nodes = 3);
  ~GaleraCluster();
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  bool started() const { return started_; }
  // Every node, in order, database rivu (schema loaded).
  std::string dsn() const;
  // Node k (1-based) alone.
  std::string nodeDsn(int k) const;
  // "127.0.0.1:PORT" of node k's SQL port, as the tracker's log names it.
  std::string nodeAddress(int k) const;
  // SIGKILL to node k's server.
  bool kill(int k);
  // Cuts node k off from the others (gmcast.isolate=1), or lets it back.
  bool isolate(int k, bool on);
  // A status variable of node k, read over its socket as the administrator ("" when it does not answer).
  std::string status(int k, const std::string& variable) const;

 private:
  std::string script(const std::string& args) const;
  std::string admin(int k, const std::string& sql) const;

  TempDir dir_;
  bool started_ = false;
};

}  // namespace testutil
