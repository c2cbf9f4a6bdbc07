// Creates or updates a monitor account; the password is stored only as a salted hash.
//   trackeradmin DSN|@DSNFILE add USER LEVEL            (password read from stdin)
//   trackeradmin DSN|@DSNFILE add USER LEVEL --random   (password generated, printed once)
// LEVEL 1, 2 or 3 may use the monitor; any other level keeps the account locked out.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "db/connection_argument.h"
#include "db/dbmgr.h"
#include "db/password_hash.h"
#include "base/logger.h"

namespace {

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s DSN|@DSNFILE add USER LEVEL [--random]\n", self);
  return 2;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6 || std::string(argv[2]) != "add") return usage(argv[0]);
  const bool random = argc == 6;
  if (random && std::string(argv[5]) != "--random") return usage(argv[0]);
  const std::string user = argv[3];
  char* end = nullptr;
  const long level = std::strtol(argv[4], &end, 10);
  if (user.empty() || *end != '\0' || end == argv[4]) return usage(argv[0]);
  if (level < 1 || level > 3) {
    std::fprintf(stderr, "trackeradmin: level %ld cannot log in to the monitor\n", level);
  }

  try {
    const std::string dsn = tracker::connectionStringFromArgument(argv[1]);
    std::string password;
    if (random) {
      password = tracker::PasswordHash::randomHex(12);
    } else if (!readPassword(password) || password.empty()) {
      std::fprintf(stderr, "trackeradmin: no password given on stdin\n");
      return 1;
    }

    ScratchLog scratch;
    tracker::Logger logger(scratch.path(), tracker::kWarning);
    tracker::DBMgr db(logger, dsn);
    if (db.connect()) {
      db.editAccount(2, user, "", 0);  // replaces any account of that name
      if (db.isConnected()) db.editAccount(1, user, password, static_cast<int32_t>(level));
    }
    if (!db.isConnected()) {
      std::fprintf(stderr, "trackeradmin: the account was not saved:\n");
      scratch.dump(logger.fileName());
      return 1;
    }
    if (random) {
      std::printf("Password for %s (shown only now): %s\n", user.c_str(), password.c_str());
    } else {
      std::printf("Account %s saved.\n", user.c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trackeradmin: %s\n", e.what());
    return 1;
  }
}
