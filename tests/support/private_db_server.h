// A database server of its own (scripts/db.sh in a temporary directory), stopped however
// the test ends, for the tests that stop and start the database under a running tracker.
#pragma once

#include <cstdlib>
#include <string>

#include "support/test_util.h"

namespace testutil {

class PrivateDbServer {
 public:
  PrivateDbServer() { started_ = run("start") == 0; }
  ~PrivateDbServer() { run("stop"); }
  PrivateDbServer(const PrivateDbServer&) = delete;
  PrivateDbServer& operator=(const PrivateDbServer&) = delete;

  bool started() const { return started_; }
  bool stop() { return run("stop") == 0; }
  bool start() { return run("start") == 0; }
  std::string dsn() const { return readFile(dir_.file("dsn")); }

 private:
  int run(const std::string& what) {
    const std::string cmd = std::string(TRACKER_SOURCE_DIR) + "/scripts/db.sh " + what + " " + dir_.path() + " >/dev/null";
    return std::system(cmd.c_str());
  }
  TempDir dir_;
  bool started_ = false;
};

}  // namespace testutil
