// Times the monitor login check (DBMgr::getMonitorPrivilege) for a wrong password of a known
// account, an unknown user, a wrong password of an account still kept in the clear, and the
// right password, and prints each median with its ratio to the first. The wrong-password
// answers should all take about as long: the time must not tell whether a user exists.
//
// Builds a private database (rivu_bench_<pid>, dropped at the end) on any instance whose
// user may create databases named rivu*, for example:
//   scripts/db.sh start /tmp/benchdb
//   build/bench_monitor_login @/tmp/benchdb/dsn [ATTEMPTS=20]
//   scripts/db.sh stop /tmp/benchdb
#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "bench_db.h"
#include "db/connection_argument.h"
#include "db/dbmgr.h"
#include "db/sql_script.h"

namespace {

using Clock = std::chrono::steady_clock;

using benchdb::open;
using benchdb::withDatabase;

double medianMs(int attempts, const std::function<void()>& attempt) {
  std::vector<double> ms;
  for (int i = 0; i < attempts; ++i) {
    const auto t0 = Clock::now();
    attempt();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DSN|@DSNFILE [ATTEMPTS=20]\n", argv[0]);
    return 2;
  }
  const int attempts = argc > 2 ? std::atoi(argv[2]) : 20;
  if (attempts < 1 || attempts > 1000) {
    std::fprintf(stderr, "ATTEMPTS must be 1..1000\n");
    return 2;
  }
  const std::string serverDsn = tracker::connectionStringFromArgument(argv[1]);
  const std::string name = "rivu_bench_" + std::to_string(getpid());
  const std::string dsn = withDatabase(serverDsn, name);
  const auto schema = std::filesystem::path(__FILE__).parent_path().parent_path() / "sql" / "schema.sql";

  int status = 0;
  auto admin = open(serverDsn);
  *admin << "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4";
  try {
    {
      auto sql = open(dsn);
      for (const auto& stmt : tracker::SqlScript::splitFile(schema.string())) *sql << stmt;
      *sql << "INSERT INTO `users` (`username`, `password`, `privilege_level`) VALUES ('legacy', 'clear', 1)";
    }
    tracker::Logger logger("/tmp/bench_monitor_login.log", tracker::kSevere);
    tracker::DBMgr db(logger, dsn);
    if (!db.connect()) throw std::runtime_error("DBMgr could not connect");
    db.editAccount(1, "admin", "the right one", 3);

    struct Case {
      const char* what;
      const char* user;
      const char* password;
      int32_t expected;
    } cases[] = {
        {"wrong password", "admin", "guess", 0},
        {"unknown user", "nobody", "guess", 0},
        {"wrong password, clear-text account", "legacy", "guess", 0},
        {"right password", "admin", "the right one", 3},
    };
    double base = 0;
    for (const Case& c : cases) {
      int32_t got = -1;
      const double ms = medianMs(attempts, [&] { got = db.getMonitorPrivilege(c.user, c.password); });
      if (got != c.expected) {
        std::printf("%s: level %d, expected %d\n", c.what, got, c.expected);
        status = 1;
      }
      if (base == 0) base = ms;
      std::printf("%-36s median %8.1f ms  ratio %.2f\n", c.what, ms, ms / base);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_monitor_login: %s\n", e.what());
    status = 1;
  }
  *admin << "DROP DATABASE IF EXISTS `" + name + "`";
  return status;
}
