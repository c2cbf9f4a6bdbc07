// The operator's view of the database's availability, shared by every connection of one
// program: a database that cannot be reached, a node whose session was lost, and the database
// reachable again each give one line (Logger::alert: the console and the file at any
// DEBUG_LEVEL) per episode, however many connections run into it. Safe from any thread; the
// mutex guards the state of the episode.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace tracker {

class Logger;

class DatabaseAlerts {
 public:
  explicit DatabaseAlerts(Logger& log) : log_(log) {}

  // The session on node was lost and another node took over (what: the error).
  void nodeLost(const std::string& node, const std::string& what, const std::string& now);
  // No node could be reached (why: each node's error).
  void unreachable(const std::string& why);
  // A connection to node was opened.
  void connected(const std::string& node);
  bool unreachableNow() const;

 private:
  Logger& log_;
  mutable std::mutex mutex_;
  bool unreachable_ = false;
  std::set<std::string> lostNodes_;  // nodes reported lost and not connected to since
};

}  // namespace tracker
