// The log files that SIGHUP opens again, for logrotate: each part that keeps a log file
// open adds its reopen action while the composition root builds it, and the root runs them
// all when the signal comes. Only the main thread adds and runs them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tracker {

class ReopenList {
 public:
  // reopen: true when the file is open again under its name.
  void add(std::string name, std::function<bool()> reopen) { entries_.push_back({std::move(name), std::move(reopen)}); }

  // Runs every action in the order added; returns the names of those that failed.
  std::vector<std::string> reopenAll() const {
    std::vector<std::string> failed;
    for (const Entry& e : entries_) {
      if (!e.reopen()) failed.push_back(e.name);
    }
    return failed;
  }

 private:
  struct Entry {
    std::string name;
    std::function<bool()> reopen;
  };
  std::vector<Entry> entries_;
};

}  // namespace tracker
