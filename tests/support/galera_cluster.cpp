/*
 * Drives scripts/galera.sh and the mariadb client through shell commands, and learns about the
 * nodes from the dsn and ports files in the temporary directory. The constructor starts the
 * cluster and the destructor stops it. The accessors read those files afresh on each call, while
 * SQL for a single node goes over that node's own socket.
 */
#include "support/galera_cluster.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace testutil {

namespace {

// Runs a shell command and returns its standard output; status: its exit status.
std::string capture(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose gives the raw wait status, so an exit code of 1 arrives here as 256; callers may only
  // compare it with 0.
  status = pclose(p);
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

GaleraCluster::GaleraCluster(int nodes) {
  int status = 0;
  const std::string out = capture(std::string(TRACKER_SOURCE_DIR) + "/scripts/galera.sh start " + dir_.path() + " " +
                                      std::to_string(nodes) + " 2>&1",
                                  status);
  // A failed start does not throw: the test has to ask started(), and the destructor still runs
  // stop.
  started_ = status == 0;
  if (!started_) std::fprintf(stderr, "galera.sh start failed:\n%s\n", out.c_str());
}

GaleraCluster::~GaleraCluster() { (void)script("stop"); }

// The directory goes last on the command line, so kill(), whose node number follows the directory,
// builds its own command.
std::string GaleraCluster::script(const std::string& args) const {
  int status = 0;
  return capture(std::string(TRACKER_SOURCE_DIR) + "/scripts/galera.sh " + args + " " + dir_.path() + " 2>&1",
                 status);
}

std::string GaleraCluster::dsn() const { return trimmed(readFile(dir_.file("dsn"))); }

std::string GaleraCluster::nodeAddress(int k) const {
  std::istringstream ports(readFile(dir_.file("ports")));
  std::string line;
  for (int i = 1; std::getline(ports, line); ++i) {
    if (i == k) return "127.0.0.1:" + line.substr(0, line.find(' '));
  }
  return "";
}

std::string GaleraCluster::nodeDsn(int k) const {
  static const std::regex server("Server=[^;]*");
  return std::regex_replace(dsn(), server, "Server=" + nodeAddress(k) + ",");
}

// The SQL sits inside double quotes in a shell command: single quotes pass through, but a double
// quote, a dollar sign or a backtick would be taken by the shell. Errors are discarded, so a node
// that does not answer yields an empty string.
std::string GaleraCluster::admin(int k, const std::string& sql) const {
  int status = 0;
  return trimmed(capture("mariadb --no-defaults -N -B --socket=" + dir_.file("node" + std::to_string(k)) +
                             "/mysqld.sock -u \"$(id -un)\" -e \"" + sql + "\" 2>/dev/null",
                         status));
}

bool GaleraCluster::kill(int k) {
  int status = 0;
  capture(std::string(TRACKER_SOURCE_DIR) + "/scripts/galera.sh kill " + dir_.path() + " " + std::to_string(k), status);
  return status == 0;
}

bool GaleraCluster::isolate(int k, bool on) {
  admin(k, std::string("SET GLOBAL wsrep_provider_options='gmcast.isolate=") + (on ? "1" : "0") + "'");
  return true;
}

std::string GaleraCluster::status(int k, const std::string& variable) const {
  const std::string row = admin(k, "SHOW GLOBAL STATUS LIKE '" + variable + "'");
  // The client separates columns by a tab: "wsrep_cluster_size", tab, "3" returns "3".
  const auto tab = row.find('\t');
  return tab == std::string::npos ? "" : row.substr(tab + 1);
}

}  // namespace testutil
