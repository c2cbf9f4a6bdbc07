// Manages the monitor accounts in the database, offline (the tracker need not run).
//   trackeradmin DSN|@DSNFILE list
//   trackeradmin DSN|@DSNFILE add USER LEVEL [--random] [--replace]
//   trackeradmin DSN|@DSNFILE delete USER
//   trackeradmin DSN|@DSNFILE passwd USER [--random]
//   trackeradmin DSN|@DSNFILE set-level USER LEVEL
// Passwords are stored only as salted hashes; a new one comes from TRACKER_ADMIN_PASSWORD,
// else from a line on stdin (asked without echo on a terminal), or is generated (--random)
// and printed once. LEVEL is 1 (read), 2 (edit content) or 3 (accounts).
// Exit status: 0 done, 1 refused or failed, 2 usage error.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/program_info.h"
#include "db/connection_argument.h"
#include "db/dbmgr.h"
#include "db/password_hash.h"
#include "base/logger.h"

namespace {

const char kUsage[] =
    "usage: trackeradmin DSN|@DSNFILE COMMAND [ARGS]\n"
    "  list                                  accounts and their levels\n"
    "  add USER LEVEL [--random] [--replace] a new account; --replace: also an existing one\n"
    "  delete USER\n"
    "  passwd USER [--random]                a new password, the level kept\n"
    "  set-level USER LEVEL\n"
    "LEVEL: 1 read, 2 edit content, 3 accounts. A new password comes from\n"
    "$TRACKER_ADMIN_PASSWORD, else from a line on stdin (asked without echo on a terminal),\n"
    "or with --random is generated and printed once. DSN is an ODBC connection string, or\n"
    "@FILE to read it from FILE. Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "trackeradmin: %s\n%s", why.c_str(), kUsage);
  return 2;
}

int refused(const std::string& why) {
  std::fprintf(stderr, "trackeradmin: %s\n", why.c_str());
  return 1;
}

// One line from stdin, without echo when it is a terminal.
bool readPassword(std::string& out) {
  const bool tty = isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "Password: ");
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, out));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return ok;
}

// A private directory for the database layer's log, removed at exit; its WARNING lines are
// shown when something fails.
class ScratchLog {
 public:
  ScratchLog() {
    char tmpl[] = "/tmp/trackeradmin.XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~ScratchLog() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_.empty() ? std::string("/tmp") : dir_) + "/db.log"; }
  void dump(const std::string& file) const {
    if (std::FILE* f = std::fopen(file.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) std::fwrite(buf, 1, n, stderr);
      std::fclose(f);
    }
  }

 private:
  std::string dir_;
};

// LEVEL as given: 1 to 3, or nothing.
std::optional<int32_t> levelArg(const std::string& text) {
  char* end = nullptr;
  const long level = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || level < 1 || level > 3) return std::nullopt;
  return static_cast<int32_t>(level);
}

std::optional<tracker::UserData> findAccount(tracker::DBMgr& db, const std::string& user) {
  for (const auto& u : db.getAllUsers()) {
    if (u.username == user) return u;
  }
  return std::nullopt;
}

// The new password of add and passwd.
bool newPassword(bool random, std::string& out) {
  if (random) {
    out = tracker::PasswordHash::randomHex(12);
    return true;
  }
  if (const char* env = std::getenv("TRACKER_ADMIN_PASSWORD"); env && *env) {
    out = env;
    return true;
  }
  return readPassword(out) && !out.empty();
}

struct Args {
  std::string command;
  std::vector<std::string> operands;
  bool random = false;
  bool replace = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = tracker::answerHelpOrVersion(argc, argv, "trackeradmin", kUsage)) return *answered;
  if (argc < 3) return usage("expected DSN|@DSNFILE and a command");
  Args a;
  a.command = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--random") a.random = true;
    else if (arg == "--replace") a.replace = true;
    else if (arg.rfind("--", 0) == 0) return usage("unknown option " + arg);
    else a.operands.push_back(arg);
  }
  const struct {
    const char* name;
    size_t operands;
    bool random, replace;
  } kCommands[] = {{"list", 0, false, false},   {"add", 2, true, true},       {"delete", 1, false, false},
                   {"passwd", 1, true, false},  {"set-level", 2, false, false}};
  const auto* command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                     [&](const auto& c) { return a.command == c.name; });
  if (command == std::end(kCommands)) return usage("unknown command " + a.command);
  if (a.operands.size() != command->operands) {
    return usage(a.command + " takes " + std::to_string(command->operands) + " argument(s), got " +
                 std::to_string(a.operands.size()));
  }
  if ((a.random && !command->random) || (a.replace && !command->replace)) {
    return usage(a.command + " takes no " + (a.random && !command->random ? "--random" : "--replace"));
  }
  const std::string user = a.operands.empty() ? std::string() : a.operands[0];
  if (command->operands > 0 && user.empty()) return usage("the user name is empty");
  std::optional<int32_t> level;
  if (a.command == "add" || a.command == "set-level") {
    level = levelArg(a.operands[1]);
    if (!level) return refused("level " + a.operands[1] + " is not 1, 2 or 3: no account of it could log in");
  }

  try {
    const std::string dsn = tracker::connectionStringFromArgument(argv[1]);
    ScratchLog scratch;
    // The database layer's console lines ("Connected to the database.") are not this tool's
    // output; its WARNING lines are shown from the file when something fails.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> quiet(std::fopen("/dev/null", "w"), &std::fclose);
    tracker::Logger logger(scratch.path(), tracker::kWarning);
    if (quiet) logger.setConsole(quiet.get());
    tracker::DBMgr db(logger, dsn);
    auto failed = [&](const std::string& what) {
      std::fprintf(stderr, "trackeradmin: %s: the database answered:\n", what.c_str());
      scratch.dump(logger.fileName());
      return 1;
    };
    if (!db.connect()) return failed("cannot reach the database");

    if (a.command == "list") {
      const auto users = db.getAllUsers();
      if (!db.isConnected()) return failed("cannot read the accounts");
      for (const auto& u : users) std::printf("%-32s %d\n", u.username.c_str(), u.privilege_level);
      return 0;
    }
    const std::optional<tracker::UserData> existing = findAccount(db, user);
    if (!db.isConnected()) return failed("cannot read the accounts");
    if (a.command == "add" && existing && !a.replace) {
      return refused("account " + user + " exists already; give --replace to replace it");
    }
    if (a.command != "add" && !existing) return refused("no account " + user);

    if (a.command == "delete") {
      db.editAccount(2, user, "", 0);
      if (!db.isConnected() || findAccount(db, user)) return failed("account " + user + " not deleted");
      std::printf("Account %s deleted.\n", user.c_str());
      return 0;
    }
    if (a.command == "set-level") {
      db.editAccount(3, user, "", *level);
      const auto now = findAccount(db, user);
      if (!now || now->privilege_level != *level) return failed("the level of " + user + " not changed");
      std::printf("Account %s now has level %d.\n", user.c_str(), *level);
      return 0;
    }
    // add and passwd: the account is written anew with the new password, in one transaction,
    // so a failure in between never leaves the operator without the account.
    std::string password;
    if (!newPassword(a.random, password)) {
      return refused("no password: set TRACKER_ADMIN_PASSWORD, give a line on stdin or --random");
    }
    const int32_t newLevel = level ? *level : existing->privilege_level;
    if (existing) {
      if (const tracker::Status written = db.replaceAccount(user, password, newLevel); !written) {
        std::fprintf(stderr, "trackeradmin: the account %s was not saved: %s\n", user.c_str(),
                     written.error().c_str());
        return 1;
      }
    } else {
      db.editAccount(1, user, password, newLevel);
    }
    const auto saved = findAccount(db, user);
    if (!saved || saved->privilege_level != newLevel) return failed("the account " + user + " was not saved");
    if (a.random) {
      std::printf("Password for %s (shown only now): %s\n", user.c_str(), password.c_str());
    } else {
      std::printf("Account %s saved with level %d.\n", user.c_str(), newLevel);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trackeradmin: %s\n", e.what());
    return 1;
  }
}
